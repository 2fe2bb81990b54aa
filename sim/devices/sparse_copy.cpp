#include "sim/devices/sparse_copy.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "internal/base/owners.h"

namespace sim {
namespace {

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
        for (size_t done = 0; done < got;) {
            ssize_t w = ::pwrite(out, buf + done, got - done, static_cast<off_t>(outAt + done));
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) return false;
            done += static_cast<size_t>(w);
        }
        inAt += got;
        outAt += got;
        length -= got;
    }
    return true;
}

bool CopyExtents(int in, int out, off_t size) {
    if (::ftruncate(out, size) != 0) return false;
    off_t at = 0;
    while (at < size) {
        off_t data = ::lseek(in, at, SEEK_DATA);
        if (data < 0) {
            if (errno == ENXIO) return true;  // only a hole is left
            return false;
        }
        off_t hole = ::lseek(in, data, SEEK_HOLE);
        if (hole < 0) return false;
        if (hole > size) hole = size;
        if (!CopyBytes(in, static_cast<uint64_t>(data), out, static_cast<uint64_t>(data),
                       static_cast<uint64_t>(hole - data))) {
            return false;
        }
        at = hole;
    }
    return true;
}

}  // namespace

bool CopyBytes(int in, uint64_t inAt, int out, uint64_t outAt, uint64_t length) {
    while (length > 0) {
        off_t from = static_cast<off_t>(inAt), to = static_cast<off_t>(outAt);
        ssize_t n = ::copy_file_range(in, &from, out, &to, static_cast<size_t>(length), 0);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 &&
            (errno == EXDEV || errno == EINVAL || errno == EOPNOTSUPP || errno == ENOSYS)) {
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

bool SparseCopy(const std::string &from, const std::string &to, std::string *error) {
    kelo::UniqueFd in(::open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st;
    if (!in.valid() || ::fstat(in.get(), &st) != 0) {
        *error = "cannot open " + from + ": " + std::strerror(errno);
        return false;
    }
    if (!S_ISREG(st.st_mode)) {
        *error = from + " is not a regular file";
        return false;
    }
    kelo::UniqueFd out(
        ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!out.valid()) {
        *error = "cannot create " + to + ": " + std::strerror(errno);
        return false;
    }
    kelo::TempFileGuard partial(to);
    if (::ioctl(out.get(), FICLONE, in.get()) != 0 &&
        !CopyExtents(in.get(), out.get(), st.st_size)) {
        *error = "cannot copy " + from + " to " + to + ": " + std::strerror(errno);
        return false;
    }
    partial.release();
    return true;
}

}  // namespace sim
