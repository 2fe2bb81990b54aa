#include "internal/files/sparse_copy.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "internal/base/fd_io.h"

namespace kelo {

namespace {

constexpr size_t kPiece = 1 << 20;

// Copies [start, end) of from to the same place in to.
bool CopyRange(int from, int to, off_t start, off_t end, std::vector<char> *buf) {
    while (start < end) {
        size_t want = static_cast<size_t>(std::min<off_t>(end - start, static_cast<off_t>(buf->size())));
        ssize_t n = ::pread(from, buf->data(), want, start);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) return true;  // the file got shorter while it was copied
        const char *p = buf->data();
        for (ssize_t left = n; left > 0;) {
            ssize_t w = ::pwrite(to, p, static_cast<size_t>(left), start);
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) {
                if (w == 0) errno = EIO;
                return false;
            }
            p += w;
            left -= w;
            start += w;
        }
    }
    return true;
}

}  // namespace

bool CopySparse(int from, int to, const HoleFill &fill) {
    struct stat st;
    if (::fstat(from, &st) != 0) return false;
    const off_t size = st.st_size;
    std::vector<char> buf(kPiece);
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
            if (!CopyRange(from, to, pos, size, &buf)) return false;
            break;
        }
        off_t end = ::lseek(from, data, SEEK_HOLE);
        if (end < 0) return false;
        end = std::min(end, size);
        if (!hole(pos, data) || !CopyRange(from, to, data, end, &buf)) return false;
        pos = end;
    }
    return fill || ::ftruncate(to, size) == 0;
}

}  // namespace kelo
