#include <cstdio>
#include <cstring>

#include "internal/base/owners.h"
#include "internal/base/sys_paths.h"
#include "kelo/boot.h"
#include "kelo/err.h"
#include "kelo/proc.h"

int KELOHwVersionGet(char *szHwVersion, int size) {
    if (szHwVersion == nullptr || size <= 0) {
        KLIBC_ERR_SET(ERR_BAD_PARAMETERS);
        return -1;
    }
    kelo::UniqueFile file(std::fopen(kelo::SysPathGet(kelo::SysPath::ProcHwVersion), "re"));
    if (!file) {
        KLIBC_ERR_SET(ERR_OPEN_FAILED);
        return -1;
    }
    std::memset(szHwVersion, 0, static_cast<size_t>(size));
    // A line end that was read stays: the model table compares the whole text, and a
    // kernel that appends one matches no model of it.
    if (KLIBCProcFgets(szHwVersion, size, file.get()) == nullptr) {
        KLIBC_ERR_SET(ERR_READ_FAILED);
        return -1;
    }
    if (char *suffix = std::strstr(szHwVersion, "-j")) *suffix = '\0';
    return 0;
}
