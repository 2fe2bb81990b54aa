#include <string>

#include "internal/base/log.h"
#include "internal/base/text_copy.h"
#include "kelo/err.h"
#include "kelo/file.h"
#include "updater/admission/ui_strings.h"

namespace updt {

int GetUiString(const char *stringsPath, const char *key, char (&text)[kUiStringSize]) {
    text[0] = '\0';
    int ret = KLIBCFileGetKeyValue(stringsPath, key, text, sizeof text, 0);
    if (ret < 0 && KLIBCErrGet() == ERR_BUFFER_TOO_SMALL) {
        // A translation longer than the buffer is cut, never taken for a missing key:
        // a missing text can lose a stop.
        int needed = KLIBCFileGetKeyValue(stringsPath, key, nullptr, 0, 0);
        if (needed > 0) {
            std::string whole(static_cast<size_t>(needed), '\0');
            ret = KLIBCFileGetKeyValue(stringsPath, key, whole.data(), needed, 0);
            if (ret > 0) {
                kelo::CopyCut(text, whole.c_str());
                return 1;
            }
        }
    }
    if (ret <= 0) {
        KELO_ERR("Failed to find key " KLIBC_ERR_FMT, KLIBC_ERR_ARGS);
        text[0] = '\0';
        return ret < 0 ? -1 : 0;
    }
    return 1;
}

}  // namespace updt
