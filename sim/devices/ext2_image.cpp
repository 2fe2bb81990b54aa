/*
 * Creates partition images. MakeBlankImage sizes a new file with ftruncate, leaving it sparse.
 * MakeExt2Image then runs the host's mke2fs on that file to format it as root-owned ext2 filled
 * from a content directory.
 */
#include "sim/devices/ext2_image.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "internal/base/owners.h"
#include "internal/proc/spawn.h"
#include "sim/devices/host_tools.h"

namespace sim {

bool MakeBlankImage(const std::string &image, uint64_t sizeBytes, std::string *error) {
    // O_TRUNC replaces any earlier file at this path.
    kelo::UniqueFd fd(::open(image.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (!fd.valid() || ::ftruncate(fd.get(), static_cast<off_t>(sizeBytes)) != 0) {
        *error = "cannot create " + image + ": " + std::strerror(errno);
        return false;
    }
    return true;
}

bool MakeExt2Image(const std::string &image, uint64_t sizeBytes, const std::string &contentDir,
                   std::string *error) {
    if (!MakeBlankImage(image, sizeBytes, error)) return false;
    std::string mke2fs = FindHostTool("mke2fs");
    if (mke2fs.empty()) {
        *error = "mke2fs not found (e2fsprogs)";
        return false;
    }
    kelo::Command cmd;
    // -F lets mke2fs format a regular file instead of a device.
    cmd.argv = {mke2fs, "-q", "-F", "-t", "ext2", "-E", "root_owner=0:0", "-d", contentDir, image};
    // Both output streams go to this log, which is kept on failure for the error message and
    // removed on success.
    std::string log = image + ".mke2fs.log";
    cmd.out = kelo::Redirect::To(log);
    cmd.err = kelo::Redirect::ToStdout();
    kelo::ChildStatus st = kelo::RunCommand(cmd);
    if (!st.Succeeded()) {
        *error = "mke2fs failed for " + image + " (see " + log + ")";
        return false;
    }
    ::unlink(log.c_str());
    return true;
}

}  // namespace sim
