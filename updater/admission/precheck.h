// The precheck the web front end runs before an upgrade (-p).
#pragma once

// Judges whether the package at programPath's directory may be applied and writes the
// verdict for the front end: the error number of the mode.
int UPDTPrecheck(const char *programPath, const char *language);
