/*
 * Reads one config layer of a service, asking ReadServiceLayer for an empty object when the layer
 * cannot be read; a null name gives null.
 */
#include "internal/base/log.h"
#include "internal/text/service_store.h"
#include "kelo/err.h"
#include "kelo/service.h"

json_object *KELOServiceCfgRootObjectGetByType(const char *szService, int kind) {
    if (szService == nullptr) {
        KELO_ERR("Invaild Argument (%s)=[%d]\n", "((void *)0) != szService", 0);
        KLIBC_ERR_SET(ERR_BAD_PARAMETERS);
        return nullptr;
    }
    return kelo::ReadServiceLayer(szService, kind, kelo::UnreadableLayer::Empty);
}
