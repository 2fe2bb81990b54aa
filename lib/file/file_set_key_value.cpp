#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "internal/atomic_rewrite.h"
#include "internal/line_reader.h"
#include "kelo/err.h"
#include "kelo/file.h"

namespace {

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
// The line format is the caller's: "%s=%s\n" or "%s=\"%s\"\n", key first.
bool WriteKeyLine(FILE *out, const char *format, const char *key, const char *value) {
    return std::fprintf(out, format, key, value) >= 0;
}
#pragma GCC diagnostic pop

// A missing file is created holding the one line.
int CreateWithLine(const char *path, const char *format, const char *key, const char *value) {
    // The message files live in /tmp: never follow a link planted there.
    int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) {
        KLIBC_ERR_SET(ERR_OPEN_FAILED);
        return -1;
    }
    FILE *out = ::fdopen(fd, "w");
    if (out == nullptr) {
        ::close(fd);
        KLIBC_ERR_SET(ERR_OPEN_FAILED);
        return -1;
    }
    bool ok =
        WriteKeyLine(out, format, key, value) && std::fflush(out) == 0 && ::fsync(fileno(out)) == 0;
    if (std::fclose(out) != 0) ok = false;
    if (!ok) {
        KLIBC_ERR_SET(ERR_WRITE_FAILED);
        return -1;
    }
    return 1;
}

}  // namespace

int KLIBCFileSetKeyValue(const char *path, const char *key, const char *value, const char *format) {
    if (path == nullptr || key == nullptr || value == nullptr) {
        KLIBC_ERR_SET(ERR_BAD_PARAMETERS);
        return -1;
    }
    if (format == nullptr) format = "%s=%s\n";

    kelo::AtomicRewrite rewrite;
    if (int code = rewrite.Begin(path); code != 0) {
        // Only a file that is really missing is created; one that exists but cannot be
        // read must not be truncated.
        if (code == ERR_OPEN_FAILED && rewrite.In() == nullptr && errno == ENOENT) {
            return CreateWithLine(path, format, key, value);
        }
        KLIBC_ERR_SET(code);
        return -1;
    }

    bool matched = false;
    bool endsWithNewline = true;
    kelo::LineReader reader(rewrite.In());
    std::string probe;
    while (char *line = reader.Next()) {
        size_t len = reader.Length();
        endsWithNewline = len > 0 && line[len - 1] == '\n';
        probe.assign(line, len);
        if (KLIBCFileLineKeyMatch(probe.data(), key) == 0) {
            if (std::fwrite(line, 1, len, rewrite.Out()) != len) {
                KLIBC_ERR_SET(ERR_WRITE_FAILED);
                return -1;
            }
            continue;
        }
        if (matched) continue;  // later duplicates are dropped
        matched = true;
        // The key is kept as it stood, blanks and quotes included; a line that is the
        // bare key loses only its line end.
        size_t rawLen = std::strcspn(line, "=");
        if (rawLen == len) rawLen = std::strcspn(line, "\r\n");
        std::string rawKey(line, rawLen);
        if (!WriteKeyLine(rewrite.Out(), format, rawKey.c_str(), value)) {
            KLIBC_ERR_SET(ERR_WRITE_FAILED);
            return -1;
        }
    }
    if (reader.Failed()) {
        KLIBC_ERR_SET(ERR_WRITE_FAILED);
        return -1;
    }
    if (!matched) {
        if ((!endsWithNewline && std::fputc('\n', rewrite.Out()) == EOF) ||
            !WriteKeyLine(rewrite.Out(), format, key, value)) {
            KLIBC_ERR_SET(ERR_WRITE_FAILED);
            return -1;
        }
    }
    if (int code = rewrite.Commit(); code != 0) {
        KLIBC_ERR_SET(code);
        return -1;
    }
    return 1;
}
