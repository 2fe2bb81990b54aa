/*
 * Records an error code with the source file and line reporting it.
 */
#include "internal/base/err_state.h"
#include "kelo/err.h"

void KLIBCErrSet(int code, const char *file, int line) {
    kelo::g_errState.code = code;
    kelo::g_errState.file = file;
    kelo::g_errState.line = line;
}
