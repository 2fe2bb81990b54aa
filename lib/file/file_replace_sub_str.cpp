/*
 * Replaces every occurrence of a substring in a file and writes the result back through
 * kelo::AtomicRewrite, which supplies the old contents after Begin and takes the new ones at
 * Commit. The helper builds the new text line by line and counts the replacements. When the count
 * is 0, Commit is never called, and 0 is returned with ERR_NOT_FOUND recorded.
 */
#include <cstring>
#include <string>

#include "internal/base/no_throw.h"
#include "internal/text/atomic_rewrite.h"
#include "internal/text/key_value_text.h"
#include "kelo/err.h"
#include "kelo/file.h"

namespace {

int ReplaceSubStr(const char *path, const char *from, const char *to) {
    kelo::AtomicRewrite rewrite;
    if (int code = rewrite.Begin(path); code != 0) {
        KLIBC_ERR_SET(code);
        return -1;
    }
    const std::string_view want(from);
    std::string out;
    int count = 0;
    kelo::ForEachLine(rewrite.Old(), [&](std::string_view line) {
        // Occurrences are sought line by line, and the inserted text is not scanned again.
        for (size_t hit; (hit = line.find(want)) != std::string_view::npos;) {
            out.append(line.substr(0, hit));
            out.append(to);
            ++count;
            // For want "ab" and the line "xabyab", the loop appends "x", to, "y", to and then an
            // empty rest, giving a count of 2.
            line.remove_prefix(hit + want.size());
        }
        out.append(line);
    });
    if (count == 0) {
        KLIBC_ERR_SET(ERR_NOT_FOUND);
        return 0;
    }
    if (int code = rewrite.Commit(out); code != 0) {
        KLIBC_ERR_SET(code);
        return -1;
    }
    return count;
}

}  // namespace

int KLIBCFileReplaceSubStr(const char *path, const char *from, const char *to) {
    // An empty from is refused because find would match it at position 0 and the loop would never
    // end.
    if (path == nullptr || from == nullptr || to == nullptr || from[0] == '\0') {
        KLIBC_ERR_SET(ERR_BAD_PARAMETERS);
        return -1;
    }
    return KELO_NO_THROW(-1, [&] { return ReplaceSubStr(path, from, to); });
}
