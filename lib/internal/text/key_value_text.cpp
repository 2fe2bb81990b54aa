#include "internal/text/key_value_text.h"

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "internal/files/safe_open.h"
#include "kelo/err.h"
#include "kelo/file.h"

namespace kelo {

int ReadKeyValueFile(const char *path, std::string *out, struct stat *st, bool *missing) {
    CheckedFd r = OpenRegularForRead(path);
    *missing = r.why == FileRefusal::Missing;
    if (!r.ok()) {
        LogFileRefusal(path, r);
        return ERR_OPEN_FAILED;
    }
    *st = r.st;
    return ReadOpenedKeyValueFile(r, out);
}

int ReadOpenedKeyValueFile(const CheckedFd &opened, std::string *out) {
    if (static_cast<uint64_t>(opened.st.st_size) > kMaxKeyValueFileBytes ||
        !ReadBounded(opened.fd.get(), kMaxKeyValueFileBytes, out)) {
        return ERR_READ_FAILED;
    }
    return 0;
}

int KeyValueLookup(std::string_view text, const char *key, char *buffer, int size, int flags) {
    const bool lastMatch = (flags & KLIBC_KEY_VALUE_LAST_MATCH) != 0;
    // Lengths stay below kMaxKeyValueFileBytes, yet are kept in size_t until compared.
    size_t needed = 0;
    bool stop = false;
    std::string probe;
    std::string work;
    ForEachLine(text, [&](std::string_view line) {
        if (stop) return;
        probe.assign(line);
        if (KLIBCFileLineKeyMatch(probe.data(), key) == 0) return;
        work.assign(line);
        char *cursor = work.data();
        (void)KLIBCStrSep(&cursor, "=");
        char *value = KLIBCStrSep(&cursor, "\n");
        if (value == nullptr) {
            // "k=" or a bare "k": the key counts as not found.
            needed = 0;
            stop = !lastMatch;
            return;
        }
        int len = KLIBCStrTrimSpace(value, nullptr);
        needed = static_cast<size_t>(len) + 1;
        if (buffer != nullptr && needed <= static_cast<size_t>(size)) {
            std::memcpy(buffer, value, needed);
        }
        stop = !lastMatch;
    });
    if (buffer != nullptr && needed > static_cast<size_t>(size)) {
        KLIBC_ERR_SET(ERR_BUFFER_TOO_SMALL);
        return -1;
    }
    if (needed == 0) {
        KLIBC_ERR_SET(ERR_NOT_FOUND);
        return 0;
    }
    return static_cast<int>(needed);
}

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
// The line format is the caller's: "%s=%s\n" or "%s=\"%s\"\n", key first.
bool AppendKeyLine(std::string *out, const char *format, const char *key, const char *value) {
    int n = std::snprintf(nullptr, 0, format, key, value);
    if (n < 0) return false;
    size_t at = out->size();
    out->resize(at + static_cast<size_t>(n) + 1);
    std::snprintf(out->data() + at, static_cast<size_t>(n) + 1, format, key, value);
    out->resize(at + static_cast<size_t>(n));
    return true;
}
#pragma GCC diagnostic pop

bool KeyValueRewrite(std::string_view text, const char *key, const char *value, const char *format,
                     std::string *out) {
    bool matched = false;
    bool ok = true;
    std::string probe;
    ForEachLine(text, [&](std::string_view line) {
        probe.assign(line);
        if (KLIBCFileLineKeyMatch(probe.data(), key) == 0) {
            out->append(line);
            return;
        }
        if (matched) return;  // later duplicates are dropped
        matched = true;
        // The key is kept as it stood, blanks and quotes included; a line that is the
        // bare key loses only its line end (a carriage return before the key is part of
        // the key text, which the reader trims).
        size_t rawLen = line.find('=');
        if (rawLen == std::string_view::npos) {
            rawLen = line.size();
            while (rawLen > 0 && (line[rawLen - 1] == '\n' || line[rawLen - 1] == '\r')) --rawLen;
        }
        std::string rawKey(line.substr(0, rawLen));
        ok = AppendKeyLine(out, format, rawKey.c_str(), value) && ok;
    });
    if (!matched) {
        if (!text.empty() && text.back() != '\n') out->push_back('\n');
        ok = AppendKeyLine(out, format, key, value) && ok;
    }
    return ok;
}

}  // namespace kelo
