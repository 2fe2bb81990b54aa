/*
 * Checks that szPath reads as JSON and passes CheckServiceFormat, returning 0 if so and -1
 * otherwise. Read failures go to RecordJsonReadFailure, and a failed format check sets
 * ERR_BAD_FORMAT.
 */
#include "internal/base/log.h"
#include "internal/text/json_file.h"
#include "internal/text/service_store.h"
#include "kelo/err.h"
#include "kelo/service.h"

int KELOServiceCfgValidate(const char *szPath) {
    if (szPath == nullptr) {
        KELO_ERR("Bad Parameters.");
        KLIBC_ERR_SET(ERR_BAD_PARAMETERS);
        return -1;
    }
    kelo::JsonRead why = kelo::JsonRead::Ok;
    kelo::JsonPtr root = kelo::ReadJsonFile(szPath, &why);
    if (!root) {
        kelo::RecordJsonReadFailure(szPath, why);
        return -1;
    }
    if (!kelo::CheckServiceFormat(root.get(), szPath)) {
        KLIBC_ERR_SET(ERR_BAD_FORMAT);
        return -1;
    }
    return 0;
}
