#include "internal/base/log.h"
#include "internal/base/sys_paths.h"
#include "kelo/err.h"
#include "kelo/file.h"
#include "kelo/report.h"

void UPDTWriteExtraMsg(const char *text) {
    if (KLIBCFileSetKeyValue(kelo::SysPathGet(kelo::SysPath::MessageFile), "extramsg", text,
                             "%s=\"%s\"\n") < 0) {
        KELO_ERR("Failed to KLIBCFileSetKeyValue" KLIBC_ERR_FMT, KLIBC_ERR_ARGS);
    }
}
