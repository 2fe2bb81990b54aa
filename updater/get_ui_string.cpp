/*
 * Looks up key in the strings file into text; a lookup returning zero or less logs and leaves text
 * empty.
 */
#include "internal/log.h"
#include "kelo/err.h"
#include "kelo/file.h"
#include "updater/ui_strings.h"

namespace updt {

void GetUiString(const char *stringsPath, const char *key, char (&text)[kUiStringSize]) {
    if (KLIBCFileGetKeyValue(stringsPath, key, text, sizeof text, 0) <= 0) {
        KELO_ERR("Failed to find key " KLIBC_ERR_FMT, KLIBC_ERR_ARGS);
        text[0] = '\0';
    }
}

}  // namespace updt
