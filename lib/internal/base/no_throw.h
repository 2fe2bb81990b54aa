// The library's operations keep a C contract: a result value and the error status, never
// an exception. Bodies that use standard containers run inside this guard, so running
// out of memory gives the operation's own failure result with ERR_OUT_OF_MEMORY.
#pragma once

#include <type_traits>

#include "kelo/err.h"

namespace kelo {

template <typename R, typename Body>
[[nodiscard]] R CatchToResult(R onFailure, const char *file, int line, Body &&body) noexcept {
    try {
        return body();
    } catch (...) {
        // std::bad_alloc, or std::length_error for a size no allocation can meet.
        KLIBCErrSet(ERR_OUT_OF_MEMORY, file, line);
        return onFailure;
    }
}

template <typename Body>
void CatchToVoid(const char *file, int line, Body &&body) noexcept {
    try {
        body();
    } catch (...) {
        KLIBCErrSet(ERR_OUT_OF_MEMORY, file, line);
    }
}

}  // namespace kelo

// return KELO_NO_THROW(-1, [&] { ...body... });
#define KELO_NO_THROW(onFailure, ...) \
    ::kelo::CatchToResult((onFailure), __FILE_NAME__, __LINE__, __VA_ARGS__)
#define KELO_NO_THROW_VOID(...) ::kelo::CatchToVoid(__FILE_NAME__, __LINE__, __VA_ARGS__)
