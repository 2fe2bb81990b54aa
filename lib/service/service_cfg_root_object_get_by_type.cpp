#include <unistd.h>

#include "internal/base/log.h"
#include "internal/text/json_file.h"
#include "internal/text/service_store.h"
#include "kelo/conf.h"
#include "kelo/err.h"
#include "kelo/service.h"

json_object *KELOServiceCfgRootObjectGetByType(const char *szService, int kind) {
    if (szService == nullptr) {
        KELO_ERR("Invaild Argument (%s)=[%d]\n", "((void *)0) != szService", 0);
        KLIBC_ERR_SET(ERR_BAD_PARAMETERS);
        return nullptr;
    }
    char path[4096];
    if (KELOServiceCfgConfigPathGet(kind, szService, path, sizeof path) != 0) {
        KELO_ERR("Fail to get config for service [%s]", szService);
        return nullptr;
    }
    const bool regular = KLIBCFileIsRegular(path) == 1;
    if (kind == KELO_SERVICE_CFG_BASE && !regular) {
        KELO_ERR("service config for service [%s] is not exist", szService);
        return nullptr;
    }
    kelo::JsonPtr root;
    if (regular) root = kelo::ReadJsonFile(path, nullptr);
    // A missing or unreadable override or runtime layer is an empty one.
    if (!root) root.reset(json_object_new_object());
    if (!root) {
        KELO_ERR("Failed to create json object for service [%s]", szService);
        KLIBC_ERR_SET(ERR_OUT_OF_MEMORY);
        return nullptr;
    }
    if (kind == KELO_SERVICE_CFG_BASE) {
        if (!json_object_is_type(root.get(), json_type_object)) {
            KELO_ERR("Incorrect object format on service [%s]", szService);
            KLIBC_ERR_SET(ERR_BAD_FORMAT);
            return nullptr;
        }
        // The object just read is checked, not the file read again: it may have changed.
        if (!kelo::CheckServiceFormat(root.get(), path)) {
            KELO_ERR("Failed to validate service file [%s]", path);
            KLIBC_ERR_SET(ERR_BAD_FORMAT);
            return nullptr;
        }
        return root.release();
    }
    if (!json_object_is_type(root.get(), json_type_object)) {
        // Such a layer could never be merged or written back; removing it keeps the
        // service usable.
        KELO_ERR("Incorrect object format on service [%s] type [%d] config, remove file [%s]",
                 szService, kind, path);
        (void)::unlink(path);
        KLIBC_ERR_SET(ERR_BAD_FORMAT);
        return nullptr;
    }
    return root.release();
}
