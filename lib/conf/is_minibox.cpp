/*
 * Defines the cached configuration flags, lets tests reset them, and reads the minibox setting
 * once per process.
 */
#include "internal/base/flag_cache.h"
#include "kelo/conf.h"

namespace kelo {
FlagCache g_miniboxCache{false, 0};
FlagCache g_raidCache{false, 0};
// -1 marks the dual-head answer as not yet known.
int g_dualHeadCache = -1;

namespace test {
void ResetFlagCaches() {
    g_miniboxCache = {false, 0};
    g_raidCache = {false, 0};
    g_uart2Cache = {false, 0};
    g_dualHeadCache = -1;
}
}  // namespace test
}  // namespace kelo

int KLIBCIsMinibox() {
    if (!kelo::g_miniboxCache.known) kelo::g_miniboxCache = {true, KLIBCConfIsYes("minibox")};
    return kelo::g_miniboxCache.value;
}
