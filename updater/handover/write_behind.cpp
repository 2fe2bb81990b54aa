/*
 * Starts the write-back of a growing file range by range and waits for each range one call later;
 * the range call sits behind a pointer that tests can replace.
 */
#include "updater/handover/write_behind.h"

#include <sys/stat.h>

#include <cerrno>

namespace updt {
namespace {

using SyncRange = int (*)(int fd, off64_t offset, off64_t bytes, unsigned int flags);
SyncRange g_sync = ::sync_file_range;

}  // namespace

int WriteBehind::Step() {
    if (error_ != 0) return error_;
    auto failed = [this] {
        error_ = errno != 0 ? errno : EIO;
        return error_;
    };
    struct stat st {};
    if (::fstat(fd_, &st) != 0 || st.st_size - started_ < kWriteBehindStepBytes) return 0;
    if (g_sync(fd_, started_, st.st_size - started_, SYNC_FILE_RANGE_WRITE) != 0) return failed();
    // Example: at 40 MiB the first step starts 0–40 MiB; at 75 MiB the next starts 40–75 and waits
    // for 0–40.
    if (waited_ < started_) {
        if (g_sync(fd_, waited_, started_ - waited_,
                   SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE |
                       SYNC_FILE_RANGE_WAIT_AFTER) != 0)
            return failed();
        waited_ = started_;
    }
    started_ = st.st_size;
    return 0;
}

namespace test {
void SetSyncRange(SyncRange sync) {
    g_sync = sync != nullptr ? sync : ::sync_file_range;
}
}  // namespace test

}  // namespace updt
