// The one layer that starts child processes. A program runs from an argument vector,
// never through a shell with our strings in it; redirections are opened here, and the
// child gets PATH as its only environment and no descriptor beyond 0, 1 and 2 unless
// asked for.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace kelo {

struct Redirect {
    enum class Kind {
        Inherit,     // the caller's own descriptor
        DevNull,     // /dev/null
        ReadFile,    // "< path"
        Truncate,    // "> path"
        Append,      // ">> path"
        Descriptor,  // a descriptor the caller owns (a pipe end, say)
        SameAsOut,   // stderr only: "2>&1"
    };
    Kind kind = Kind::DevNull;
    std::string path;
    int fd = -1;

    static Redirect Inherit() { return {Kind::Inherit, {}, -1}; }
    static Redirect DevNull() { return {Kind::DevNull, {}, -1}; }
    static Redirect From(std::string p) { return {Kind::ReadFile, std::move(p), -1}; }
    static Redirect To(std::string p) { return {Kind::Truncate, std::move(p), -1}; }
    static Redirect AppendTo(std::string p) { return {Kind::Append, std::move(p), -1}; }
    static Redirect Fd(int descriptor) { return {Kind::Descriptor, {}, descriptor}; }
    static Redirect ToStdout() { return {Kind::SameAsOut, {}, -1}; }
};

struct Command {
    std::vector<std::string> argv;  // argv[0] is the program's absolute path
    Redirect in = Redirect::DevNull();
    Redirect out = Redirect::DevNull();
    Redirect err = Redirect::DevNull();
    std::string workDir;             // empty: the caller's working directory
    bool inheritEnv = false;         // false: PATH is the child's only variable
    std::vector<int> passFds;        // further descriptors the child keeps open
    std::string program;             // the file to run; empty: argv[0]
    bool asExecutableOwner = false;  // run with the credentials of the program's owner
    // -1: a child that cannot start its program is reaped and SpawnCommand fails.
    // Otherwise the child exits with this status and SpawnCommand returns its pid, for
    // callers whose contract reports a failed start as an exit status.
    int startFailStatus = -1;
    // A program that must never be cut off halfway (one that writes firmware or flash):
    // a termination request does not stop it and it does not die with a killed run; the
    // caller looks at the request once it has ended.
    bool mustFinish = false;
    // Runs in the mount namespace the run was started in (private_mounts.h): what it
    // mounts or unmounts is where the run's caller sees it.
    bool inCallerMounts = false;

    // The command as a reader of the log would write it in a shell.
    [[nodiscard]] std::string Text() const;
};

struct ChildStatus {
    enum class State {
        NotStarted,  // fork, a redirection or exec failed; error holds errno
        Exited,      // exitStatus is valid
        Signaled,    // termSignal ended it
        Lost,        // it was reaped by someone else (SIGCHLD ignored)
        WaitFailed,  // waitpid failed otherwise; error holds errno
        // A termination request stopped and reaped it (termination.h); exitStatus or
        // termSignal tell how it ended.
        Interrupted,
    };
    State state = State::NotStarted;
    int exitStatus = -1;
    int termSignal = 0;
    int error = 0;
    int rawStatus = 0;  // waitpid's status word when the child ended

    [[nodiscard]] bool Succeeded() const { return state == State::Exited && exitStatus == 0; }
    // The exit status of a child that exited; -1 for any other end (a signal, no start).
    [[nodiscard]] int ExitStatusOrMinus1() const {
        return state == State::Exited ? exitStatus : -1;
    }
};

// Starts the command; returns its pid, or -1 with errno set when it could not start
// (an exec failure in the child is reported back over a close-on-exec pipe).
[[nodiscard]] pid_t SpawnCommand(const Command &cmd);

// Waits for a child, retrying on EINTR. In a run that catches termination requests
// (termination.h) a request stops and reaps the child: the state is Interrupted.
[[nodiscard]] ChildStatus WaitChild(pid_t pid);

// Starts the command and waits for it.
[[nodiscard]] ChildStatus RunCommand(const Command &cmd);

// Starts the command with its standard output on a pipe, reads all of it into *out and
// waits for it (cmd.out is replaced).
[[nodiscard]] ChildStatus RunCapture(Command cmd, std::string *out);

}  // namespace kelo
