// UTF-8/UTF-16 helpers shared by the Unicode operations. Each records its own failure
// in the error status.
#pragma once

#include <unicode/utypes.h>

#include <string>

#include "internal/base/owners.h"

namespace kelo {

// Converts NUL-terminated UTF-8 into a new buffer of 2 * length + 1 units.
// Returns the number of units, or -1.
[[nodiscard]] int Utf8ToUtf16(const char *source, UniqueMalloc<UChar> &out);

// Converts UTF-8 to UTF-16 and upper-cases it (root locale, full case mapping) into a
// new terminated buffer. Returns the number of units, or -1.
[[nodiscard]] int Utf8ToUpperUtf16(const char *source, UniqueMalloc<UChar> &out);

// The upper-cased UTF-8 text of source (root locale, full case mapping): its length
// in bytes, or -1.
[[nodiscard]] int Utf8Upper(const char *source, std::string &out);

}  // namespace kelo
