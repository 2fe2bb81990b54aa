// Copies into caller buffers of fixed size with one cut rule: at most size-1 bytes
// of the source are kept and the result is always terminated.
#pragma once

#include <cstddef>
#include <cstring>
#include <string_view>

namespace kelo {

// Returns the number of bytes kept.
inline size_t CopyCut(char *dst, size_t size, std::string_view src) {
    if (dst == nullptr || size == 0) return 0;
    size_t n = src.size() < size - 1 ? src.size() : size - 1;
    std::memcpy(dst, src.data(), n);
    dst[n] = '\0';
    return n;
}

template <size_t N>
size_t CopyCut(char (&dst)[N], std::string_view src) {
    return CopyCut(dst, N, src);
}

}  // namespace kelo
