/*
 * Reads a whole key-value file into memory and looks one key up in it, leaving the value in the
 * caller's buffer; bad arguments or a failed read record an error code and return -1.
 */
#include <sys/stat.h>

#include <string>

#include "internal/base/no_throw.h"
#include "internal/text/key_value_text.h"
#include "kelo/err.h"
#include "kelo/file.h"

int KLIBCFileGetKeyValue(const char *path, const char *key, char *buffer, int size, int flags) {
    // A null buffer is accepted only together with a size of 0.
    if (flags < 0 || path == nullptr || key == nullptr || (buffer == nullptr && size != 0) ||
        size < 0) {
        KLIBC_ERR_SET(ERR_BAD_PARAMETERS);
        return -1;
    }
    return KELO_NO_THROW(-1, [&] {
        std::string text;
        struct stat st;
        bool missing = false;
        if (int code = kelo::ReadKeyValueFile(path, &text, &st, &missing); code != 0) {
            KLIBC_ERR_SET(code);
            return -1;
        }
        return kelo::KeyValueLookup(text, key, buffer, size, flags);
    });
}
