/*
 * Joins a list's items with a separator into a caller's buffer.
 */
#include <cstdint>
#include <cstring>

#include "internal/base/log.h"
#include "kelo/err.h"
#include "kelo/list.h"

int KLIBCSzListDump2Str(const KLIBSZLIST *pList, const char *separator, char *buffer, int size) {
    if (pList == nullptr || separator == nullptr || buffer == nullptr || size <= 0) {
        KLIBC_ERR_SET(ERR_BAD_PARAMETERS);
        KELO_ERR("Parameter error");
        return -1;
    }
    // Zeroing the buffer terminates the text, because the joined text always stays below size
    // bytes.
    std::memset(buffer, 0, static_cast<size_t>(size));
    const size_t sepLen = std::strlen(separator);
    int64_t total = 0;
    char *end = buffer;
    for (int i = 0; i < pList->nItem; ++i) {
        const char *item = pList->pszItem[i];
        size_t itemLen = std::strlen(item);
        total += static_cast<int64_t>(itemLen) + (i > 0 ? static_cast<int64_t>(sepLen) : 0);
        // Using >= keeps one byte for the terminator. For example, "ab" and "c" joined with ", "
        // into 6 bytes gives "ab, c" and returns 5.
        if (total >= size) {
            // The buffer keeps what was joined so far.
            KLIBC_ERR_SET(ERR_DUMP_OVERFLOW);
            return -1;
        }
        if (i > 0) {
            std::memcpy(end, separator, sepLen);
            end += sepLen;
        }
        std::memcpy(end, item, itemLen);
        end += itemLen;
    }
    return static_cast<int>(total);
}
