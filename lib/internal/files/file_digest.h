// What a file holds, in two numbers (its length and a 64-bit digest of its bytes), for a
// backup's manifest: a copy is compared with what was copied, and what a restore wrote is
// read back from the device and compared with what it was meant to write.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace kelo {

struct FileDigest {
    uint64_t size = 0;
    uint64_t digest = 0;
    bool operator==(const FileDigest &o) const { return size == o.size && digest == o.digest; }
    bool operator!=(const FileDigest &o) const { return !(*this == o); }
};

// The digest of a stream of bytes, fed in pieces.
class DigestBuilder {
  public:
    void Add(const void *data, size_t size);
    [[nodiscard]] FileDigest Result() const { return {size_, state_}; }

  private:
    uint64_t size_ = 0;
    uint64_t state_ = 0xcbf29ce484222325ULL;  // FNV-1a 64 offset basis
};

enum class ReadFrom {
    Cache,   // whatever the page cache holds
    Device,  // the device itself: O_DIRECT, or the file flushed and its cached pages dropped
             // where the file system has no direct reads
};

// The digest of the regular file at path (never through a link, never blocking on a
// FIFO): 0, or errno (EINVAL for anything but a regular file).
[[nodiscard]] int DigestFile(const std::string &path, ReadFrom from, FileDigest *out);

// Opens the regular file at path for reading, never through a link and never blocking
// on a FIFO; with ownedByRoot, only a file of this process's user that nobody else may
// write. 0, or errno (EINVAL: not such a file), with the descriptor in *fd.
[[nodiscard]] int OpenRegularFile(const std::string &path, bool ownedByRoot, int *fd);

// The digest of what the open file fd holds, read from its start: 0 or errno.
[[nodiscard]] int DigestFd(int fd, FileDigest *out);

// Copies the regular file at from (not through a link) to a new file to (made
// exclusively, mode 0644), flushes the copy and gives the digest of what was copied:
// 0, or errno (a partial copy is removed).
[[nodiscard]] int CopyFileWithDigest(const std::string &from, const std::string &to,
                                     FileDigest *out);

namespace test {
// Test-only: called with the path and the digest of every read from the device, which
// it may change, as a device that does not hold what was written to it would.
void SetDeviceReadFilter(std::function<void(const std::string &path, FileDigest *read)> filter);
}  // namespace test

}  // namespace kelo
