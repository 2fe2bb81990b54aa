// The chunked pass over a file that copying to flash and verifying flash share.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

// Called with each chunk read from the source and the offset of its first byte; returns
// 0 to go on, -1 to stop (it has logged why).
using UPDTChunkSink = std::function<int(int64_t offset, const char *data, size_t length)>;

// Reads the source in chunks of bufSize, hands each to sink and advances the copy
// progress. Fails when the source cannot be read, when sink fails, or when the source
// did not hold exactly the expected length: a short image must never pass as written.
// who names the operation in the log lines.
[[nodiscard]] int UPDTForEachChunk(const char *who, const char *source, int sourceFd,
                                   int64_t expected, size_t bufSize, const UPDTChunkSink &sink);

// "file:line(operation) " in front of the flash copy's log lines.
#define UPDT_FLASH_ERR(who, fmt, ...)                                     \
    ::kelo::LogPrintf(LOG_ERR, "%s:%d(%s) " fmt, __FILE_NAME__, __LINE__, \
                      (who)__VA_OPT__(, ) __VA_ARGS__)
