#include "sim/devices/volume_image.h"

#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>

#include "internal/proc/spawn.h"
#include "sim/devices/ext2_image.h"
#include "sim/devices/host_tools.h"

namespace sim {

bool MakeVolumeImage(const std::string &image, uint64_t sizeBytes, std::string *error) {
    if (!MakeBlankImage(image, sizeBytes, error)) return false;
    std::string mke2fs = FindHostTool("mke2fs");
    if (mke2fs.empty()) {
        *error = "mke2fs not found (e2fsprogs)";
        return false;
    }
    kelo::Command cmd;
    // Lazy initialisation keeps the image sparse and mke2fs quick. One hash seed for
    // every volume: directories list their entries in the same order on every appliance,
    // so two runs of one description do the same things in the same order.
    const std::string extended =
        "root_owner=0:0,lazy_itable_init=1,lazy_journal_init=1,nodiscard,"
        "hash_seed=6b656c6f-7369-6d2d-766f-6c756d650001";
    cmd.argv = {mke2fs, "-q", "-F", "-t", "ext4", "-m", "0", "-E", extended, image};
    std::string log = image + ".mke2fs.log";
    cmd.out = kelo::Redirect::To(log);
    cmd.err = kelo::Redirect::ToStdout();
    if (!kelo::RunCommand(cmd).Succeeded()) {
        *error = "mke2fs failed for " + image + " (see " + log + ")";
        return false;
    }
    (void)::unlink(log.c_str());
    return true;
}

int MountVolume(const std::string &device, const std::string &target) {
    if (::mount(device.c_str(), target.c_str(), "ext4", MS_NOSUID | MS_NODEV, "noinit_itable") != 0)
        return errno;
    return 0;
}

}  // namespace sim
