// Volume mount-point names.
#include <cstddef>
#include <cstdint>
#include <string>

#include "kelo/fs.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::string path(reinterpret_cast<const char *>(data), size);
    // Both fields start at -1, so a result of 1 that leaves kind unset fails the check below and
    // traps.
    VOLUME_PATH_INFO info{-1, -1};
    int ret = KELOVolumePathParse(path.c_str(), &info);
    if (ret == 1) {
        if (info.kind != 1 && info.kind != 2 && info.kind != 4 && info.kind != 8 &&
            info.kind != 64) {
            __builtin_trap();
        }
        // An accepted name must begin with "/volume"; an input shorter than that compares unequal
        // and traps.
        if (path.compare(0, 7, "/volume") != 0) __builtin_trap();
    } else if (ret != 0) {
        __builtin_trap();
    }
    return 0;
}
