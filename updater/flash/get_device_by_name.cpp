/*
 * Maps a partition name to its device path by a linear scan of the caller-filled table. It returns
 * null for a null name, an unknown name or an unset table.
 */
#include <cstring>

#include "internal/base/log.h"
#include "updater/flash/flash.h"

const char *SzUPDTGetDeviceByName(const char *name) {
    if (name == nullptr) {
        KELO_LOG_OP(LOG_ERR, "parameter error");
        return nullptr;
    }
    for (const UPDTPartitionDevice *d = gPartitionDevices; d != nullptr && d->szName != nullptr;
         ++d) {
        if (std::strcmp(d->szName, name) == 0) return d->szDevice;
    }
    KELO_LOG_OP(LOG_ERR, "unknown partition name [%s]", name);
    return nullptr;
}
