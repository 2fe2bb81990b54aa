// Shared pieces of the two version record readers.
#pragma once

#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "internal/base/log.h"
#include "kelo/file.h"

namespace updt {

// Forms "<dir>/<name>" in a fixed buffer. False when it does not fit: a cut path
// would name another file, so the caller treats it as unreadable (the buffer keeps the
// cut text for the log line).
template <size_t N>
[[nodiscard]] bool JoinPath(char (&path)[N], const char *dir, const char *name) {
    int n = std::snprintf(path, N, "%s/%s", dir, name);
    return n >= 0 && static_cast<size_t>(n) < N;
}

// A package's version file must be a non-empty regular file its owner may read.
[[nodiscard]] inline bool IsReadableVersionFile(const char *path) {
    struct stat st;
    return ::stat(path, &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & S_IRUSR) != 0 &&
           st.st_size > 0;
}

// One key to read into a buffer sized for its longest accepted value.
struct KeyRead {
    const char *key;
    char *buffer;
    int size;
    const char *what;  // names the key in the failure log line
};

// Reads the keys in order and stops at the first that is absent or unreadable (a
// value longer than its buffer is unreadable). Returns that key's index, or -1.
[[nodiscard]] inline int ReadRequiredKeys(const char *path, const KeyRead *reads, int count) {
    for (int i = 0; i < count; ++i) {
        if (KLIBCFileGetKeyValue(path, reads[i].key, reads[i].buffer, reads[i].size, 0) <= 0) {
            return i;
        }
    }
    return -1;
}

// Base-10 text as the C library reads it (leading blanks and sign, stops at the first
// non-digit, no digits give 0), held to the 32-bit range instead of wrapping.
[[nodiscard]] inline int32_t Decimal32(const char *text) {
    long long v = std::strtoll(text, nullptr, 10);
    if (v > INT32_MAX) return INT32_MAX;
    if (v < INT32_MIN) return INT32_MIN;
    return static_cast<int32_t>(v);
}

[[nodiscard]] inline int64_t Decimal64(const char *text) {
    return std::strtoll(text, nullptr, 10);
}

// 5.2 gives 502; the remainder keeps the sign of the minor version.
[[nodiscard]] inline int32_t VersionNumber(int32_t major, int32_t minor) {
    return major * 100 + minor % 100;
}

// A record is usable only with a build number and a major version of at least 1.
[[nodiscard]] inline bool VersionIsValid(int32_t buildNumber, int32_t versionNumber) {
    return buildNumber != 0 && versionNumber > 99;
}

}  // namespace updt
