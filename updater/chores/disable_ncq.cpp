#include <unistd.h>

#include <cerrno>

#include "internal/base/log.h"
#include "internal/base/sys_paths.h"
#include "internal/proc/spawn.h"
#include "updater/chores/chores.h"

void UPDTDisableNcq() {
    const char *script = kelo::SysPathGet(kelo::SysPath::NcqScript);
    if (::access(script, F_OK) != 0) return;
    kelo::Command cmd;
    cmd.argv = {script};
    kelo::ChildStatus st = kelo::RunCommand(cmd);
    if (st.state == kelo::ChildStatus::State::NotStarted && st.error == ENOEXEC) {
        // No "#!" line: a shell runs it, as it would run it from a command line.
        cmd.argv = {kelo::SysPathGet(kelo::SysPath::BinSh), script};
        st = kelo::RunCommand(cmd);
    }
    if (st.Succeeded()) KELO_ERR("Disable NCQ done");
}
