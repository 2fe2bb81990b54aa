// Unpacking the system archive with xz while the front end is kept informed. xz is the
// one long child of the upgrade: the progress record is refreshed about once a second,
// and the child's end is noticed the moment it happens (a pidfd polled with a short
// timeout), not at the next tick. Between ticks the archive is written back to the
// volume in steps behind xz, so that flushing it at the end costs about one step, not a
// second pass over gigabytes of dirty cache.
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>

#include "internal/base/log.h"
#include "internal/base/owners.h"
#include "internal/base/sys_paths.h"
#include "internal/proc/spawn.h"
#include "internal/proc/termination.h"
#include "kelo/err.h"
#include "kelo/report.h"
#include "updater/handover/handover.h"
#include "updater/handover/write_behind.h"

namespace {

constexpr int kTickMs = 1000;
// How often the write-back looks at what xz has added.
constexpr int kStepMs = 50;
// The share of the hand-over stage's progress that the unpacking covers.
constexpr int kUnpackShare = 70;

// Whether the child has ended, without reaping it.
bool Ended(pid_t pid) {
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
        return errno != EINTR;  // no such child any more: nothing left to wait for
    }
    return info.si_pid != 0;
}

// Bytes the child has read so far (its "rchar"), or 0 when that cannot be learnt.
int64_t BytesRead(pid_t pid) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/io", static_cast<int>(pid));
    kelo::UniqueFile f(std::fopen(path, "re"));
    if (!f) return 0;
    char line[128];
    while (std::fgets(line, sizeof line, f.get()) != nullptr) {
        long long n = 0;
        if (std::sscanf(line, "rchar: %lld", &n) == 1) return n;
    }
    return 0;
}

void ReportProgress(pid_t pid, const char *target, int64_t extractSizeKiB, int64_t sourceBytes) {
    struct stat st {};
    if (::stat(target, &st) != 0) {
        if (errno != ENOENT) KELO_ERR("failed to stat %s, err=%m", target);
        st.st_size = 0;
    }
    int64_t read = extractSizeKiB > 0 ? 0 : BytesRead(pid);
    UPDTSetProgress('C', updt::UnpackProgress(st.st_size, extractSizeKiB, read, sourceBytes));
}

// Sleeps up to ms, waking at once when the child ends.
void WaitUpTo(int pidfd, int ms) {
    if (pidfd < 0) {
        ::usleep(static_cast<useconds_t>(ms) * 1000);
        return;
    }
    pollfd p{pidfd, POLLIN, 0};
    (void)::poll(&p, 1, ms);
}

}  // namespace

namespace updt {

int UnpackProgress(int64_t targetBytes, int64_t extractSizeKiB, int64_t sourceRead,
                   int64_t sourceBytes) {
    if (extractSizeKiB > 0) {
        int64_t v = (targetBytes / 1024) * 100 / extractSizeKiB;
        // A fully written archive reaches 70; a package that understates its size must
        // not push the bar past the end of the unpacking and then back to 70.
        auto c = static_cast<int64_t>(static_cast<double>(v) * 0.7);
        return static_cast<int>(c < kUnpackShare ? c : kUnpackShare);
    }
    if (sourceBytes <= 0 || sourceRead <= 0) return 0;
    // xz reads ahead of what it has written; 69 is kept for the end, which only the
    // archive's checksum turns into 70.
    int64_t v =
        sourceRead >= sourceBytes ? kUnpackShare - 1 : sourceRead * kUnpackShare / sourceBytes;
    return static_cast<int>(v < kUnpackShare - 1 ? v : kUnpackShare - 1);
}

bool UnpackArchive(const char *source, const char *target, int64_t extractSizeKiB) {
    struct stat src {};
    int64_t sourceBytes = ::stat(source, &src) == 0 ? src.st_size : 0;

    kelo::Command xz;
    xz.argv = {kelo::SysPathGet(kelo::SysPath::UsrBinXz), "-cd", source};
    xz.out = kelo::Redirect::To(target);
    const std::string text = xz.Text();
    // The target is opened here, so that the write-back below has the very file xz
    // writes. A FIFO or device planted at the name is refused, not blocked on.
    kelo::UniqueFd out(
        ::open(target, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666));
    struct stat ost {};
    if (!out.valid() || ::fstat(out.get(), &ost) != 0 || !S_ISREG(ost.st_mode) ||
        ::fcntl(out.get(), F_SETFL, 0) != 0) {
        KELO_ERR("failed to open %s [%m]", target);
        KELO_ERR("UPDTExecute(%s) fail.", text.c_str());
        return false;
    }
    xz.out = kelo::Redirect::Fd(out.get());
    pid_t pid = kelo::SpawnCommand(xz);
    if (pid < 0) {
        KLIBC_ERR_SET(ERR_SYSCALL_FAILED);
        KELO_ERR("KLIBCProcFork fail" KLIBC_ERR_FMT, KLIBC_ERR_ARGS);
        KELO_ERR("UPDTExecute(%s) fail.", text.c_str());
        return false;
    }
    // Without pidfds (kernels before 5.3) the loop falls back on sleeping a whole step.
    kelo::UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    updt::WriteBehind behind(out.get());
    int writeBackError = 0;
    using Clock = std::chrono::steady_clock;
    // The first record of the unpacking is written as xz starts, whether or not it has
    // ended by the time the loop looks: the front end sees the same records for a small
    // archive on a busy unit as on an idle one. A run asked to stop writes none: its next
    // record is the failure.
    if (!kelo::TerminationStopsChildren())
        UPDTSetProgress('C', updt::UnpackProgress(0, extractSizeKiB, 0, sourceBytes));
    Clock::time_point nextReport = Clock::now() + std::chrono::milliseconds(kTickMs);
    // A termination request leaves the loop at once; WaitChild then stops xz.
    while (!Ended(pid) && !kelo::TerminationStopsChildren()) {
        Clock::time_point now = Clock::now();
        if (now >= nextReport) {
            ReportProgress(pid, target, extractSizeKiB, sourceBytes);
            nextReport = now + std::chrono::milliseconds(kTickMs);
        }
        writeBackError = behind.Step();
        auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(nextReport - Clock::now());
        WaitUpTo(pidfd.get(), static_cast<int>(std::clamp<int64_t>(left.count(), 1, kStepMs)));
    }
    kelo::ChildStatus st = kelo::WaitChild(pid);
    if (!st.Succeeded()) {
        KELO_ERR("UPDTExecute(%s) fail.", text.c_str());
        return false;
    }
    // A step's failure is the archive's: the flush below may no longer see it.
    if (writeBackError != 0) {
        KELO_ERR("failed to write back %s, errno=%d", target, writeBackError);
        errno = writeBackError;
        KELO_ERR("failed to flush %s [%m]", target);
        return false;
    }
    // The list that vouches for the archive comes later; the archive is on the volume
    // first.
    if (::fdatasync(out.get()) != 0) {
        KELO_ERR("failed to flush %s [%m]", target);
        return false;
    }
    return true;
}

}  // namespace updt
