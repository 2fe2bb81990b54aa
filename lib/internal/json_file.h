// Reading JSON files that other programs write: one whole JSON text, valid UTF-8,
// nested no deeper than json-c's default depth, and of a size a configuration file can
// have. Anything else is refused cleanly instead of being half parsed.
#pragma once

#include <json-c/json.h>

#include <cstddef>
#include <memory>
#include <string_view>

namespace kelo {

struct JsonPut {
    void operator()(json_object *o) const {
        if (o != nullptr) json_object_put(o);
    }
};
using JsonPtr = std::unique_ptr<json_object, JsonPut>;

// A configuration file larger than this is not read at all.
inline constexpr size_t kJsonFileMaxBytes = 4 * 1024 * 1024;

enum class JsonRead {
    Ok,
    Missing,     // no such file
    Unreadable,  // not a regular file, or open/read failed
    NotJson,     // too large, or not one whole valid JSON text
};

// Parses text as one JSON value followed by nothing but white space; null otherwise.
[[nodiscard]] JsonPtr ParseJsonText(std::string_view text);

// Reads and parses the file (following links, never blocking on a FIFO).
[[nodiscard]] JsonPtr ReadJsonFile(const char *path, JsonRead *why);

}  // namespace kelo
