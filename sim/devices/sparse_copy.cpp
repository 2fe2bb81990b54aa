/*
 * Copies a disk image to a new file without reading it whole: a shared-extent clone first, else
 * kelo::CopySparse. The target is created here and removed again unless the copy finishes.
 */
#include "sim/devices/sparse_copy.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "internal/base/owners.h"
#include "internal/files/sparse_copy.h"

namespace sim {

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
    // Armed only after the exclusive create succeeds, so a file that was already at `to` is never
    // removed.
    kelo::TempFileGuard partial(to);
    // CopySparse runs only when the clone ioctl fails, as it does where the two files cannot share
    // extents.
    if (::ioctl(out.get(), FICLONE, in.get()) != 0 && !kelo::CopySparse(in.get(), out.get())) {
        *error = "cannot copy " + from + " to " + to + ": " + std::strerror(errno);
        return false;
    }
    partial.release();
    return true;
}

}  // namespace sim
