/*
 * Sends each message to syslog and, when a test sink is set, also hands the formatted text to it,
 * leaving the caller's errno unchanged.
 */
#include "internal/base/log.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <vector>

namespace kelo {
namespace {
std::function<void(int, const std::string &)> g_sink;
}

void LogPrintf(int priority, const char *format, ...) {
    int savedErrno = errno;  // "%m" in a format must still see the caller's errno
    va_list args;
    va_start(args, format);
    if (g_sink) {
        va_list copy;
        // Each pass uses a copy so args stays intact for vsyslog.
        va_copy(copy, args);
        errno = savedErrno;
        char small[512];
        // The return value is the full length: a 600-byte message is formatted again into 601
        // bytes.
        int n = std::vsnprintf(small, sizeof small, format, copy);
        va_end(copy);
        std::string text;
        if (n >= static_cast<int>(sizeof small)) {
            std::vector<char> big(static_cast<size_t>(n) + 1);
            va_list again;
            va_copy(again, args);
            errno = savedErrno;
            std::vsnprintf(big.data(), big.size(), format, again);
            va_end(again);
            text.assign(big.data(), static_cast<size_t>(n));
        } else if (n > 0) {
            text.assign(small, static_cast<size_t>(n));
        }
        g_sink(priority, text);
    }
    errno = savedErrno;
    vsyslog(priority, format, args);
    va_end(args);
    errno = savedErrno;
}

namespace test {
void SetLogSink(std::function<void(int, const std::string &)> sink) {
    g_sink = std::move(sink);
}
}  // namespace test

}  // namespace kelo
