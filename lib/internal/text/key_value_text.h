// The key-value line rules on text already in memory, shared by the file reader, the
// writer and the fuzz targets. Files are read whole and bounded first, so no planted or
// damaged file can make a lookup hang, exhaust memory or overflow a length.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <string>
#include <string_view>

#include "internal/files/safe_open.h"

namespace kelo {

// Key-value files are small (version records, settings, message files); anything larger
// is refused rather than read.
inline constexpr size_t kMaxKeyValueFileBytes = 8u << 20;

// Reads the rest of a file opened with OpenRegularForRead: 0, or ERR_READ_FAILED for a
// read error or more than kMaxKeyValueFileBytes (refused from its size, unread).
[[nodiscard]] int ReadOpenedKeyValueFile(const CheckedFd &opened, std::string *out);

// Reads a key-value file whole with OpenRegularForRead. Returns 0, or the error code to
// record: ERR_OPEN_FAILED (missing, refused or unopenable; *missing tells the first)
// or ERR_READ_FAILED (a read error, or more than kMaxKeyValueFileBytes).
[[nodiscard]] int ReadKeyValueFile(const char *path, std::string *out, struct stat *st,
                                   bool *missing);

// The lookup of KLIBCFileGetKeyValue on the file's text: the value's length plus one,
// 0 when not found (ERR_NOT_FOUND), -1 when it does not fit the buffer
// (ERR_BUFFER_TOO_SMALL).
[[nodiscard]] int KeyValueLookup(std::string_view text, const char *key, char *buffer, int size,
                                 int flags);

// The rewrite of KLIBCFileSetKeyValue: text with the first line of key replaced by
// format(raw key, value), later ones dropped, or the line appended. False when the
// format gives no text.
[[nodiscard]] bool KeyValueRewrite(std::string_view text, const char *key, const char *value,
                                   const char *format, std::string *out);

// Appends format(key, value); false when the format gives no text.
[[nodiscard]] bool AppendKeyLine(std::string *out, const char *format, const char *key,
                                 const char *value);

// Calls fn(line) for every line of text, each with its newline when it has one.
template <typename Fn>
void ForEachLine(std::string_view text, Fn &&fn) {
    while (!text.empty()) {
        size_t nl = text.find('\n');
        size_t len = nl == std::string_view::npos ? text.size() : nl + 1;
        fn(text.substr(0, len));
        text.remove_prefix(len);
    }
}

}  // namespace kelo
