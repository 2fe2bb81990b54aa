// Copying a file's bytes with its holes kept, through a small buffer: a large file that
// is mostly holes costs what it holds, in memory and on the disk it is copied to.
#pragma once

#include <sys/types.h>

#include <functional>

namespace kelo {

// What becomes of a hole of from at [start, start + length) in to; false with errno set
// when that fails.
using HoleFill = std::function<bool(int to, off_t start, off_t length)>;

// Copies everything from's descriptor holds (from offset 0) to to's: the data ranges are
// read and written in pieces at the same offsets. The holes are left alone when fill is
// empty (to: a fresh, empty regular file, which then ends at from's size); otherwise
// fill puts zeros there (to: a device or a file that already holds data). False with
// errno set when a read, a write or a seek fails.
[[nodiscard]] bool CopySparse(int from, int to, const HoleFill &fill = {});

}  // namespace kelo
