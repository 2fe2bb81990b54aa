/*
 * Reads and checks JSON text before json-c sees it. ParseJsonText refuses a NUL, any invalid UTF-8
 * and an oversized text, appends a space so that a trailing number completes, and then requires
 * that nothing but white space follows the parsed value. ReadJsonFile opens without blocking,
 * accepts only a regular file within kJsonFileMaxBytes, and reports why it failed through
 * JsonRead.
 */
#include "internal/json_file.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <string>

#include "internal/fd_io.h"
#include "internal/owners.h"

namespace kelo {
namespace {

struct TokenerFree {
    void operator()(json_tokener *t) const { json_tokener_free(t); }
};

// These four characters are exactly JSON's white space.
bool OnlySpace(std::string_view rest) {
    for (char c : rest) {
        if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return false;
    }
    return true;
}

// Strict UTF-8: no stray continuation bytes, no overlong forms, no surrogates, nothing
// above U+10FFFF. The tokener's own check lets overlong forms through.
bool ValidUtf8(std::string_view text) {
    const auto *p = reinterpret_cast<const unsigned char *>(text.data());
    const unsigned char *end = p + text.size();
    while (p < end) {
        unsigned char c = *p;
        if (c < 0x80) {
            ++p;
            continue;
        }
        int more;
        unsigned int cp;
        unsigned int min;
        // A lead byte of 0xC2 to 0xDF excludes C0 and C1, which could only start an overlong
        // two-byte form.
        if (c >= 0xC2 && c <= 0xDF) {
            more = 1, cp = c & 0x1F, min = 0x80;
        } else if (c >= 0xE0 && c <= 0xEF) {
            more = 2, cp = c & 0x0F, min = 0x800;
        } else if (c >= 0xF0 && c <= 0xF4) {
            more = 3, cp = c & 0x07, min = 0x10000;
        } else {
            return false;
        }
        // p still points at the lead byte, so the sequence needs more + 1 bytes in all before end.
        if (end - p <= more) return false;
        for (int i = 1; i <= more; ++i) {
            if ((p[i] & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (p[i] & 0x3F);
        }
        // Example: E0 80 80 decodes to 0, which is below min 0x800 and so refused as overlong; F4
        // 90 80 80 decodes to 0x110000 and is refused as too large.
        if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        p += more + 1;
    }
    return true;
}

}  // namespace

JsonPtr ParseJsonText(std::string_view text) {
    // The tokener takes a raw NUL for the end of input and would accept a prefix.
    if (text.find('\0') != std::string_view::npos || !ValidUtf8(text)) return nullptr;
    // The length goes to json-c as an int after one space is appended, so it must stay below
    // INT32_MAX.
    if (text.size() >= static_cast<size_t>(INT32_MAX)) return nullptr;
    // A number at the very end is only complete once something follows it.
    std::string input(text);
    input.push_back(' ');
    std::unique_ptr<json_tokener, TokenerFree> tok(json_tokener_new_ex(JSON_TOKENER_DEFAULT_DEPTH));
    if (!tok) return nullptr;
    JsonPtr value(json_tokener_parse_ex(tok.get(), input.data(), static_cast<int>(input.size())));
    if (!value || json_tokener_get_error(tok.get()) != json_tokener_success) return nullptr;
    // The parse end is an offset into input, so "1 2" stops after the 1 and is refused because "2
    // " remains.
    if (!OnlySpace(std::string_view(input).substr(json_tokener_get_parse_end(tok.get())))) {
        return nullptr;
    }
    return value;
}

JsonPtr ReadJsonFile(const char *path, JsonRead *why) {
    JsonRead ignored;
    if (why == nullptr) why = &ignored;
    // O_NONBLOCK keeps the open from waiting on a FIFO; the fstat check that follows then refuses
    // anything that is not a regular file.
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
    std::string text;
    // A file that is too large counts as NotJson rather than Unreadable and is refused before any
    // of it is read.
    if (static_cast<size_t>(st.st_size) > kJsonFileMaxBytes) {
        *why = JsonRead::NotJson;
        return nullptr;
    }
    if (!ReadAll(fd.get(), &text, kJsonFileMaxBytes)) {
        *why = JsonRead::Unreadable;
        return nullptr;
    }
    JsonPtr value = ParseJsonText(text);
    *why = value ? JsonRead::Ok : JsonRead::NotJson;
    return value;
}

}  // namespace kelo
