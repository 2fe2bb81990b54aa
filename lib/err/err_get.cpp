/*
 * Reads back the code, source file and line last recorded by KLIBCErrSet.
 */
#include "internal/base/err_state.h"
#include "kelo/err.h"

namespace kelo {
ErrState g_errState{0, nullptr, 0};
}

int KLIBCErrGet() {
    return kelo::g_errState.code;
}
const char *KLIBCErrGetFile() {
    return kelo::g_errState.file;
}
int KLIBCErrGetLine() {
    return kelo::g_errState.line;
}
