/*
 * Sets the key extramsg to text, in double quotes, in the message file. Nothing is returned, so a
 * null text or a failed write is only logged.
 */
#include "internal/base/log.h"
#include "internal/base/sys_paths.h"
#include "internal/files/safe_open.h"
#include "internal/text/key_value_file.h"
#include "kelo/err.h"
#include "kelo/report.h"

void UPDTWriteExtraMsg(const char *text) {
    int result = -1;
    if (text == nullptr) {
        KLIBC_ERR_SET(ERR_BAD_PARAMETERS);
    } else {
        result = kelo::SetKeyValueInFile(kelo::SysPathGet(kelo::SysPath::MessageFile), "extramsg",
                                         text, "%s=\"%s\"\n", kelo::kFrontEndFileMode);
    }
    if (result < 0) KELO_ERR("Failed to KLIBCFileSetKeyValue" KLIBC_ERR_FMT, KLIBC_ERR_ARGS);
}
