/*
 * Reads the supportuart2 key of the defaults file once per process and caches the answer in
 * kelo::g_uart2Cache, so later calls return the cached flag without reading the file again.
 */
#include <cstring>

#include "internal/base/flag_cache.h"
#include "internal/base/sys_paths.h"
#include "kelo/external.h"
#include "kelo/file.h"

namespace kelo {
FlagCache g_uart2Cache{false, 0};
}

int KELOUart2Supported() {
    if (!kelo::g_uart2Cache.known) {
        char value[512] = {};
        // A failed read, or any value other than exactly "yes" (case matters here), counts as
        // unsupported, and that answer is cached as well.
        int yes = KLIBCFileGetKeyValue(kelo::SysPathGet(kelo::SysPath::DefaultsConf),
                                       "supportuart2", value, sizeof value, 0) >= 0 &&
                  std::strcmp(value, "yes") == 0;
        kelo::g_uart2Cache = {true, yes};
    }
    return kelo::g_uart2Cache.value;
}
