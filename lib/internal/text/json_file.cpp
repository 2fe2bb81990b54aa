#include "internal/text/json_file.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <new>
#include <string>

#include "internal/base/fd_io.h"
#include "internal/base/log.h"
#include "internal/base/owners.h"
#include "kelo/err.h"

namespace kelo {
namespace {

struct TokenerFree {
    void operator()(json_tokener *t) const { json_tokener_free(t); }
};

// The value, or null; *noMemory tells a parse that ran out of memory from text that
// holds no value.
JsonPtr Parse(std::string_view text, bool *noMemory) {
    *noMemory = false;
    // What json-c's own file reader takes is taken: any bytes inside strings, and
    // whatever follows the first value. Only the nesting depth is bounded, because a
    // deeper value would exhaust the stack wherever it is walked.
    if (text.size() >= static_cast<size_t>(INT32_MAX)) return nullptr;
    // json-c reports a failed allocation only through malloc's errno.
    errno = 0;
    std::unique_ptr<json_tokener, TokenerFree> tok(json_tokener_new_ex(JSON_TOKENER_DEFAULT_DEPTH));
    if (!tok) {
        *noMemory = true;
        return nullptr;
    }
    JsonPtr value(json_tokener_parse_ex(tok.get(), text.data(), static_cast<int>(text.size())));
    // A number at the very end is only complete once something follows it. Fed as a
    // second piece, so that a large file is not copied once more just for that.
    if (!value && json_tokener_get_error(tok.get()) == json_tokener_continue)
        value.reset(json_tokener_parse_ex(tok.get(), " ", 1));
    if (!value || json_tokener_get_error(tok.get()) != json_tokener_success) {
        *noMemory = errno == ENOMEM;
        return nullptr;
    }
    return value;
}

}  // namespace

JsonPtr ParseJsonText(std::string_view text) {
    bool noMemory = false;
    return Parse(text, &noMemory);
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
    try {
        std::string text;
        text.reserve(static_cast<size_t>(st.st_size));
        errno = 0;
        if (!ReadAll(fd.get(), &text, kMaxJsonFileBytes)) {
            // No errno: the file grew past the bound while it was read.
            *why = errno == 0 ? JsonRead::TooLarge : JsonRead::Unreadable;
            return nullptr;
        }
        bool noMemory = false;
        JsonPtr value = Parse(text, &noMemory);
        *why = value ? JsonRead::Ok : noMemory ? JsonRead::NoMemory : JsonRead::NotJson;
        return value;
    } catch (const std::bad_alloc &) {
        *why = JsonRead::NoMemory;
        return nullptr;
    }
}

void RecordJsonReadFailure(const char *path, JsonRead why) {
    switch (why) {
        case JsonRead::Ok:
            return;
        case JsonRead::Missing:
            KLIBC_ERR_SET(ERR_FILE_NOT_EXIST);
            return;
        case JsonRead::Unreadable:
            KELO_ERR("[%s] cannot be read", path);
            KLIBC_ERR_SET(ERR_SYSCALL_FAILED);
            return;
        case JsonRead::NoMemory:
            KELO_ERR("not enough memory to read [%s]", path);
            KLIBC_ERR_SET(ERR_OUT_OF_MEMORY);
            return;
        case JsonRead::TooLarge:
            KELO_ERR("[%s] is larger than %zu bytes", path, kMaxJsonFileBytes);
            KLIBC_ERR_SET(ERR_READ_FAILED);
            return;
        case JsonRead::NotJson:
            KELO_ERR("[%s] is not a json format file.", path);
            KLIBC_ERR_SET(ERR_BAD_FORMAT);
            return;
    }
}

}  // namespace kelo
