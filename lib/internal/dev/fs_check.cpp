#include "internal/dev/fs_check.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <sstream>

#include "internal/base/log.h"
#include "internal/base/owners.h"
#include "internal/base/sys_paths.h"
#include "internal/proc/spawn.h"

namespace kelo {
namespace {

constexpr off_t kExtSuperblockAt = 1024;
constexpr uint16_t kExtMagic = 0xEF53;
constexpr uint16_t kExtValidFs = 1;
constexpr uint16_t kExtErrorFs = 2;

// e2fsck and fsck.vfat exit statuses are bit masks; from 4 on, errors were left.
constexpr int kFsckUncorrected = 4;

uint16_t Le16(const unsigned char *p) {
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}

[[nodiscard]] bool ReadAt(int fd, void *buf, size_t size, off_t at) {
    ssize_t n = ::pread(fd, buf, size, at);
    return n == static_cast<ssize_t>(size);
}

// Runs one checker; logs what it printed. Its exit status, or a value from 8 on when it
// could not run to its end.
int RunChecker(const std::string &program, const char *option, const std::string &device) {
    Command fsck;
    fsck.argv = {program, option, device};
    fsck.err = Redirect::ToStdout();
    // A repair stopped halfway leaves the file system worse than it found it.
    fsck.mustFinish = true;
    std::string out;
    ChildStatus st = RunCapture(fsck, &out);
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
        if (!line.empty()) KELO_ERR("%s %s %s: %s", program.c_str(), option, device.c_str(), line.c_str());
    }
    int status = st.state == ChildStatus::State::Exited ? st.exitStatus : 8;
    KELO_ERR("%s %s %s: exit status %d", program.c_str(), option, device.c_str(), status);
    return status;
}

}  // namespace

bool ReadFsState(const std::string &device, FsState *state) {
    *state = FsState{};
    // O_EXCL: a block device mounted elsewhere is busy; it is not checked under a
    // mounted file system, and its mount fails as it did.
    UniqueFd fd(::open(device.c_str(), O_RDONLY | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd.valid()) return false;
    unsigned char sb[1024];
    if (ReadAt(fd.get(), sb, sizeof sb, kExtSuperblockAt) && Le16(sb + 56) == kExtMagic) {
        uint16_t s = Le16(sb + 58);
        state->kind = FsKind::Ext;
        state->clean = (s & kExtValidFs) != 0 && (s & kExtErrorFs) == 0;
        return true;
    }
    unsigned char boot[512];
    if (!ReadAt(fd.get(), boot, sizeof boot, 0)) return false;
    if (boot[510] == 0x55 && boot[511] == 0xAA &&
        (std::memcmp(boot + 54, "FAT", 3) == 0 || std::memcmp(boot + 82, "FAT", 3) == 0))
        state->kind = FsKind::Vfat;
    return true;
}

int CheckFsBeforeMount(const std::string &device) {
    FsState state;
    // What cannot be read is left to the mount, which fails on it as before.
    if (!ReadFsState(device, &state) || state.kind == FsKind::Unknown || state.clean) return 0;
    const bool ext = state.kind == FsKind::Ext;
    const std::string program = SysPathGet(ext ? SysPath::SbinE2fsck : SysPath::SbinFsckVfat);
    if (::access(program.c_str(), X_OK) != 0) {
        // A vfat partition is checked whenever the checker is there; without it there is
        // nothing to say. An ext one is known not to be clean.
        if (ext) KELO_ERR("%s was not cleanly unmounted and this unit has no %s: mounted unchecked",
                          device.c_str(), program.c_str());
        return 0;
    }
    if (ext) KELO_ERR("%s was not cleanly unmounted: checking it with %s", device.c_str(), program.c_str());
    int status = RunChecker(program, ext ? "-p" : "-a", device);
    // -p stops where a repair needs an answer: the partition is ours to repair, the answer yes.
    if (ext && status >= kFsckUncorrected) status = RunChecker(program, "-y", device);
    if (status >= kFsckUncorrected) {
        KELO_ERR("%s holds a file system that %s cannot repair: it is not written", device.c_str(),
                 program.c_str());
        return -1;
    }
    if (status != 0) KELO_ERR("%s repaired by %s", device.c_str(), program.c_str());
    return 0;
}

}  // namespace kelo
