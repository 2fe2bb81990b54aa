// The version hook tables and their runner.
#include "updater/chores/hooks.h"

#include <unistd.h>

#include "internal/base/log.h"
#include "internal/base/sys_paths.h"
#include "internal/proc/spawn.h"
#include "kelo/file.h"
#include "kelo/proc.h"
#include "updater/admission/version_keys.h"
#include "updater/chores/ccc.h"

namespace {

const HOOK_ENTRY kPreHooks[] = {
    {0, CccPreHook, UPDT_HOOK_HARD},
    {0, nullptr, 0},
};

const HOOK_ENTRY kPostHooks[] = {
    {0, nullptr, 0},
};

}  // namespace

namespace updt {

int RunHookTable(const HOOK_ENTRY *table, bool isPre, uint32_t currentBuild) {
    for (const HOOK_ENTRY *entry = table; entry->action != nullptr; ++entry) {
        int result = UPDTRunHook(entry, currentBuild);
        if (result == 0) continue;
        if (!isPre) {
            KELO_ERR("post-hook of version %d failed, err=%d", static_cast<int>(entry->version),
                     result);
        } else if (entry->type == UPDT_HOOK_HARD) {
            KELO_ERR("upgrade flow is interruptted by hard type pre-hook, err=%d", result);
            return result;
        }
    }
    return 0;
}

}  // namespace updt

int UPDTRunVersionHooks(int isPre) {
    const char *path = kelo::SysPathGet(kelo::SysPath::DefaultsVersion);
    char build[16] = {};
    if (KLIBCFileGetKeyValue(path, "buildnumber", build, sizeof build, 0) < 0) {
        // Every hook then applies: better run one too many than miss one.
        KELO_ERR("Failed to get buildnum from %s", path);
        build[0] = '\0';
    }
    auto currentBuild = static_cast<uint32_t>(updt::Decimal32(build));
    return updt::RunHookTable(isPre != 0 ? kPreHooks : kPostHooks, isPre != 0, currentBuild);
}

int UPDTRunHook(const HOOK_ENTRY *entry, uint32_t currentBuild) {
    if (entry == nullptr) {
        KELO_ERR("bad parameter");
        return -1;
    }
    if (entry->version != 0) {
        if (entry->version < currentBuild) return 0;
        KELO_ERR("execute hook action for version: %d", static_cast<int>(entry->version));
    }
    int result = UPDTRunHookAction(entry);
    if (result != 0) KELO_ERR("failed to execute action: %d", static_cast<int>(entry->version));
    return result;
}

int UPDTRunHookAction(const HOOK_ENTRY *entry) {
    if (entry == nullptr || entry->action == nullptr) {
        KELO_ERR("bad parameter");
        return -1;
    }
    pid_t pid = KLIBCProcForkCloseIO();
    if (pid < 0) {
        KELO_ERR("fork failed");
        return -1;
    }
    if (pid == 0) {
        // The child is a copy of the tool: nothing of the parent's buffers or exit
        // handlers may run twice.
        ::_exit(entry->action() & 0xff);
    }
    kelo::ChildStatus st = kelo::WaitChild(pid);
    switch (st.state) {
        case kelo::ChildStatus::State::Exited:
            return st.exitStatus;
        case kelo::ChildStatus::State::Signaled:
            // A hook that crashed or was killed has not said yes: a hard pre-hook that
            // dies must stop the upgrade, not let it into an incompatible cluster. It
            // reads as a hook that could not be run, a status the framework knows.
            KELO_ERR("hook action ended by signal %d", st.termSignal);
            return -1;
        default:
            KELO_ERR("lost the end of the hook action [%d]", st.error);
            return -1;
    }
}
