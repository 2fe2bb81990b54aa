#include "updater/common/copy_whole.h"

#include "internal/base/sys_paths.h"
#include "internal/files/durable_replace.h"
#include "internal/files/staged_file.h"
#include "internal/proc/spawn.h"

namespace updt {

int CopyWhole(const char *cpOption, const std::string &source, const std::string &target) {
    // The new content lands beside the target under another name first; only a rename,
    // which the file system does whole, ever changes what the target name holds.
    // The same staged name every staged write uses, so that the next run knows and
    // clears what a cut leaves.
    kelo::StagedFile partial;
    partial.Reserve(target);
    kelo::Command cmd;
    cmd.argv = {kelo::SysPathGet(kelo::SysPath::BinCp), cpOption, source, partial.path()};
    kelo::ChildStatus st = kelo::RunCommand(cmd);
    if (!st.Succeeded()) return st.ExitStatusOrMinus1();
    if (partial.Flush() != 0) return -1;
    if (partial.PutInPlace(kelo::StagedFile::Rename::Plain) != 0) return -1;
    return kelo::SyncDir(target) == 0 ? 0 : -1;
}

}  // namespace updt
