// Process execution: fork with child-preparation options, exec-and-wait, pipes to and
// from a child started from an argument vector, and credential switching.
#pragma once

#include <pwd.h>
#include <sys/types.h>

#include <cstdio>

// Fork options. The child applies them in this order: priority, environment, lock
// files, null I/O, descriptors, second fork, session, working directory.
#define KLIBC_FORK_NULL_IO 0x001         // stdin, stdout, stderr on /dev/null
#define KLIBC_FORK_RELEASE_LOCKS 0x002   // drop this thread's lock files
#define KLIBC_FORK_CLOSE_FDS 0x004       // close descriptors 3 and up (drops locks too)
#define KLIBC_FORK_PATH_ONLY_ENV 0x008   // environment reduced to PATH
#define KLIBC_FORK_CHDIR_ROOT 0x010      // working directory "/"
#define KLIBC_FORK_NEW_SESSION 0x020     // setsid()
#define KLIBC_FORK_DAEMON 0x040          // double fork; the caller waits for the middle child
#define KLIBC_FORK_RESET_PRIORITY 0x080  // nice value 0
#define KLIBC_EXEC_AS_OWNER 0x100        // KLIBCExecl: run as the executable's owner

// KLIBCExec's options; the driver's own KLIBCExecl calls keep the working directory.
#define KLIBC_EXEC_DEFAULT_OPTIONS 0xBB
#define KLIBC_EXEC_KEEP_CWD_OPTIONS 0xAB

// Exit statuses a child reports when it could not start its program.
#define KLIBC_EXECL_START_FAILED 255
#define KLIBC_POPEN_START_FAILED 127

int KLIBCProcFork(int options);
int KLIBCExecl(const char *path, int options, ...) __attribute__((sentinel));
int KLIBCExec(const char *path, const char *a1, const char *a2, const char *a3, const char *a4);
int KLIBCProcForkCloseIO();

// Mode characters: r or w (exactly one), E (read stderr), B (read both), e (keep our
// end close-on-exec), p (run as the executable's owner).
FILE *KLIBCPopen(const char *path, const char *mode, ...) __attribute__((sentinel));
FILE *KLIBCPopenV(const char *path, const char *mode, const char *const argv[]);
int KLIBCPclose(FILE *stream);

int KLIBCProcAlive(pid_t pid);
int KLIBCProcReadPidFile(const char *path);
char *KLIBCProcFgets(char *buffer, int size, FILE *stream);
ssize_t KLIBCProcWrite(int fd, const void *data, size_t length);

bool ResetCredentials(bool effectiveOnly, const struct passwd *user);
bool ResetCredentialsByName(const char *userName, bool effectiveOnly);
bool ResetCredentialsByExecutable(const char *path, bool followLinks);
