#include "updater/common/execute.h"

#include <cstring>

#include "internal/base/log.h"
#include "internal/base/sys_paths.h"
#include "internal/proc/private_mounts.h"
#include "internal/proc/termination.h"
#include "updater/common/root_partition.h"
#include "updater/common/settings.h"

int UPDTExecute(const kelo::Command &cmd) {
    if (cmd.argv.empty()) return -1;
    kelo::ChildStatus st = kelo::RunCommand(cmd);
    if (st.Succeeded()) return 0;
    // A command that could not start or was killed is a failure, never status 0.
    int ret = st.ExitStatusOrMinus1();
    KELO_ERR("%s(%d): failed to execute cmd=[%s], ret = %d", "UPDTExecute", __LINE__,
             cmd.Text().c_str(), ret);
    return -1;
}

int UPDTUmount(const char *mountPoint) {
    if (mountPoint == nullptr) return -1;
    // An unmount is clean-up: it completes even when a termination request is pending.
    kelo::ChildrenRunToEnd unmountCompletes;
    kelo::Command cmd;
    cmd.argv = {kelo::SysPathGet(kelo::SysPath::BinUmount),
                UPDTSettings().networkInstall ? "-f" : "-R", mountPoint};
    cmd.out = kelo::Redirect::Inherit();
    cmd.err = kelo::Redirect::Inherit();
    kelo::ChildStatus st = kelo::RunCommand(cmd);
    if (std::strcmp(mountPoint, kelo::SysPathGet(kelo::SysPath::TmpRoot)) == 0) {
        updt::TmpRootOwnMount() = false;
        // The run works in a mount namespace of its own; a /tmpRoot its caller mounted
        // is unmounted where the caller sees it too, as if the run shared its mounts.
        if (updt::TmpRootFromCaller() && kelo::OwnMountNamespace()) {
            updt::TmpRootFromCaller() = false;
            cmd.inCallerMounts = true;
            kelo::ChildStatus caller = kelo::RunCommand(cmd);
            if (caller.state == kelo::ChildStatus::State::Exited && caller.exitStatus != 0 &&
                st.Succeeded())
                st = caller;
        }
    }
    if (st.state == kelo::ChildStatus::State::Exited) return st.exitStatus;
    return -1;
}
