#include "updater/common/dir_swap.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "internal/base/log.h"
#include "internal/base/owners.h"
#include "internal/base/sys_paths.h"
#include "internal/files/durable_replace.h"
#include "internal/proc/spawn.h"

namespace updt {
namespace {

[[nodiscard]] bool Exists(const std::string &path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
}

[[nodiscard]] int Rename(const std::string &from, const std::string &to) {
    return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

// Flushes every file of a flat directory and the directory that names them: 0 or errno.
[[nodiscard]] int FlushFlatDir(const std::string &dir) {
    kelo::UniqueDir d(::opendir(dir.c_str()));
    if (!d) return errno;
    while (struct dirent *e = ::readdir(d.get())) {
        const std::string path = dir + "/" + e->d_name;
        struct stat st;
        if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        if (int err = kelo::SyncFile(path); err != 0) return err;
    }
    return kelo::SyncDir(dir + "/.");
}

}  // namespace

void RemoveCopy(const std::string &dir) {
    kelo::Command rm;
    rm.argv = {kelo::SysPathGet(kelo::SysPath::BinRm), "-rf", dir};
    if (int status = kelo::RunCommand(rm).ExitStatusOrMinus1(); status != 0)
        KELO_ERR("fail to clear kelo boot folder (%s). WEXITSTATUS()=%d", dir.c_str(), status);
}

int SwapDirWhole(const std::string &staged, const std::string &target, const std::string &old) {
    int err = FlushFlatDir(staged);
    if (err != 0) return err;
    std::string retired;
    // Whatever holds the name (a link too) is exchanged and removed, never entered.
    if (!Exists(target)) {
        err = Rename(staged, target);
    } else if (err = kelo::ExchangeNames(staged.c_str(), target.c_str()); err == 0) {
        retired = staged;
    } else if (kelo::CannotExchange(err)) {
        // Two renames; between them the target's name is free and both complete
        // directories exist.
        err = Rename(target, old);
        if (err == 0 && (err = Rename(staged, target)) != 0) (void)Rename(old, target);
        retired = old;
    }
    if (err != 0) return err;
    if (int e = kelo::SyncDir(target); e != 0) return e;
    if (!retired.empty()) RemoveCopy(retired);
    return 0;
}

}  // namespace updt
