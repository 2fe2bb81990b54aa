// Copying a file's bytes with its holes kept, through a small buffer: a large file that
// is mostly holes costs what it holds, in memory and on the disk it is copied to.
#pragma once

#include <sys/types.h>

#include <cstdint>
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

// Copies length bytes from inAt in `in` to outAt in `out`: in the kernel where it can,
// through a small buffer between file systems it cannot copy between. False with errno
// set (EIO when `in` ends early).
[[nodiscard]] bool CopyBytes(int in, uint64_t inAt, int out, uint64_t outAt, uint64_t length);

}  // namespace kelo
