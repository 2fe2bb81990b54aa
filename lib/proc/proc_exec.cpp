#include "kelo/proc.h"

int KLIBCExec(const char *path, const char *a1, const char *a2, const char *a3, const char *a4) {
    // The first null ends the argument list; the ones after it are never read.
    return KLIBCExecl(path, KLIBC_EXEC_DEFAULT_OPTIONS, a1, a2, a3, a4,
                      static_cast<char *>(nullptr));
}
