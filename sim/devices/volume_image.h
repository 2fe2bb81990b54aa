// The data volumes of the simulated appliance: ext4 file systems on sparse images, each
// on a loop device of its own and mounted at its path, so that a power cut loses there
// what it loses on a real unit (what only the page cache held).
#pragma once

#include <cstdint>
#include <string>

namespace sim {

// Creates a sparse image of the given size holding an empty ext4 file system owned by
// root, with no blocks kept back for root (a volume's free space is all the user's).
// False with *error on failure.
[[nodiscard]] bool MakeVolumeImage(const std::string &image, uint64_t sizeBytes,
                                   std::string *error);

// Mounts a volume's device (a host path) at target: 0 or errno. The inode tables of the
// fresh file system are left unzeroed (the image reads as zeros anyway), so no kernel
// thread writes to the volume behind the run's back.
[[nodiscard]] int MountVolume(const std::string &device, const std::string &target);

}  // namespace sim
