#include "updater/handover/move_whole.h"

#include <ftw.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "internal/base/log.h"
#include "internal/base/sys_paths.h"
#include "internal/files/durable_replace.h"
#include "internal/proc/spawn.h"
#include "internal/proc/termination.h"
#include "updater/common/execute.h"

namespace updt {
namespace {

[[nodiscard]] bool Run(std::initializer_list<std::string> argv) {
    kelo::Command cmd;
    cmd.argv = argv;
    return UPDTExecute(cmd) == 0;
}

[[nodiscard]] bool Remove(const std::string &path) {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0 && errno == ENOENT) return true;
    // A removal that was begun is finished, even when a termination request comes.
    kelo::ChildrenRunToEnd toTheEnd;
    return Run({kelo::SysPathGet(kelo::SysPath::BinRm), "-rf", path});
}

// Removes what holds to's name unless from can simply be renamed over it (both plain
// files): a rename cannot replace a directory that holds files, and nothing may land
// inside one, nor inside the directory a link there leads to.
[[nodiscard]] bool ClearTarget(const struct stat &source, const std::string &to) {
    struct stat st;
    if (::lstat(to.c_str(), &st) != 0) return errno == ENOENT;
    if (S_ISREG(st.st_mode) && S_ISREG(source.st_mode)) return true;
    return Remove(to);
}

int g_flushError;  // nftw passes its callback nothing of the caller's

// A regular file or a directory is flushed; a FIFO or device is never opened.
int FlushEntry(const char *path, const struct stat *st, int type, struct FTW *) {
    int err = 0;
    if (type == FTW_F) {
        if (S_ISREG(st->st_mode)) err = kelo::SyncFile(path);
    } else if (type == FTW_D || type == FTW_DP) {
        err = kelo::SyncDir(std::string(path) + "/.");
    } else if (type == FTW_DNR || type == FTW_NS) {
        err = EIO;
    }
    g_flushError = err;
    return err != 0 ? 1 : 0;
}

// Flushes every file and directory of a copy (links are not followed), and the directory
// that names it: 0 or errno.
[[nodiscard]] int FlushTree(const std::string &top) {
    g_flushError = 0;
    int rc = ::nftw(top.c_str(), FlushEntry, 16, FTW_PHYS | FTW_DEPTH);
    if (rc != 0) return g_flushError != 0 ? g_flushError : errno;
    return kelo::SyncDir(top);
}

// The name a moved source is put under before it is removed: ".<name>.kelo-old".
[[nodiscard]] std::string RetiredName(const std::string &path) {
    const size_t slash = path.rfind('/');
    return path.substr(0, slash + 1) + "." + path.substr(slash + 1) + ".kelo-old";
}

[[nodiscard]] MoveResult CopyAcross(const struct stat &source, const std::string &from,
                                    const std::string &to) {
    const std::string staged = kelo::DurableScratchName(to.c_str());
    const std::string retired = RetiredName(from);
    KELO_ERR("copy %s to %s across volumes", from.c_str(), to.c_str());
    if (!Remove(staged) || !Remove(retired)) return MoveResult::NotMoved;
    bool copied = Run({kelo::SysPathGet(kelo::SysPath::BinCp), "-a", from, staged});
    if (copied) {
        if (int err = FlushTree(staged); err != 0) {
            KELO_ERR("failed to flush %s [%s]", staged.c_str(), std::strerror(err));
            copied = false;
        }
    }
    if (copied && ClearTarget(source, to)) {
        if (::rename(staged.c_str(), to.c_str()) != 0) {
            KELO_ERR("rename %s %s fail [%m]", staged.c_str(), to.c_str());
        } else if (int err = kelo::SyncDir(to); err != 0) {
            // The source stays until the copy's name is sure to last.
            KELO_ERR("failed to flush %s [%s]", kelo::DirOf(to).c_str(), std::strerror(err));
            (void)Remove(to);
            return MoveResult::NotMoved;
        } else if (::rename(from.c_str(), retired.c_str()) != 0) {
            KELO_ERR("rename %s %s fail [%m]", from.c_str(), retired.c_str());
            (void)Remove(to);
            return MoveResult::NotMoved;
        } else {
            // The source's name goes in one step: a removal cut short leaves part of it
            // under the retired name, never under its own for a later run to move.
            (void)kelo::SyncDir(from);
            (void)Remove(retired);
            return MoveResult::Moved;
        }
    }
    (void)Remove(staged);
    return MoveResult::NotMoved;
}

}  // namespace

MoveResult MoveWhole(const std::string &from, const std::string &to) {
    struct stat source;
    if (::lstat(from.c_str(), &source) != 0) {
        KELO_ERR("cannot move %s to %s [%m]", from.c_str(), to.c_str());
        return MoveResult::NotMoved;
    }
    struct stat into;
    if (::stat(kelo::DirOf(to).c_str(), &into) == 0 && into.st_dev != source.st_dev)
        return CopyAcross(source, from, to);
    if (!ClearTarget(source, to)) return MoveResult::NotMoved;
    if (::rename(from.c_str(), to.c_str()) != 0) {
        // Two mounts of one file system look alike by their device but cannot rename.
        if (errno == EXDEV) return CopyAcross(source, from, to);
        KELO_ERR("rename %s %s fail [%m]", from.c_str(), to.c_str());
        return MoveResult::NotMoved;
    }
    (void)kelo::SyncDir(to);
    (void)kelo::SyncDir(from);
    return MoveResult::Moved;
}

}  // namespace updt
