// The library's one raw fork, and the steps a child takes before it runs a program.
#pragma once

#include <sys/types.h>

namespace kelo {

// Flushes every buffered output stream, so the child cannot repeat pending output,
// then forks. Returns as fork() does.
[[nodiscard]] pid_t ForkFlushed();

// Applies KLIBCProcFork's options in the child. With KLIBC_FORK_DAEMON the calling
// process becomes the grandchild; the middle child never returns from here.
void PrepareForkedChild(int options);

// Makes every descriptor from 3 up close at exec (closeNow: close it at once).
void CloseDescriptorsFrom3(bool closeNow);

// Unblocks every signal and puts SIGPIPE back to its default, so the program started
// next behaves as it would from a shell.
void ResetSignalsForExec();

}  // namespace kelo
