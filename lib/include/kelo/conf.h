// Platform support flags from the defaults file, and two small file operations.
#pragma once

int KLIBCConfIsYes(const char *key);
int KLIBCIsMinibox();
int KLIBCIsSupportRAID();
int KLIBCIsDualHead();
int KLIBCFileIsRegular(const char *path);
int KLIBCFileTouch(const char *path);
void KLIBCPrintBuildBanner();
