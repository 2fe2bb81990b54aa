/*
 * Merges a service's config layers: base first, then override, then runtime, with each later
 * layer's top-level keys replacing the earlier value whole. No base gives null, and the caller
 * owns the result.
 */
#include "internal/text/json_file.h"
#include "kelo/service.h"

namespace {

// Each top-level key of the layer replaces the base's whole value under that key.
void MergeLayer(json_object *base, json_object *layer) {
    if (layer == nullptr) return;
    json_object_object_foreach(layer, key, value) {
        json_object_object_del(base, key);
        // json_object_get adds a reference, so the value outlives the layer that is freed after
        // merging.
        json_object_object_add(base, key, json_object_get(value));
    }
}

}  // namespace

json_object *KELOServiceCfgRootObjectGet(const char *szService) {
    kelo::JsonPtr base(KELOServiceCfgRootObjectGetByType(szService, KELO_SERVICE_CFG_BASE));
    if (!base) return nullptr;
    for (int kind : {KELO_SERVICE_CFG_OVERRIDE, KELO_SERVICE_CFG_RUNTIME}) {
        kelo::JsonPtr layer(KELOServiceCfgRootObjectGetByType(szService, kind));
        MergeLayer(base.get(), layer.get());
    }
    return base.release();
}
