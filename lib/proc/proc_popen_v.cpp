/*
 * Starts a program with one end of a close-on-exec pipe as its standard input or output, and
 * returns our end as a FILE. SpawnCommand starts it under the popen lock. The record of pid and
 * stream then goes on the global list that KLIBCPclose searches. Every failure that returns null
 * sets an error and leaves no pipe end open.
 */
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <new>

#include "internal/base/log.h"
#include "internal/base/no_throw.h"
#include "internal/base/owners.h"
#include "internal/proc/popen_table.h"
#include "internal/proc/spawn.h"
#include "kelo/err.h"
#include "kelo/proc.h"

namespace kelo {
// Head of the list of open popen records, newest first; KLIBCPclose unlinks and frees them.
PopenRecord *g_popenHead = nullptr;
std::atomic<int> g_popenLock{0};
}  // namespace kelo

namespace {

struct PopenMode {
    bool read = false;
    bool write = false;
    bool stderrOnly = false;   // E
    bool both = false;         // B
    bool keepCloexec = false;  // e
    bool asOwner = false;      // p
};

// Letters may come in any order and may repeat, but exactly one of r and w must appear: "rE"
// passes, while "rw", "E" and "" fail. Any other letter fails.
bool ParseMode(const char *text, PopenMode &mode) {
    for (const char *c = text; *c != '\0'; ++c) {
        switch (*c) {
            case 'r':
                mode.read = true;
                break;
            case 'w':
                mode.write = true;
                break;
            case 'E':
                mode.stderrOnly = true;
                break;
            case 'B':
                mode.both = true;
                break;
            case 'e':
                mode.keepCloexec = true;
                break;
            case 'p':
                mode.asOwner = true;
                break;
            default:
                return false;
        }
    }
    return mode.read != mode.write;
}

FILE *PopenV(const char *path, const char *mode, const char *const argv[]) {
    PopenMode m;
    // An empty vector would start the program without even its own name.
    if (path == nullptr || mode == nullptr || argv == nullptr || argv[0] == nullptr ||
        !ParseMode(mode, m)) {
        KLIBC_ERR_SET(ERR_BAD_PARAMETERS);
        return nullptr;
    }
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) {
        KLIBC_ERR_SET(ERR_SYSCALL_FAILED);
        return nullptr;
    }
    kelo::UniqueFd readEnd(ends[0]);
    kelo::UniqueFd writeEnd(ends[1]);
    kelo::UniqueFd &ours = m.read ? readEnd : writeEnd;
    kelo::UniqueFd &theirs = m.read ? writeEnd : readEnd;

    // Allocated before spawning, so running out of memory never leaves a started child without a
    // record.
    std::unique_ptr<kelo::PopenRecord> record(new (std::nothrow) kelo::PopenRecord{});
    if (!record) {
        KLIBC_ERR_SET(ERR_OUT_OF_MEMORY);
        return nullptr;
    }

    kelo::Command cmd;
    cmd.program = path;
    for (const char *const *a = argv; *a != nullptr; ++a) cmd.argv.emplace_back(*a);
    if (m.read) {
        cmd.in = kelo::Redirect::DevNull();
        // In read mode, E sends only stderr into the pipe and wins over B; B sends both stdout and
        // stderr; with neither, only stdout goes to the pipe.
        cmd.out = m.stderrOnly ? kelo::Redirect::DevNull() : kelo::Redirect::Fd(theirs.get());
        cmd.err =
            m.stderrOnly || m.both ? kelo::Redirect::Fd(theirs.get()) : kelo::Redirect::DevNull();
    } else {
        cmd.in = kelo::Redirect::Fd(theirs.get());
        cmd.out = kelo::Redirect::DevNull();
        cmd.err = kelo::Redirect::DevNull();
    }
    cmd.asExecutableOwner = m.asOwner;
    cmd.startFailStatus = KLIBC_POPEN_START_FAILED;

    {
        kelo::PopenLockGuard lock;
        record->pid = kelo::SpawnCommand(cmd);
    }
    // Our copy of the child's end closes on both paths. In read mode, kept open, it would stop the
    // reader from ever seeing end of file.
    theirs.reset();
    if (record->pid < 0) {
        KLIBC_ERR_SET(ERR_FORK_FAILED);
        return nullptr;
    }
    // Without e, the kept end loses close-on-exec, so programs started later inherit it; a failure
    // here is only logged.
    if (!m.keepCloexec) {
        int fl = ::fcntl(ours.get(), F_GETFD);
        if (fl < 0 || ::fcntl(ours.get(), F_SETFD, fl & ~FD_CLOEXEC) != 0) {
            KELO_ERR("fcntl failed, %m");
        }
    }
    // Once fdopen succeeds the stream owns the descriptor, so ours is released rather than closed.
    record->stream = ::fdopen(ours.get(), m.read ? "r" : "w");
    if (record->stream == nullptr) {
        KLIBC_ERR_SET(ERR_OPEN_FAILED);
        // Closing our end lets the child finish; reap it rather than leave a zombie.
        ours.reset();
        (void)kelo::WaitChild(record->pid);
        return nullptr;
    }
    (void)ours.release();

    // The record joins the list only once it is complete, so a search never finds it without a pid
    // and a stream.
    kelo::PopenLockGuard lock;
    record->next = kelo::g_popenHead;
    kelo::g_popenHead = record.get();
    return record.release()->stream;
}

}  // namespace

FILE *KLIBCPopenV(const char *path, const char *mode, const char *const argv[]) {
    return KELO_NO_THROW(static_cast<FILE *>(nullptr), [&] { return PopenV(path, mode, argv); });
}
