// Syslog helpers. KELO_LOG puts "file:line " in front of the message, KELO_LOG_OP
// "operation(line): ". The format is checked against the arguments at compile time.
#pragma once

#include <syslog.h>

#include <functional>
#include <string>

namespace kelo {
void LogPrintf(int priority, const char *format, ...) __attribute__((format(printf, 2, 3)));

namespace test {
// Test-only: also hand every message to sink (an empty function removes it).
void SetLogSink(std::function<void(int priority, const std::string &text)> sink);
}  // namespace test
}  // namespace kelo

#define KELO_LOG(prio, fmt, ...) \
    ::kelo::LogPrintf((prio), "%s:%d " fmt, __FILE_NAME__, __LINE__ __VA_OPT__(, ) __VA_ARGS__)
#define KELO_LOG_OP(prio, fmt, ...) \
    ::kelo::LogPrintf((prio), "%s(%d): " fmt, __func__, __LINE__ __VA_OPT__(, ) __VA_ARGS__)
#define KELO_ERR(fmt, ...) KELO_LOG(LOG_ERR, fmt __VA_OPT__(, ) __VA_ARGS__)
#define KELO_DEBUG(fmt, ...) KELO_LOG(LOG_DEBUG, fmt __VA_OPT__(, ) __VA_ARGS__)
