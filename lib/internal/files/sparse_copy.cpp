/*
 * Copies file contents between descriptors, keeping holes where the file system reports them.
 * CopySparse walks the source with SEEK_DATA and SEEK_HOLE, hands each hole to the optional fill,
 * and passes each data run to CopyBytes. CopyBytes copies in the kernel with copy_file_range and
 * falls back to CopyThroughBuffer, which uses pread and PwriteAll, when the two descriptors cannot
 * be copied between that way. Every copy uses explicit offsets, so the descriptors' file positions
 * are never relied on.
 */
#include "internal/files/sparse_copy.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "internal/base/fd_io.h"

namespace kelo {

namespace {

// Loops until length is used up, because a pread may return fewer bytes than asked; a return of 0
// means the source ended early and is reported as EIO.
bool CopyThroughBuffer(int in, uint64_t inAt, int out, uint64_t outAt, uint64_t length) {
    char buf[65536];
    while (length > 0) {
        size_t want = length < sizeof buf ? static_cast<size_t>(length) : sizeof buf;
        ssize_t n = ::pread(in, buf, want, static_cast<off_t>(inAt));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (n == 0) errno = EIO;
            return false;
        }
        size_t got = static_cast<size_t>(n);
        if (!PwriteAll(out, buf, got, static_cast<off_t>(outAt))) return false;
        inAt += got;
        outAt += got;
        length -= got;
    }
    return true;
}

}  // namespace

bool CopyBytes(int in, uint64_t inAt, int out, uint64_t outAt, uint64_t length) {
    while (length > 0) {
        off_t from = static_cast<off_t>(inAt), to = static_cast<off_t>(outAt);
        // The kernel may copy fewer bytes than asked, so the loop advances by n and asks again for
        // the rest.
        ssize_t n = ::copy_file_range(in, &from, out, &to, static_cast<size_t>(length), 0);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 &&
            (errno == EXDEV || errno == EINVAL || errno == EOPNOTSUPP || errno == ENOSYS)) {
            // These errors mean the kernel cannot do this copy at all, so the remaining range goes
            // through the buffer, starting where the kernel left off.
            return CopyThroughBuffer(in, inAt, out, outAt, length);
        }
        if (n <= 0) {
            if (n == 0) errno = EIO;  // the source is shorter than it should be
            return false;
        }
        inAt += static_cast<uint64_t>(n);
        outAt += static_cast<uint64_t>(n);
        length -= static_cast<uint64_t>(n);
    }
    return true;
}

bool CopySparse(int from, int to, const HoleFill &fill) {
    struct stat st;
    if (::fstat(from, &st) != 0) return false;
    const off_t size = st.st_size;
    // A hole needs no work when there is no fill, since the fresh destination already reads zeros
    // there after the final ftruncate, or when the range is empty.
    auto hole = [&](off_t start, off_t end) { return !fill || start >= end || fill(to, start, end - start); };
    for (off_t pos = 0; pos < size;) {
        off_t data = ::lseek(from, pos, SEEK_DATA);
        if (data < 0 && errno == ENXIO) {  // only a hole is left
            if (!hole(pos, size)) return false;
            break;
        }
        if (data < 0) {
            // A file system that cannot tell holes: everything is data.
            if (errno != EINVAL && errno != EOPNOTSUPP) return false;
            if (!CopyBytes(from, static_cast<uint64_t>(pos), to, static_cast<uint64_t>(pos),
                           static_cast<uint64_t>(size - pos)))
                return false;
            break;
        }
        // Example: a 10 MiB file holding data only at [4 MiB, 5 MiB) gets data 4 Mi and end 5 Mi,
        // so it fills [0, 4 Mi) and copies 1 Mi; the next SEEK_DATA gives ENXIO and fills [5 Mi,
        // 10 Mi).
        off_t end = ::lseek(from, data, SEEK_HOLE);
        if (end < 0) return false;
        // Clamped to the size taken from fstat, so no more than that many bytes are ever copied.
        end = std::min(end, size);
        if (!hole(pos, data) ||
            !CopyBytes(from, static_cast<uint64_t>(data), to, static_cast<uint64_t>(data),
                       static_cast<uint64_t>(end - data)))
            return false;
        pos = end;
    }
    // Without fill, nothing was written for a trailing hole, so ftruncate gives the destination
    // the source's full length.
    return fill || ::ftruncate(to, size) == 0;
}

}  // namespace kelo
