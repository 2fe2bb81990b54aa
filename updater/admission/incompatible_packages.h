// Installed add-on packages that the new release cannot run.
#pragma once

#include "kelo/list.h"

// Appends the display name of every enabled listed package to *ppList, in check order.
void UPDTListIncompatiblePackages(PKLIBSZLIST *ppList);

// The refusal text for a non-empty list: the fixed heading, then the names joined with
// "<br>". size must hold the heading plus the names (1024 bytes in practice).
void UPDTComposeIncompatibleText(const KLIBSZLIST *list, char *text, int size);

// The precheck's package text: the localised headings from the UI strings file, each
// followed by its list items and "<br>"; empty when no listed package is enabled.
// 0, or -1 when the lists cannot be allocated.
int UPDTPrecheckPackageText(const char *stringsPath, char *text, int size);
