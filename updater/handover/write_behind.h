// Writing a file back to the volume in steps behind the program that writes it, so that
// flushing it at the end costs about one step, not a second pass over gigabytes of
// dirty cache.
#pragma once

#include <fcntl.h>
#include <sys/types.h>

namespace updt {

// How much each step covers.
inline constexpr off_t kWriteBehindStepBytes = off_t{32} << 20;

class WriteBehind {
  public:
    explicit WriteBehind(int fd) : fd_(fd) {}

    // Once a whole step has been added, starts its write-back and waits for the step
    // before, so that at most two steps are dirty or in flight at any time. Returns 0, or
    // the errno of the first write-back that failed: the kernel reports a failed
    // write-back once, so the flush at the end may no longer see it. After a failure
    // nothing more is started and the same errno is returned.
    [[nodiscard]] int Step();

  private:
    int fd_;
    off_t started_ = 0;
    off_t waited_ = 0;
    int error_ = 0;
};

namespace test {
// Test-only: the call that starts and waits for the write-back of a range, in place of
// sync_file_range (null: the real one again).
void SetSyncRange(int (*sync)(int fd, off64_t offset, off64_t bytes, unsigned int flags));
}  // namespace test

}  // namespace updt
