/*
 * Looks szKey up among the top-level keys of the service's merged config and copies its string
 * into szBuf with CopyCut. Returns 1 when found and 0 when absent. Bad input, an unreadable config
 * or a non-string value gives -1.
 */
#include "internal/base/text_copy.h"
#include "internal/text/json_file.h"
#include "kelo/err.h"
#include "kelo/service.h"

int KELOServiceCfgStringValueGet(const char *szService, const char *szKey, char *szBuf, int cbBuf) {
    if (szService == nullptr || szKey == nullptr || szBuf == nullptr || cbBuf <= 0) {
        KLIBC_ERR_SET(ERR_BAD_PARAMETERS);
        return -1;
    }
    kelo::JsonPtr root(KELOServiceCfgRootObjectGet(szService));
    if (!root) return -1;
    json_object *value = nullptr;
    if (!json_object_object_get_ex(root.get(), szKey, &value)) return 0;
    if (!json_object_is_type(value, json_type_string)) {
        KLIBC_ERR_SET(ERR_BAD_FORMAT);
        return -1;
    }
    (void)kelo::CopyCut(szBuf, static_cast<size_t>(cbBuf), json_object_get_string(value));
    return 1;
}
