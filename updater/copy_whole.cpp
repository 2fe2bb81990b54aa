#include "updater/copy_whole.h"

#include <fcntl.h>
#include <unistd.h>

#include "internal/durable_replace.h"
#include "internal/owners.h"
#include "internal/spawn.h"
#include "internal/sys_paths.h"

namespace updt {
namespace {

[[nodiscard]] bool SyncFile(const std::string &path) {
    kelo::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    return fd.valid() && ::fsync(fd.get()) == 0;
}

}  // namespace

int CopyWhole(const char *cpOption, const std::string &source, const std::string &target) {
    // The new content lands beside the target under another name first; only a rename,
    // which the file system does whole, ever changes what the target name holds.
    kelo::TempFileGuard partial(target + ".new");
    kelo::Command cmd;
    cmd.argv = {kelo::SysPathGet(kelo::SysPath::BinCp), cpOption, source, partial.path()};
    kelo::ChildStatus st = kelo::RunCommand(cmd);
    if (!st.Succeeded()) return st.ExitStatusOrMinus1();
    if (!SyncFile(partial.path())) return -1;
    if (::rename(partial.path().c_str(), target.c_str()) != 0) return -1;
    partial.release();
    return kelo::SyncDir(target) == 0 ? 0 : -1;
}

}  // namespace updt
