#include <unistd.h>

#include "internal/base/log.h"
#include "internal/text/json_file.h"
#include "internal/text/service_store.h"
#include "kelo/conf.h"
#include "kelo/err.h"
#include "kelo/service.h"

namespace kelo {

json_object *ReadServiceLayer(const char *service, int kind, UnreadableLayer unreadable) {
    char path[4096];
    if (KELOServiceCfgConfigPathGet(kind, service, path, sizeof path) != 0) {
        KELO_ERR("Fail to get config for service [%s]", service);
        return nullptr;
    }
    const bool regular = KLIBCFileIsRegular(path) == 1;
    if (kind == KELO_SERVICE_CFG_BASE && !regular) {
        KELO_ERR("service config for service [%s] is not exist", service);
        return nullptr;
    }
    JsonPtr root;
    JsonRead why = JsonRead::Missing;
    if (regular) root = ReadJsonFile(path, &why);
    // A layer gone since the look above is an empty one, as a missing one is.
    if (!root && why != JsonRead::Missing && unreadable == UnreadableLayer::Fail) {
        // Read to be written back: taken for empty, the layer would lose every other key.
        RecordJsonReadFailure(path, why);
        return nullptr;
    }
    // A missing or unreadable override or runtime layer is an empty one.
    if (!root) root.reset(json_object_new_object());
    if (!root) {
        KELO_ERR("Failed to create json object for service [%s]", service);
        KLIBC_ERR_SET(ERR_OUT_OF_MEMORY);
        return nullptr;
    }
    if (kind == KELO_SERVICE_CFG_BASE) {
        if (!json_object_is_type(root.get(), json_type_object)) {
            KELO_ERR("Incorrect object format on service [%s]", service);
            KLIBC_ERR_SET(ERR_BAD_FORMAT);
            return nullptr;
        }
        // The object just read is checked, not the file read again: it may have changed.
        if (!CheckServiceFormat(root.get(), path)) {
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
                 service, kind, path);
        (void)::unlink(path);
        KLIBC_ERR_SET(ERR_BAD_FORMAT);
        return nullptr;
    }
    return root.release();
}

}  // namespace kelo
