// Disk images for the simulated appliance's partitions.
#pragma once

#include <cstdint>
#include <string>

namespace sim {

// Creates a sparse image of the given size holding an ext2 file system populated
// from a directory of the host (may be empty). False with *error on failure.
[[nodiscard]] bool MakeExt2Image(const std::string &image, uint64_t sizeBytes,
                                 const std::string &contentDir, std::string *error);

// Creates a sparse image without a file system.
[[nodiscard]] bool MakeBlankImage(const std::string &image, uint64_t sizeBytes, std::string *error);

}  // namespace sim
