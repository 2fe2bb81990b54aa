// Version records of the installed system and of an upgrade package, and their readers.
#pragma once

#include <cstdint>

// The installed system (read from <root>/etc.defaults).
struct UPDT_SYS_INFO {
    int32_t majorVersion;
    int32_t minorVersion;
    int32_t versionNumber;  // majorVersion * 100 + minorVersion % 100
    int32_t buildNumber;
    int32_t buildPhase;
    char productVersion[33];
    char unique[129];
    char osName[9];
};

// The upgrade package (read from <package dir>/VERSION); sizes in KiB.
struct UPDT_PATCH_INFO {
    char unique[129];
    char productVersion[33];
    int32_t majorVersion;
    int32_t minorVersion;
    int32_t buildPhase;
    int32_t buildNumber;
    int32_t versionNumber;
    int64_t extractSize;
    int64_t packageExtractSize;
    int64_t indexdbExtractSize;
    int64_t hdpackExtractSize;
};

// Fills the record of the system installed under root ("/" or /tmpRoot): 0, or -1
// with 6 (version) or 8 (model identity) stored through errOut.
int UPDTGetSysInfo(const char *root, UPDT_SYS_INFO *sysInfo, int *errOut);

// Fills the record of the package unpacked in packageDir: 0, or -1 with 7 (version
// file or key) or 9 (model identity) stored through errOut.
int UPDTGetPatchInfo(const char *packageDir, UPDT_PATCH_INFO *patchInfo, int *errOut);
