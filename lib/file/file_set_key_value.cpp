/*
 * Sets a key in a key-value file through kelo::SetKeyValueInFile; the line is written with the
 * format "%s=%s\n" unless the caller supplies another.
 */
#include "internal/text/key_value_file.h"
#include "kelo/err.h"
#include "kelo/file.h"

int KLIBCFileSetKeyValue(const char *path, const char *key, const char *value, const char *format) {
    if (path == nullptr || key == nullptr || value == nullptr) {
        KLIBC_ERR_SET(ERR_BAD_PARAMETERS);
        return -1;
    }
    if (format == nullptr) format = "%s=%s\n";
    return kelo::SetKeyValueInFile(path, key, value, format, std::nullopt);
}
