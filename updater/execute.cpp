/*
 * Runs the updater's commands: UPDTExecute logs any outcome but success and returns -1 for it,
 * while UPDTUmount passes back umount's own exit status.
 */
#include "updater/execute.h"

#include "internal/log.h"
#include "internal/sys_paths.h"
#include "updater/settings.h"

int UPDTExecute(const kelo::Command &cmd) {
    if (cmd.argv.empty()) return -1;
    kelo::ChildStatus st = kelo::RunCommand(cmd);
    if (st.Succeeded()) return 0;
    // A command that could not start or was killed is a failure, never status 0.
    int ret = st.ExitStatusOrMinus1();
    KELO_ERR("%s(%d): failed to execute cmd=[%s], ret = %d", "UPDTExecute", __LINE__,
             cmd.Text().c_str(), ret);
    // The log keeps the real status; callers see only -1.
    return -1;
}

int UPDTUmount(const char *mountPoint) {
    if (mountPoint == nullptr) return -1;
    kelo::Command cmd;
    cmd.argv = {kelo::SysPathGet(kelo::SysPath::BinUmount),
                UPDTSettings().networkInstall ? "-f" : "-R", mountPoint};
    cmd.out = kelo::Redirect::Inherit();
    cmd.err = kelo::Redirect::Inherit();
    kelo::ChildStatus st = kelo::RunCommand(cmd);
    // A umount that did not exit normally gives -1; any exit status, zero or not, is passed back
    // as it is.
    if (st.state == kelo::ChildStatus::State::Exited) return st.exitStatus;
    return -1;
}
