#include <cstring>

#include "internal/atomic_rewrite.h"
#include "internal/line_reader.h"
#include "kelo/err.h"
#include "kelo/file.h"

int KLIBCFileReplaceSubStr(const char *path, const char *from, const char *to) {
    if (path == nullptr || from == nullptr || to == nullptr || from[0] == '\0') {
        KLIBC_ERR_SET(ERR_BAD_PARAMETERS);
        return -1;
    }
    kelo::AtomicRewrite rewrite;
    if (int code = rewrite.Begin(path); code != 0) {
        KLIBC_ERR_SET(code);
        return -1;
    }
    const size_t fromLen = std::strlen(from);
    const size_t toLen = std::strlen(to);
    FILE *out = rewrite.Out();
    int count = 0;
    kelo::LineReader reader(rewrite.In());
    while (char *line = reader.Next()) {
        const char *rest = line;
        const char *end = line + reader.Length();
        // memmem, not strstr: a line may hold a NUL byte.
        while (const char *hit = static_cast<const char *>(
                   memmem(rest, static_cast<size_t>(end - rest), from, fromLen))) {
            size_t before = static_cast<size_t>(hit - rest);
            if (std::fwrite(rest, 1, before, out) != before ||
                std::fwrite(to, 1, toLen, out) != toLen) {
                KLIBC_ERR_SET(ERR_WRITE_FAILED);
                return -1;
            }
            ++count;
            rest = hit + fromLen;  // the inserted text is not scanned again
        }
        size_t tail = static_cast<size_t>(end - rest);
        if (std::fwrite(rest, 1, tail, out) != tail) {
            KLIBC_ERR_SET(ERR_WRITE_FAILED);
            return -1;
        }
    }
    if (reader.Failed()) {
        KLIBC_ERR_SET(ERR_READ_FAILED);
        return -1;
    }
    if (count == 0) {
        KLIBC_ERR_SET(ERR_NOT_FOUND);
        return 0;
    }
    if (int code = rewrite.Commit(); code != 0) {
        KLIBC_ERR_SET(code);
        return -1;
    }
    return count;
}
