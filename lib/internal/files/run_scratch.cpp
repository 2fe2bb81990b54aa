#include "internal/files/run_scratch.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "internal/base/log.h"
#include "internal/base/owners.h"
#include "internal/base/sys_paths.h"
#include "internal/files/remove_tree.h"
#include "kelo/err.h"

namespace kelo {
namespace {

constexpr const char *kLivePrefix = ".kelo-run.";
// A directory is made under this name, locked, and only then renamed to its live name,
// so another run's leftover scan never meets a live directory that is not yet locked.
constexpr const char *kNewPrefix = ".kelo-new.";
// An unlocked ".kelo-new." directory older than this was left by a run killed between
// making and renaming it; a younger one may be another run's, a moment from its lock.
constexpr time_t kNewLeftoverAge = 60;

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
    return S_ISDIR(st.st_mode) && st.st_uid == 0 && (st.st_mode & 07777) == 0700;
}

// Nobody holds the directory's lock: the run that made it is gone.
bool Abandoned(int parentFd, const char *name) {
    UniqueFd fd{::openat(parentFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)};
    return fd.valid() && ::flock(fd.get(), LOCK_EX | LOCK_NB) == 0;
}

void RemoveAtExit() {
    RunScratchRemove();
}

// A fresh random suffix for the live name. It is not derived from the ".kelo-new." name,
// which a user watching /tmp sees appear: a name learnt from that could be taken first.
[[nodiscard]] bool RandomSuffix(std::string *out) {
    static constexpr char kChars[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    unsigned char bytes[12];
    if (::getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes)) return false;
    out->clear();
    for (unsigned char b : bytes) out->push_back(kChars[b % (sizeof kChars - 1)]);
    return true;
}

// Renames made to a live name no one holds: the rename never replaces what is there, and
// a taken name is answered with another random one, a bounded number of times.
[[nodiscard]] bool RenameToLiveName(const std::string &made, const std::string &parent,
                                    std::string *live) {
    constexpr int kTries = 16;
    for (int i = 0; i < kTries; ++i) {
        std::string suffix;
        if (!RandomSuffix(&suffix)) return false;
        *live = parent + "/" + kLivePrefix + suffix;
        if (::renameat2(AT_FDCWD, made.c_str(), AT_FDCWD, live->c_str(), RENAME_NOREPLACE) == 0)
            return true;
        if (errno != EEXIST) return false;
        KELO_ERR("%s is taken, another name is tried", live->c_str());
    }
    errno = EEXIST;
    return false;
}

bool Make() {
    const std::string parent = SysPathGet(SysPath::TmpDir);
    (void)RunScratchClearLeftovers(parent.c_str());

    std::string made = parent + "/" + kNewPrefix + "XXXXXX";
    if (::mkdtemp(made.data()) == nullptr) {
        KELO_ERR("cannot make a private scratch directory in %s [%m]", parent.c_str());
        return false;
    }
    // mkdtemp made it 0700 and ours; nobody else can have put anything inside.
    UniqueFd fd{::open(made.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)};
    std::string live;
    if (!fd.valid() || ::flock(fd.get(), LOCK_EX) != 0 || !RenameToLiveName(made, parent, &live)) {
        KELO_ERR("cannot make a private scratch directory in %s [%m]", parent.c_str());
        (void)::rmdir(made.c_str());
        return false;
    }
    g_scratch.dir = live;
    g_scratch.lockFd = fd.release();
    g_scratch.owner = ::getpid();
    FillPaths();
    static bool registered = false;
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
    if (g_scratch.pinned || g_scratch.dir.empty() || g_scratch.owner != ::getpid()) return;
    struct stat st;
    if (::lstat(g_scratch.dir.c_str(), &st) == 0) {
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
    UniqueFd parentFd{::open(parent, O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
    if (!parentFd.valid()) return 0;
    UniqueFd listFd{::dup(parentFd.get())};
    UniqueDir d{listFd.valid() ? ::fdopendir(listFd.get()) : nullptr};
    if (d == nullptr) return 0;
    (void)listFd.release();
    int removed = 0;
    const time_t now = ::time(nullptr);
    while (struct dirent *e = ::readdir(d.get())) {
        bool live = std::strncmp(e->d_name, kLivePrefix, std::strlen(kLivePrefix)) == 0;
        bool fresh = std::strncmp(e->d_name, kNewPrefix, std::strlen(kNewPrefix)) == 0;
        if (!live && !fresh) continue;
        struct stat st;
        if (::fstatat(parentFd.get(), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (!LooksLikeScratch(st)) continue;
        if (fresh && now - st.st_ctime < kNewLeftoverAge) continue;
        if (!Abandoned(parentFd.get(), e->d_name)) continue;
        if (RemoveTreeAt(parentFd.get(), e->d_name, st.st_dev)) {
            KELO_LOG(LOG_INFO, "removed %s/%s, left by an earlier run", parent, e->d_name);
            ++removed;
        }
    }
    return removed;
}

namespace test {
void SetScratchDir(const char *dir) {
    if (!g_scratch.pinned) RunScratchRemove();
    g_scratch = Scratch{};
    if (dir == nullptr) return;
    g_scratch.dir = dir;
    g_scratch.pinned = true;
    FillPaths();
}
}  // namespace test

}  // namespace kelo
