/*
 * Keeps one process-wide scratch directory in g_scratch, made by the first RunScratchDir or
 * ScratchPathGet call. Make clears leftovers in the temporary directory, makes a locked directory
 * of kScratchKind, records its path, lock and maker's pid, fills every scratch path and registers
 * removal at exit. RunScratchRemove removes the tree only in the maker and only when it is not
 * pinned, then resets the state, so a later call makes a new directory. The test hook pins a given
 * directory, which is never made or removed here.
 */
#include "internal/files/run_scratch.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <string>

#include "internal/base/log.h"
#include "internal/base/owners.h"
#include "internal/base/sys_paths.h"
#include "internal/files/locked_dir.h"
#include "internal/files/remove_tree.h"
#include "kelo/err.h"

namespace kelo {
namespace {

// A run's directory: ".kelo-new.XXXXXX" while it is made, ".kelo-run.<random>" once locked.
constexpr LockedDirKind kScratchKind = {".kelo-run.", ".kelo-new."};

// Built from the same list as the enum, so index i holds the file name of ScratchPath i, and Count
// is its size.
constexpr std::array<const char *, static_cast<size_t>(ScratchPath::Count)> kNames = {
#define KELO_SCRATCH_PATH_NAME(name, file) file,
    KELO_SCRATCH_PATHS(KELO_SCRATCH_PATH_NAME)
#undef KELO_SCRATCH_PATH_NAME
};

struct Scratch {
    std::string dir;  // empty until made (or pinned by a test)
    std::array<std::string, static_cast<size_t>(ScratchPath::Count)> paths;
    int lockFd = -1;
    pid_t owner = 0;  // the process that made it; forked children never remove it
    bool pinned = false;
    bool failed = false;
};
Scratch g_scratch;

void FillPaths() {
    for (size_t i = 0; i < kNames.size(); ++i) g_scratch.paths[i] = g_scratch.dir + "/" + kNames[i];
}

// A scratch directory of some run: a real directory of root's own, private to it.
bool LooksLikeScratch(const struct stat &st) {
    // 07777 also takes in the setuid, setgid and sticky bits, so only a mode of exactly 0700
    // qualifies.
    return S_ISDIR(st.st_mode) && st.st_uid == 0 && (st.st_mode & 07777) == 0700;
}

void RemoveAtExit() {
    RunScratchRemove();
}

bool Make() {
    const std::string parent = SysPathGet(SysPath::TmpDir);
    (void)RunScratchClearLeftovers(parent.c_str());

    std::string live;
    int lockFd = -1;
    if (!MakeLockedDir(parent, kScratchKind, &live, &lockFd, [](const std::string &taken) {
            KELO_ERR("%s is taken, another name is tried", taken.c_str());
        })) {
        KELO_ERR("cannot make a private scratch directory in %s [%m]", parent.c_str());
        return false;
    }
    g_scratch.dir = live;
    g_scratch.lockFd = lockFd;
    g_scratch.owner = ::getpid();
    FillPaths();
    static bool registered = false;
    // Registered once per process even when Make runs again after a removal; if atexit fails, the
    // next Make tries again.
    if (!registered) registered = std::atexit(RemoveAtExit) == 0;
    KELO_LOG(LOG_INFO, "scratch files and the boot mount point are in %s", live.c_str());
    return true;
}

}  // namespace

const char *RunScratchDir() {
    if (g_scratch.dir.empty()) {
        // One attempt per run: a failure is logged once and every user fails the same way.
        if (g_scratch.failed || !Make()) {
            g_scratch.failed = true;
            KLIBC_ERR_SET(ERR_MKDIR_FAILED);
            return nullptr;
        }
    }
    return g_scratch.dir.c_str();
}

const char *ScratchPathGet(ScratchPath which) {
    if (RunScratchDir() == nullptr) return nullptr;
    return g_scratch.paths[static_cast<size_t>(which)].c_str();
}

void RunScratchRemove() {
    // A forked child sees the same g_scratch with another pid and leaves it alone.
    if (g_scratch.pinned || g_scratch.dir.empty() || g_scratch.owner != ::getpid()) return;
    struct stat st;
    // st_dev from lstat keeps the removal on the directory's own file system. If the directory is
    // already gone, only the lock is closed.
    if (::lstat(g_scratch.dir.c_str(), &st) == 0) {
        // dir always holds a slash, because MakeLockedDir builds it as parent + "/" + name.
        std::string parent = g_scratch.dir.substr(0, g_scratch.dir.rfind('/'));
        std::string name = g_scratch.dir.substr(parent.size() + 1);
        UniqueFd parentFd{::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
        if (parentFd.valid() && !RemoveTreeAt(parentFd.get(), name.c_str(), st.st_dev)) {
            KELO_ERR("scratch directory %s left for a later run to remove", g_scratch.dir.c_str());
        }
    }
    ::close(g_scratch.lockFd);
    g_scratch = Scratch{};
}

int RunScratchClearLeftovers(const char *parent) {
    return ClearLockedLeftovers(parent, kScratchKind, LooksLikeScratch, [parent](const std::string &name) {
        KELO_LOG(LOG_INFO, "removed %s/%s, left by an earlier run", parent, name.c_str());
    });
}

namespace test {
void SetScratchDir(const char *dir) {
    // An earlier unpinned directory is removed first; a pinned one is left as it stands.
    if (!g_scratch.pinned) RunScratchRemove();
    g_scratch = Scratch{};
    if (dir == nullptr) return;
    g_scratch.dir = dir;
    g_scratch.pinned = true;
    FillPaths();
}
}  // namespace test

}  // namespace kelo
