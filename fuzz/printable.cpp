// Package file names made printable: whatever the bytes, the result holds no control
// character (C0, DEL, C1) and is well-formed UTF-8, so it cannot drive a terminal.
#include "sim/package/printable.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace {

// True when text is well-formed UTF-8 without control characters.
bool Inert(const std::string &text) {
    for (size_t i = 0; i < text.size();) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x20 || c == 0x7F) return false;
        if (c < 0x80) {
            ++i;
            continue;
        }
        size_t n = c >= 0xF0 && c <= 0xF4 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 && c <= 0xDF ? 2 : 0;
        if (n == 0 || i + n > text.size()) return false;
        for (size_t k = 1; k < n; ++k) {
            if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) return false;
        }
        if (n == 2 && c == 0xC2 && static_cast<unsigned char>(text[i + 1]) <= 0x9F) return false;
        i += n;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::string out = sim::Printable(std::string_view(reinterpret_cast<const char *>(data), size));
    if (!Inert(out)) __builtin_trap();
    return 0;
}
