// Version hooks: functions of the tool run in a child before (-k pre) or after
// (-k post) an upgrade, each for the system builds it applies to.
#pragma once

#include <cstdint>

// HOOK_ENTRY.type
#define UPDT_HOOK_SOFT 1
#define UPDT_HOOK_HARD 2

typedef struct HOOK_ENTRY {
    uint32_t version;  // 0: every build; otherwise builds up to this one
    int (*action)();   // its result is the child's exit status
    int32_t type;      // UPDT_HOOK_HARD stops an upgrade when it fails; anything else is soft
} HOOK_ENTRY;

// Runs the pre-upgrade (isPre 1) or post-upgrade (0) table: 0, or the result of the
// first hard pre-hook that failed.
int UPDTRunVersionHooks(int isPre);
// 0 when the hook does not apply to currentBuild or succeeded, else its result; -1
// without an entry.
int UPDTRunHook(const HOOK_ENTRY *entry, uint32_t currentBuild);
// Runs the action in a child and returns its exit status; -1 when no child could be
// created or its end cannot be known, 128 plus the signal when a signal ended it.
int UPDTRunHookAction(const HOOK_ENTRY *entry);

namespace updt {
// UPDTRunVersionHooks on a given table (ended by an entry without action).
[[nodiscard]] int RunHookTable(const HOOK_ENTRY *table, bool isPre, uint32_t currentBuild);
}  // namespace updt
