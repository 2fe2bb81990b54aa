/*
 * Passes the format and its arguments straight to vsyslog.
 */
#include "internal/log.h"

#include <cstdarg>

namespace kelo {

void LogPrintf(int priority, const char *format, ...) {
    va_list args;
    va_start(args, format);
    vsyslog(priority, format, args);
    va_end(args);
}

}  // namespace kelo
