// The version records read from a package's VERSION and an installed system's files:
// whatever they hold, a record is either refused or valid.
#include <cstddef>
#include <cstdint>

#include "fuzz_root.h"
#include "updater/common/version_info.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static kelo::fuzz::FuzzRoot root;
    root.Put("/pkg/VERSION", data, size);
    UPDT_PATCH_INFO patch{};
    int err = 0;
    if (UPDTGetPatchInfo(root.At("/pkg").c_str(), &patch, &err) == 0) {
        if (patch.buildNumber == 0 || patch.versionNumber <= 99 || patch.extractSize < 0 ||
            patch.packageExtractSize < 0 || patch.indexdbExtractSize < 0 ||
            patch.hdpackExtractSize < 0 || patch.unique[128] != '\0' ||
            patch.productVersion[32] != '\0') {
            __builtin_trap();
        }
    } else if (err != 7 && err != 9) {
        __builtin_trap();
    }

    // The same bytes as both files of an installed system.
    root.Put("/etc.defaults/VERSION", data, size);
    root.Put("/etc.defaults/keloinfo.conf", data, size);
    UPDT_SYS_INFO sys{};
    err = 0;
    if (UPDTGetSysInfo(root.At("").c_str(), &sys, &err) == 0) {
        if (sys.buildNumber == 0 || sys.versionNumber <= 99 || sys.osName[8] != '\0') {
            __builtin_trap();
        }
    } else if (err != 6 && err != 8) {
        __builtin_trap();
    }
    return 0;
}
