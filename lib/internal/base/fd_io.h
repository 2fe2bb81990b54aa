// Whole reads and writes on a descriptor, retried when a signal interrupts them.
#pragma once

#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace kelo {

// Writes every byte; false when the descriptor refuses one.
[[nodiscard]] inline bool WriteAll(int fd, const void *data, size_t len) {
    const char *p = static_cast<const char *>(data);
    while (len > 0) {
        ssize_t n = ::write(fd, p, len);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        len -= static_cast<size_t>(n);
    }
    return true;
}

[[nodiscard]] inline bool WriteAll(int fd, std::string_view text) {
    return WriteAll(fd, text.data(), text.size());
}

// Appends everything up to the end of input to *out; false on a read error or when the
// input holds more than maxBytes (what was read before stays in *out; nothing beyond
// maxBytes is kept).
[[nodiscard]] inline bool ReadAll(int fd, std::string *out, size_t maxBytes = SIZE_MAX) {
    char buf[16384];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) return true;
        if (static_cast<size_t>(n) > maxBytes - out->size()) return false;
        out->append(buf, static_cast<size_t>(n));
    }
}

// Writes every byte at offset; false with errno set when the descriptor refuses one (EIO
// when it takes none).
[[nodiscard]] inline bool PwriteAll(int fd, const void *data, size_t len, off_t offset) {
    const char *p = static_cast<const char *>(data);
    while (len > 0) {
        ssize_t n = ::pwrite(fd, p, len, offset);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (n == 0) errno = EIO;
            return false;
        }
        p += n;
        offset += n;
        len -= static_cast<size_t>(n);
    }
    return true;
}

// Reads len bytes at offset, or fewer where the file ends; *got says how many. False with
// errno set on a read error.
[[nodiscard]] inline bool PreadUpTo(int fd, void *buf, size_t len, off_t offset, size_t *got) {
    char *p = static_cast<char *>(buf);
    *got = 0;
    while (*got < len) {
        ssize_t n = ::pread(fd, p + *got, len - *got, offset + static_cast<off_t>(*got));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) break;
        *got += static_cast<size_t>(n);
    }
    return true;
}

}  // namespace kelo
