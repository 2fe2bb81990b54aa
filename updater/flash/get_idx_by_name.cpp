#include <cstring>

#include "internal/base/log.h"
#include "updater/flash/flash.h"

int GetIdxByName(const char *name, const UPDTFisRecord *records, int count) {
    if (name == nullptr || records == nullptr) {
        KELO_LOG_OP(LOG_ERR, "parameter error");
        return -1;
    }
    for (int i = 0; i < count; ++i) {
        // The name field need not be terminated when it fills all 16 bytes.
        if (std::strncmp(records[i].szName, name, sizeof records[i].szName) == 0 &&
            std::strlen(name) <= sizeof records[i].szName) {
            return i;
        }
    }
    KELO_LOG_OP(LOG_ERR, "unknown partition name [%s]", name);
    return -1;
}
