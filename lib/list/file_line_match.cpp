/*
 * Decides whether a line holds a pattern: by default anywhere in the line, or as a prefix or
 * suffix, optionally ignoring case.
 */
#include <cstring>
#include <string>

#include "internal/base/no_throw.h"
#include "internal/text/unicode_text.h"
#include "kelo/err.h"
#include "kelo/list.h"

namespace {

int LineMatch(const char *text, const char *pattern, int flags) {
    std::string line;
    std::string want;
    if ((flags & KLIBC_MATCH_CASE_INSENSITIVE) != 0) {
        // If either text cannot be upper-cased, the result is no match.
        if (kelo::Utf8Upper(text, line) < 0 || kelo::Utf8Upper(pattern, want) < 0) return 0;
    } else {
        line = text;
        want = pattern;
    }

    // Prefix is checked before suffix, so if both flags are set only the prefix test runs.
    if ((flags & KLIBC_MATCH_PREFIX) != 0) return line.compare(0, want.size(), want) == 0 ? 1 : 0;
    if ((flags & KLIBC_MATCH_SUFFIX) != 0) {
        // A suffix is compared before the first newline, so "abc\n" with "bc" matches: end 3,
        // compare at 1.
        size_t end = line.find('\n');
        if (end == std::string::npos) end = line.size();
        return end >= want.size() && line.compare(end - want.size(), want.size(), want) == 0 ? 1
                                                                                             : 0;
    }
    return line.find(want) != std::string::npos ? 1 : 0;
}

}  // namespace

int KLIBCFileLineMatch(const char *text, const char *pattern, int flags) {
    if (text == nullptr || pattern == nullptr || flags < 0) {
        KLIBC_ERR_SET(ERR_BAD_PARAMETERS);
        return 0;
    }
    // Lines starting with ';' or '#' never match.
    if (text[0] == ';' || text[0] == '#') return 0;
    return KELO_NO_THROW(0, [&] { return LineMatch(text, pattern, flags); });
}
