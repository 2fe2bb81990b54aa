// Per-process caches of the platform flags: filled on first use, never refreshed.
#pragma once

namespace kelo {

struct FlagCache {
    bool known;
    int value;
};

extern FlagCache g_miniboxCache;
extern FlagCache g_raidCache;
extern FlagCache g_uart2Cache;  // supportuart2
extern int g_dualHeadCache;     // -1 until known

namespace test {
// Test-only: forget every cached flag.
void ResetFlagCaches();
}  // namespace test

}  // namespace kelo
