/*
 * Makes the check's scratch directory under TMPDIR or /tmp and forks a sweeper that blocks reading
 * a pipe whose write end only the check holds. When the check closes that end in its destructor,
 * or dies, the read sees end of file and the sweeper removes the directory. The destructor also
 * removes the directory itself before waking and reaping the sweeper.
 */
#include "sim/package/check_scratch.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "internal/proc/fork_child.h"

namespace sim {
namespace {

namespace fs = std::filesystem;

// The directory the scratch directory goes in: TMPDIR when set, else /tmp.
bool ScratchBase(std::string *base, std::string *error) {
    const char *env = std::getenv("TMPDIR");
    // An empty TMPDIR counts as unset; a relative one is made absolute against the current
    // directory, and stat follows a link, so a link to a directory is accepted.
    const bool fromEnv = env != nullptr && env[0] != '\0';
    std::error_code ec;
    fs::path p = fs::absolute(fromEnv ? env : "/tmp", ec);
    struct stat st;
    if (ec || ::stat(p.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        *error = std::string(fromEnv ? "TMPDIR " : "") + p.string() +
                 ": not a directory to make the check's scratch directory in";
        return false;
    }
    *base = p.string();
    return true;
}

// The sweeper: holds no descriptor of ours but the pipe's reading end, ignores the
// signals that stop the check from a terminal, and removes the directory once the
// check has closed the pipe or died.
[[noreturn]] void Sweep(const std::string &dir, int readEnd) {
    // A terminal's signals would otherwise stop the sweeper together with the check; setsid also
    // takes it out of the terminal's session.
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE}) ::signal(sig, SIG_IGN);
    ::setsid();
    // Keeps only the read end open, above all the inherited write end, which would keep the pipe
    // open so the read never ends. With readEnd 3, 0 to 2 and 4 upward are closed; the guard
    // avoids a wrapped range when it is 0.
    if (readEnd > 0) ::close_range(0, static_cast<unsigned>(readEnd) - 1, 0);
    ::close_range(static_cast<unsigned>(readEnd) + 1, ~0u, 0);
    // If leaving the inherited working directory fails, the sweeper exits without removing
    // anything.
    if (::chdir("/") != 0) _exit(1);
    for (;;) {
        char byte;
        ssize_t n = ::read(readEnd, &byte, 1);
        if (n < 0 && errno == EINTR) continue;
        // Bytes written are ignored: only end of file or a read error other than EINTR ends the
        // wait.
        if (n <= 0) break;
    }
    std::error_code ec;
    fs::remove_all(dir, ec);
    _exit(0);
}

}  // namespace

CheckScratch::CheckScratch(std::string *error) {
    std::string base;
    if (!ScratchBase(&base, error)) return;
    std::string pattern = base + "/kelo-check.XXXXXX";
    // mkdtemp fills in the XXXXXX in place, so pattern becomes the directory's path.
    if (::mkdtemp(pattern.data()) == nullptr) {
        *error = "cannot make a scratch directory in " + base + ": " + std::strerror(errno);
        return;
    }
    int fds[2];
    // O_CLOEXEC keeps the write end out of programs the check runs, which would otherwise hold the
    // pipe open after the check dies.
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        *error =
            std::string("cannot start the scratch directory's sweeper: ") + std::strerror(errno);
        ::rmdir(pattern.c_str());
        return;
    }
    pid_t pid = kelo::ForkFlushed();
    if (pid == 0) Sweep(pattern, fds[0]);
    ::close(fds[0]);
    if (pid < 0) {
        *error =
            std::string("cannot start the scratch directory's sweeper: ") + std::strerror(errno);
        ::close(fds[1]);
        ::rmdir(pattern.c_str());
        return;
    }
    // Set only once the sweeper runs, so ok() is true only with a sweeper watching.
    dir_ = pattern;
    sweeperPipe_ = fds[1];
    sweeper_ = pid;
}

CheckScratch::~CheckScratch() {
    std::error_code ec;
    // Removes the directory first, so the woken sweeper finds nothing left; waitpid is retried on
    // EINTR so the sweeper is always reaped.
    if (!dir_.empty()) fs::remove_all(dir_, ec);
    if (sweeperPipe_ >= 0) ::close(sweeperPipe_);
    if (sweeper_ > 0) {
        while (::waitpid(sweeper_, nullptr, 0) < 0 && errno == EINTR) {
        }
    }
}

}  // namespace sim
