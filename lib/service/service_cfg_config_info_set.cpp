#include "internal/base/log.h"
#include "internal/text/json_file.h"
#include "internal/text/service_store.h"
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
    // Only the layer that holds local changes is written; the merged view never is. The
    // object written back is the one read here, once: a layer that cannot be read fails
    // the change rather than being replaced by an empty object.
    kelo::JsonPtr root(
        kelo::ReadServiceLayer(szService, setting->layer, kelo::UnreadableLayer::Fail));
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
