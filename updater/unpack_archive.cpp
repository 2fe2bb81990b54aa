// Unpacking the system archive with xz while the front end is kept informed. xz is the
// one long child of the upgrade: the progress record is refreshed about once a second,
// and the child's end is noticed the moment it happens (a pidfd polled with the one-second
// timeout), not at the next tick.
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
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
#include "updater/handover.h"

namespace {

constexpr int kTickMs = 1000;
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

// Sleeps up to one tick, waking at once when the child ends.
void WaitTick(int pidfd) {
    if (pidfd < 0) {
        ::usleep(kTickMs * 1000);
        return;
    }
    pollfd p{pidfd, POLLIN, 0};
    (void)::poll(&p, 1, kTickMs);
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
    pid_t pid = kelo::SpawnCommand(xz);
    if (pid < 0) {
        KLIBC_ERR_SET(ERR_SYSCALL_FAILED);
        KELO_ERR("KLIBCProcFork fail" KLIBC_ERR_FMT, KLIBC_ERR_ARGS);
        KELO_ERR("UPDTExecute(%s) fail.", xz.Text().c_str());
        return false;
    }
    // Without pidfds (kernels before 5.3) the loop falls back on sleeping a whole tick.
    kelo::UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    // A termination request leaves the loop at once; WaitChild then stops xz.
    while (!Ended(pid) && !kelo::TerminationStopsChildren()) {
        ReportProgress(pid, target, extractSizeKiB, sourceBytes);
        WaitTick(pidfd.get());
    }
    kelo::ChildStatus st = kelo::WaitChild(pid);
    if (!st.Succeeded()) {
        KELO_ERR("UPDTExecute(%s) fail.", xz.Text().c_str());
        return false;
    }
    return true;
}

}  // namespace updt
