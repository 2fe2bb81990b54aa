/*
 * Variadic form of KLIBCPopenV: the arguments after mode, which must end with a null pointer,
 * become argv after path itself. An exception while building that argv gives null.
 */
#include <cstdarg>
#include <vector>

#include "internal/base/no_throw.h"
#include "kelo/err.h"
#include "kelo/proc.h"

FILE *KLIBCPopen(const char *path, const char *mode, ...) {
    if (path == nullptr || mode == nullptr) {
        KLIBC_ERR_SET(ERR_BAD_PARAMETERS);
        return nullptr;
    }
    va_list args;
    va_start(args, mode);
    FILE *stream = KELO_NO_THROW(static_cast<FILE *>(nullptr), [&] {
        std::vector<const char *> argv{path};
        while (const char *arg = va_arg(args, const char *)) argv.push_back(arg);
        argv.push_back(nullptr);
        return KLIBCPopenV(path, mode, argv.data());
    });
    va_end(args);
    return stream;
}
