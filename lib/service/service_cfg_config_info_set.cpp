#include "internal/base/log.h"
#include "internal/text/json_file.h"
#include "internal/text/service_store.h"
#include "kelo/conf.h"
#include "kelo/err.h"
#include "kelo/service.h"

namespace {

// The list's strings as a new JSON array, in list order; null when it holds none.
kelo::JsonPtr ListToArray(const KLIBSZLIST *list) {
    if (list == nullptr || list->nItem == 0) return nullptr;
    kelo::JsonPtr array(json_object_new_array());
    if (!array) return nullptr;
    for (int i = 0; i < list->nItem; ++i) {
        const char *text = KLIBCSzListGet(list, i);
        if (text == nullptr) continue;
        json_object_array_add(array.get(), json_object_new_string(text));
    }
    return array;
}

}  // namespace

int KELOServiceCfgConfigInfoSet(const char *szService, int settingId, const KLIBSZLIST *pList) {
    const kelo::ServiceSetting *setting = kelo::FindServiceSetting(settingId);
    if (szService == nullptr || setting == nullptr) {
        KLIBC_ERR_SET(ERR_BAD_PARAMETERS);
        return -1;
    }
    // A layer that is there but holds no JSON reads as empty; written back from that, it
    // would lose every other key it has. It is left as it is and the write fails.
    char path[4096];
    if (KELOServiceCfgConfigPathGet(setting->layer, szService, path, sizeof path) == 0 &&
        KLIBCFileIsRegular(path) == 1) {
        kelo::JsonRead why = kelo::JsonRead::Ok;
        if (!kelo::ReadJsonFile(path, &why)) {
            KELO_ERR("[%s] is not a json format file.", path);
            KLIBC_ERR_SET(why == kelo::JsonRead::NotJson ? ERR_BAD_FORMAT : ERR_SYSCALL_FAILED);
            return -1;
        }
    }
    // Only the layer that holds local changes is written; the merged view never is.
    kelo::JsonPtr root(KELOServiceCfgRootObjectGetByType(szService, setting->layer));
    if (!root) {
        KELO_ERR("Failed to get json object for set service config info");
        return -1;
    }
    json_object *parent = nullptr;
    if (!kelo::ServiceEnclosing(root.get(), setting->in, &parent) ||
        !json_object_is_type(parent, json_type_object)) {
        parent = json_object_new_object();
        if (parent == nullptr) {
            KLIBC_ERR_SET(ERR_OUT_OF_MEMORY);
            return -1;
        }
        json_object_object_del(root.get(), setting->in);
        json_object_object_add(root.get(), setting->in, parent);
    }
    json_object_object_del(parent, setting->key);
    if (kelo::JsonPtr array = ListToArray(pList)) {
        json_object_object_add(parent, setting->key, array.release());
    } else if (pList != nullptr && pList->nItem > 0) {
        KLIBC_ERR_SET(ERR_OUT_OF_MEMORY);
        return -1;
    }
    return KELOServiceCfgRootObjectSet(szService, root.get(), setting->layer) == 0 ? 0 : -1;
}
