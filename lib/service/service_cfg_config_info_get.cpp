#include "internal/text/json_file.h"
#include "internal/text/service_store.h"
#include "kelo/err.h"
#include "kelo/service.h"

int KELOServiceCfgConfigInfoGet(const char *szService, int settingId, PKLIBSZLIST *ppList) {
    const kelo::ServiceSetting *setting = kelo::FindServiceSetting(settingId);
    if (szService == nullptr || ppList == nullptr || *ppList == nullptr || setting == nullptr) {
        KLIBC_ERR_SET(ERR_BAD_PARAMETERS);
        return -1;
    }
    kelo::JsonPtr root(KELOServiceCfgRootObjectGet(szService));
    if (!root) return -1;
    if (!json_object_is_type(root.get(), json_type_object)) {
        KLIBC_ERR_SET(ERR_BAD_FORMAT);
        return -1;
    }
    json_object *parent = nullptr;
    if (!kelo::ServiceEnclosing(root.get(), setting->in, &parent)) return 0;
    if (!json_object_is_type(parent, json_type_object)) {
        KLIBC_ERR_SET(ERR_BAD_FORMAT);
        return -1;
    }
    json_object *array = nullptr;
    if (!json_object_object_get_ex(parent, setting->key, &array) ||
        !json_object_is_type(array, json_type_array)) {
        return 0;
    }
    // Only what the caller's list held before is left out: the setting's own repeats stay,
    // so that a caller that removes one entry and writes the list back changes nothing else.
    const int held = (*ppList)->nItem;
    for (size_t i = 0, n = json_object_array_length(array); i < n; ++i) {
        json_object *item = json_object_array_get_idx(array, i);
        if (!json_object_is_type(item, json_type_string)) continue;
        const char *text = json_object_get_string(item);
        int at = KLIBCSzListFind(*ppList, text);
        if (at >= 0 && at < held) continue;
        if (KLIBCSzListPush(ppList, text) < 0) return -1;
    }
    return 0;
}
