#pragma once

namespace kelo {

// One record per process, deliberately unlocked: the tool never starts a thread,
// and forked children work on their own copy.
struct ErrState {
    int code;
    const char *file;
    int line;
};
extern ErrState g_errState;

}  // namespace kelo
