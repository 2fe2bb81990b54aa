/*
 * Answers whether RAID is supported, reading the defaults file only once.
 */
#include "internal/base/flag_cache.h"
#include "kelo/conf.h"

int KLIBCIsSupportRAID() {
    if (!kelo::g_raidCache.known) kelo::g_raidCache = {true, KLIBCConfIsYes("supportraid")};
    return kelo::g_raidCache.value;
}
