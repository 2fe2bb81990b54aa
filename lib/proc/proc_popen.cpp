#include <cstdarg>
#include <vector>

#include "kelo/err.h"
#include "kelo/proc.h"

FILE *KLIBCPopen(const char *path, const char *mode, ...) {
    if (path == nullptr || mode == nullptr) {
        KLIBC_ERR_SET(ERR_BAD_PARAMETERS);
        return nullptr;
    }
    std::vector<const char *> argv{path};
    va_list args;
    va_start(args, mode);
    while (const char *arg = va_arg(args, const char *)) argv.push_back(arg);
    va_end(args);
    argv.push_back(nullptr);
    return KLIBCPopenV(path, mode, argv.data());
}
