// Size arithmetic on the package's declared sizes. They come from a file and may be
// absurd; a sum that would overflow holds at the limit, so it reads as "too much".
#pragma once

#include <cstdint>
#include <limits>

namespace updt {

[[nodiscard]] inline int64_t SatAdd(int64_t a, int64_t b) {
    int64_t r;
    if (!__builtin_add_overflow(a, b, &r)) return r;
    return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
}

}  // namespace updt
