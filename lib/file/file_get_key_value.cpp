#include <sys/stat.h>

#include <cstring>
#include <string>

#include "internal/line_reader.h"
#include "internal/owners.h"
#include "kelo/err.h"
#include "kelo/file.h"

int KLIBCFileGetKeyValue(const char *path, const char *key, char *buffer, int size, int flags) {
    if (flags < 0 || path == nullptr || key == nullptr || (buffer == nullptr && size != 0) ||
        size < 0) {
        KLIBC_ERR_SET(ERR_BAD_PARAMETERS);
        return -1;
    }
    kelo::UniqueFile file(std::fopen(path, "re"));
    struct stat st;
    if (!file || ::fstat(fileno(file.get()), &st) != 0 || S_ISDIR(st.st_mode)) {
        KLIBC_ERR_SET(ERR_OPEN_FAILED);
        return -1;
    }
    const bool lastMatch = (flags & KLIBC_KEY_VALUE_LAST_MATCH) != 0;
    int needed = 0;
    kelo::LineReader reader(file.get());
    std::string probe;
    while (char *line = reader.Next()) {
        probe.assign(line, reader.Length());
        if (KLIBCFileLineKeyMatch(probe.data(), key) == 0) continue;

        char *cursor = line;
        (void)KLIBCStrSep(&cursor, "=");
        char *value = KLIBCStrSep(&cursor, "\n");
        if (value == nullptr) {
            // "k=" or a bare "k": the key counts as not found.
            needed = 0;
            if (!lastMatch) break;
            continue;
        }
        int len = KLIBCStrTrimSpace(value, nullptr);
        needed = len + 1;
        if (buffer != nullptr && needed <= size) std::memcpy(buffer, value, needed);
        if (!lastMatch) break;
    }
    if (reader.Failed()) {
        KLIBC_ERR_SET(ERR_READ_FAILED);
        return -1;
    }
    if (buffer != nullptr && needed > size) {
        KLIBC_ERR_SET(ERR_BUFFER_TOO_SMALL);
        return -1;
    }
    if (needed == 0) {
        KLIBC_ERR_SET(ERR_NOT_FOUND);
        return 0;
    }
    return needed;
}
