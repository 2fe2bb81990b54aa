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

// Only NotJson says anything about the file itself: every other failure means it was not
// read whole, so it may well be valid.
enum class JsonRead {
    Ok,
    Missing,     // no such file
    Unreadable,  // not a regular file, or open/read failed
    NoMemory,    // too little memory to read or parse it now
    NotJson,     // read whole: no JSON value at its start
    TooLarge,    // more than kMaxJsonFileBytes
};

// The most a JSON file is read to. json-c itself reads files of any size, and a service
// file with long lists (volumes, shares, firewall sections) is valid at any length: 64 MiB
// is far beyond what a real one holds, yet a runaway or hostile file is not taken into
// the memory of a tool that runs as root during an upgrade. A larger file is not read,
// and so not judged; a parse that runs out of memory is NoMemory, never NotJson.
inline constexpr size_t kMaxJsonFileBytes = size_t{64} << 20;

// Parses the JSON value at the start of text (what follows it is ignored); null when
// there is none.
[[nodiscard]] JsonPtr ParseJsonText(std::string_view text);

// Reads and parses the file (following links, never blocking on a FIFO), of at most
// kMaxJsonFileBytes. Never throws.
[[nodiscard]] JsonPtr ReadJsonFile(const char *path, JsonRead *why);

// Sets the error status for a failed read (ERR_BAD_FORMAT only for NotJson) and logs why,
// naming the file.
void RecordJsonReadFailure(const char *path, JsonRead why);

}  // namespace kelo
