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
    switch (why) {
        case kelo::JsonRead::Ok:
            break;
        case kelo::JsonRead::Missing:
            KLIBC_ERR_SET(ERR_FILE_NOT_EXIST);
            return -1;
        case kelo::JsonRead::Unreadable:
            KLIBC_ERR_SET(ERR_SYSCALL_FAILED);
            return -1;
        case kelo::JsonRead::TooLarge:
            KELO_ERR("[%s] is larger than %zu bytes", szPath, kelo::kMaxJsonFileBytes);
            KLIBC_ERR_SET(ERR_BAD_FORMAT);
            return -1;
        case kelo::JsonRead::NotJson:
            KELO_ERR("[%s] is not a json format file.", szPath);
            KLIBC_ERR_SET(ERR_BAD_FORMAT);
            return -1;
    }
    if (!kelo::CheckServiceFormat(root.get(), szPath)) {
        KLIBC_ERR_SET(ERR_BAD_FORMAT);
        return -1;
    }
    return 0;
}
