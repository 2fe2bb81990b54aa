// Reading JSON files that other programs write, as json-c's own file reader takes them
// (the first value in the file, whatever bytes its strings hold), but nested no deeper
// than json-c's default depth. Anything else is refused cleanly.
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

enum class JsonRead {
    Ok,
    Missing,     // no such file
    Unreadable,  // not a regular file, or open/read failed
    NotJson,     // no JSON value at its start
    TooLarge,    // more than kMaxJsonFileBytes
};

// The most a JSON file is read to: a service description is a few KiB, and one that is
// bigger by orders of magnitude is not read and copied whole into memory (twice, with its
// parse) by a tool that runs as root during an upgrade.
inline constexpr size_t kMaxJsonFileBytes = 1 << 20;

// Parses the JSON value at the start of text (what follows it is ignored); null when
// there is none.
[[nodiscard]] JsonPtr ParseJsonText(std::string_view text);

// Reads and parses the file (following links, never blocking on a FIFO), of at most
// kMaxJsonFileBytes.
[[nodiscard]] JsonPtr ReadJsonFile(const char *path, JsonRead *why);

}  // namespace kelo
