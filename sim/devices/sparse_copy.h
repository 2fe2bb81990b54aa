// Copies of disk images that keep their holes: a copy of a mostly empty image costs
// what its data costs, and no image is ever read whole into memory.
#pragma once

#include <string>

namespace sim {

// Copies the regular file `from` (never through a link) to `to`, made exclusively with
// mode 0600: a clone where the file system shares extents, else each data extent that
// SEEK_DATA/SEEK_HOLE finds, copied in the kernel. False with *error, the partial copy
// removed.
[[nodiscard]] bool SparseCopy(const std::string &from, const std::string &to, std::string *error);

}  // namespace sim
