#include "internal/text/json_file.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <string>

#include "internal/base/fd_io.h"
#include "internal/base/owners.h"

namespace kelo {
namespace {

struct TokenerFree {
    void operator()(json_tokener *t) const { json_tokener_free(t); }
};

}  // namespace

JsonPtr ParseJsonText(std::string_view text) {
    // What json-c's own file reader takes is taken: any bytes inside strings, and
    // whatever follows the first value. Only the nesting depth is bounded, because a
    // deeper value would exhaust the stack wherever it is walked.
    if (text.size() >= static_cast<size_t>(INT32_MAX)) return nullptr;
    // A number at the very end is only complete once something follows it.
    std::string input(text);
    input.push_back(' ');
    std::unique_ptr<json_tokener, TokenerFree> tok(json_tokener_new_ex(JSON_TOKENER_DEFAULT_DEPTH));
    if (!tok) return nullptr;
    JsonPtr value(json_tokener_parse_ex(tok.get(), input.data(), static_cast<int>(input.size())));
    if (!value || json_tokener_get_error(tok.get()) != json_tokener_success) return nullptr;
    return value;
}

JsonPtr ReadJsonFile(const char *path, JsonRead *why) {
    JsonRead ignored;
    if (why == nullptr) why = &ignored;
    UniqueFd fd(::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!fd.valid()) {
        *why = errno == ENOENT ? JsonRead::Missing : JsonRead::Unreadable;
        return nullptr;
    }
    struct stat st;
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        *why = JsonRead::Unreadable;
        return nullptr;
    }
    if (static_cast<uint64_t>(st.st_size) > kMaxJsonFileBytes) {
        *why = JsonRead::TooLarge;
        return nullptr;
    }
    std::string text;
    errno = 0;
    if (!ReadAll(fd.get(), &text, kMaxJsonFileBytes)) {
        // No errno: the file grew past the bound while it was read.
        *why = errno == 0 ? JsonRead::TooLarge : JsonRead::Unreadable;
        return nullptr;
    }
    JsonPtr value = ParseJsonText(text);
    *why = value ? JsonRead::Ok : JsonRead::NotJson;
    return value;
}

}  // namespace kelo
