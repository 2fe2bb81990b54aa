/*
 * Computes the length and 64-bit digest of regular files, and copies a file while digesting it.
 * OpenRegular opens without following a link or blocking on a FIFO, and it refuses anything but a
 * regular file. ReadThrough then reads from offset 0 to the end through one buffer aligned for
 * O_DIRECT, feeding each chunk to a DigestBuilder and then to a sink. DigestFile chooses direct or
 * cached reads, DigestFd passes a sink that does nothing, and CopyFileWithDigest passes one that
 * writes the copy. A filter set by a test may change the digests of device reads.
 */
#include "internal/files/file_digest.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>

#include "internal/base/fd_io.h"
#include "internal/base/owners.h"
#include "internal/files/durable_replace.h"

namespace kelo {
namespace {

// 1 MiB is 256 times kDirectAlign, so every full-chunk read keeps the size alignment that
// aligned_alloc and O_DIRECT need.
constexpr size_t kChunk = 1 << 20;
constexpr size_t kDirectAlign = 4096;

// A function-local static, built on first use and empty until the test hook sets it.
std::function<void(const std::string &, FileDigest *)> &DeviceReadFilter() {
    static std::function<void(const std::string &, FileDigest *)> filter;
    return filter;
}

struct FreeDeleter {
    void operator()(void *p) const { std::free(p); }
};

// The descriptor stays nonblocking, which does not change reads of a regular file. On a
// non-regular file the function returns EINVAL with the descriptor still in *fd, and the caller's
// owner closes it.
[[nodiscard]] int OpenRegular(const std::string &path, int extraFlags, UniqueFd *fd) {
    fd->reset(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | extraFlags));
    if (!fd->valid()) return errno;
    struct stat st;
    if (::fstat(fd->get(), &st) != 0) return errno;
    return S_ISREG(st.st_mode) ? 0 : EINVAL;
}

// Reads fd to its end into the digest, in chunks of an aligned buffer (O_DIRECT wants
// one), and hands each chunk to sink: 0 or errno.
template <typename Sink>
[[nodiscard]] int ReadThrough(int fd, DigestBuilder *digest, Sink sink) {
    std::unique_ptr<char, FreeDeleter> buf(static_cast<char *>(std::aligned_alloc(kDirectAlign, kChunk)));
    if (!buf) return ENOMEM;
    // Only a read of 0 bytes ends the loop; a short read just moves at forward by n. EINTR retries
    // at the same offset.
    for (off_t at = 0;;) {
        ssize_t n = ::pread(fd, buf.get(), kChunk, at);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return errno;
        if (n == 0) return 0;
        digest->Add(buf.get(), static_cast<size_t>(n));
        // The chunk enters the digest before the sink sees it. If the sink fails, its error is
        // returned and that digest is thrown away.
        if (int err = sink(buf.get(), static_cast<size_t>(n)); err != 0) return err;
        at += n;
    }
}

}  // namespace

// Each byte is XORed in and then multiplied, wrapping modulo 2^64. size_ adds up the total, so the
// same bytes fed in different pieces give the same result.
void DigestBuilder::Add(const void *data, size_t size) {
    const auto *p = static_cast<const unsigned char *>(data);
    for (size_t i = 0; i < size; ++i) {
        state_ ^= p[i];
        state_ *= 0x100000001b3ULL;  // FNV-1a 64 prime
    }
    size_ += size;
}

int DigestFile(const std::string &path, ReadFrom from, FileDigest *out) {
    UniqueFd fd;
    // For Device, O_DIRECT is tried first. EINVAL, whether from a file system without direct reads
    // or from the regular-file check, falls back to a plain open. For a non-regular file that
    // plain open returns EINVAL again, and that is what the caller gets.
    int err = from == ReadFrom::Device ? OpenRegular(path, O_DIRECT, &fd) : EINVAL;
    if (from == ReadFrom::Cache || err == EINVAL) {
        if ((err = OpenRegular(path, 0, &fd)) != 0) return err;
        // No direct reads here (tmpfs, say): what is cached is flushed and dropped, so
        // that the reads below come from the device.
        if (from == ReadFrom::Device) {
            // The flush comes first because dirty pages cannot be dropped; once they are clean,
            // DONTNEED drops them. The result of the advice is ignored.
            if (::fsync(fd.get()) != 0) return errno;
            (void)::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_DONTNEED);
        }
    } else if (err != 0) {
        return err;
    }
    if (int e = DigestFd(fd.get(), out); e != 0) return e;
    if (from == ReadFrom::Device && DeviceReadFilter()) DeviceReadFilter()(path, out);
    return 0;
}

// The check uses the effective uid and the 022 bits, meaning no group or other write. The
// descriptor leaves owned only on success; on any refusal it is closed here.
int OpenRegularFile(const std::string &path, bool ownedByRoot, int *fd) {
    UniqueFd owned;
    if (int err = OpenRegular(path, 0, &owned); err != 0) return err;
    struct stat st;
    if (::fstat(owned.get(), &st) != 0) return errno;
    if (ownedByRoot && (st.st_uid != ::geteuid() || (st.st_mode & 022) != 0)) return EPERM;
    *fd = owned.release();
    return 0;
}

int DigestFd(int fd, FileDigest *out) {
    DigestBuilder digest;
    if (int e = ReadThrough(fd, &digest, [](const char *, size_t) { return 0; }); e != 0) return e;
    *out = digest.Result();
    return 0;
}

int CopyFileWithDigest(const std::string &from, const std::string &to, FileDigest *out) {
    UniqueFd src;
    if (int err = OpenRegular(from, 0, &src); err != 0) return err;
    // O_EXCL: an existing file at to is never overwritten, and EEXIST is returned.
    UniqueFd dst(::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (!dst.valid()) return errno;
    TempFileGuard partial(to);
    // The mode is set explicitly: the caller's umask is no part of a backup.
    if (::fchmod(dst.get(), 0644) != 0) return errno;
    DigestBuilder digest;
    int err = ReadThrough(src.get(), &digest, [&dst](const char *data, size_t size) {
        // errno is cleared so that a WriteAll failure which sets no errno is reported as EIO, not
        // as some older value.
        errno = 0;
        return WriteAll(dst.get(), data, size) ? 0 : (errno != 0 ? errno : EIO);
    });
    if (err != 0) return err;
    if (int e = SyncFd(dst.get(), to); e != 0) return e;
    // The close is checked too, and the guard is released only after the flush and close succeed.
    if (::close(dst.release()) != 0) return errno;
    partial.release();
    *out = digest.Result();
    return 0;
}

namespace test {
void SetDeviceReadFilter(std::function<void(const std::string &, FileDigest *)> filter) {
    DeviceReadFilter() = std::move(filter);
}
}  // namespace test

}  // namespace kelo
