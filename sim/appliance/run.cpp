#include "sim/appliance/appliance.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>

#include "internal/base/owners.h"
#include "sim/appliance/process_tools.h"
#include "sim/appliance/write_trace.h"

namespace sim {

using namespace detail;

namespace {

constexpr const char *kExecAs = "/.kelo-sim/bin/kelo-sim-exec";

// How a traced process ended, from the tracer's "+++ exited with N +++" or
// "+++ killed by SIGX ... +++" line.
void ExitFromTrace(const std::string &trace, pid_t pid, RunResult *result) {
    std::istringstream in(trace);
    std::string line;
    const std::string prefix = std::to_string(pid) + " ";
    while (std::getline(in, line)) {
        if (line.rfind(prefix, 0) != 0) continue;
        size_t mark = line.find("+++ exited with ");
        if (mark != std::string::npos) {
            result->exitStatus = std::atoi(line.c_str() + mark + 16);
            result->termSignal = 0;
            return;
        }
        mark = line.find("+++ killed by SIG");
        if (mark != std::string::npos) {
            std::string name = line.substr(mark + 17);
            name = name.substr(0, name.find_first_of(" +"));
            for (int sig = 1; sig < NSIG; ++sig) {
                const char *abbrev = ::sigabbrev_np(sig);
                if (abbrev != nullptr && name == abbrev) {
                    result->exitStatus = -1;
                    result->termSignal = sig;
                }
            }
            return;
        }
    }
}

}  // namespace

namespace detail {

std::vector<std::string> RepairLines(const std::string &output) {
    std::vector<std::string> lines;
    std::istringstream in(output);
    for (std::string line; std::getline(in, line);) {
        if (line.empty() || line.rfind("Pass ", 0) == 0 || line.rfind("e2fsck ", 0) == 0 ||
            line.find(" files (") != std::string::npos)
            continue;
        lines.push_back(line);
    }
    return lines;
}

}  // namespace detail

bool RunResult::Logged(const std::string &text) const {
    return !LogsWith(text).empty();
}

std::vector<SyslogMessage> RunResult::LogsWith(const std::string &text) const {
    std::vector<SyslogMessage> found;
    for (const auto &m : syslog) {
        if (m.text.find(text) != std::string::npos) found.push_back(m);
    }
    return found;
}

std::vector<StandinCall> RunResult::CallsOf(const std::string &program) const {
    std::vector<StandinCall> found;
    for (const auto &c : calls) {
        if (c.program == program) found.push_back(c);
    }
    return found;
}

RunResult Appliance::Run(std::vector<std::string> args, std::string cwd) {
    RunOptions options;
    options.args = std::move(args);
    options.cwd = std::move(cwd);
    return Run(options);
}

RunResult Appliance::Run(const RunOptions &options) {
    if (options.args.empty()) throw std::runtime_error("Run needs argv[0]");
    const std::string program = options.program.empty() ? kUpdaterPath : options.program;
    const std::string trace = std::string(kSimDir) + "/trace." + std::to_string(++runs_);
    size_t mark = syslog_->Count();

    int outPipe[2];
    int errPipe[2];
    if (::pipe2(outPipe, O_CLOEXEC) != 0 || ::pipe2(errPipe, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");
    kelo::UniqueFd outRead(outPipe[0]), outWrite(outPipe[1]);
    kelo::UniqueFd errRead(errPipe[0]), errWrite(errPipe[1]);
    kelo::UniqueFd root(::open(("/proc/" + std::to_string(keeper_) + "/root").c_str(),
                               O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!root.valid()) throw std::runtime_error("the appliance is gone");

    // Everything the child needs is built before fork.
    const Interruption &stop = options.interrupt;
    const bool atWrite = stop.signal != 0 && stop.atProgressWrite > 0;
    const bool onTick = stop.signal != 0 && !atWrite && stop.when;
    const char *signalName = stop.signal != 0 ? ::sigabbrev_np(stop.signal) : nullptr;
    if (stop.signal != 0 &&
        (signalName == nullptr || (!atWrite && !onTick) || (atWrite && !options.trace)))
        throw std::runtime_error("an interruption needs a signal and a moment");
    std::vector<std::string> words;
    if (options.trace) {
        words = {"/usr/bin/strace", "-f",
                 // Exits are recorded: a program can be done while a child it left
                 // behind keeps the tracer waiting.
                 "-q", "-ttt", "-e",
                 // A caught signal delivered by the tracer shows in the trace.
                 atWrite ? std::string("signal=SIG") + signalName : "signal=none", "-xx", "-y",
                 "-s", "4096", "-o", trace};
        // A program in a mount namespace of its own has its files named by the tracer
        // as the keeper's namespace reaches them, under the root's host path.
        auto tracePath = [&](const char *path) {
            words.insert(words.end(), {"-P", path, "-P", rootDir_ + path});
        };
        tracePath(kProgressFile);
        // The tracer counts the writes to every traced path; only the progress file's
        // may count when it delivers the signal.
        if (!atWrite) tracePath(kInstallFlagFile);
        words.insert(words.end(), {"-e", "trace=write,pwrite64,writev,pwritev,pwritev2"});
        if (atWrite) {
            words.push_back("--inject=write,pwrite64:signal=" + std::to_string(stop.signal) +
                            ":when=" + std::to_string(stop.atProgressWrite));
        }
        words.insert(words.end(), {"--", kExecAs, options.args[0], program});
        words.insert(words.end(), options.args.begin() + 1, options.args.end());
    } else {
        words = options.args;
    }
    std::vector<char *> argv;
    for (auto &w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    std::string exe = options.trace ? words[0] : program;
    std::string cwd = options.cwd;
    const std::optional<mode_t> startMask = options.umask;

    // The watch's filter is installed by the runner just before it starts the program,
    // and its listener comes back over this pair.
    const bool watch =
        options.watchWrites || options.powerCut.Armed() || !options.diskError.call.empty();
    // A call the watch holds anyway is held by the same rule in every run (an open only when
    // it asks to write), so that a disk error's Nth call is the Nth the sound run listed.
    const long alsoNr = !options.diskError.call.empty() && WatchedCallNr(options.diskError.call) < 0
                            ? DiskErrorCallNr(options.diskError.call)
                            : -1;
    kelo::UniqueFd listenerTake, listenerGive;
    if (watch) {
        int pair[2];
        if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0)
            throw std::runtime_error("socketpair failed");
        listenerTake.reset(pair[0]);
        listenerGive.reset(pair[1]);
    }

    const std::initializer_list<int> passed = {outWrite.get(), errWrite.get(), root.get(),
                                               listenerGive.get()};
    pid_t runner = ForkInside(true, passed, [&]() -> int {
        // The appliance's own /dev/null: no file of this machine is open inside.
        int devNull = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (devNull < 0 || ::dup2(devNull, 0) < 0 || ::dup2(outWrite.get(), 1) < 0 ||
            ::dup2(errWrite.get(), 2) < 0)
            return 125;
        if (::fchdir(root.get()) != 0 || ::chroot(".") != 0) return 125;
        if (::chdir(cwd.c_str()) != 0) {
            std::fprintf(stderr, "kelo-sim: cannot enter %s: %s\n", cwd.c_str(),
                         std::strerror(errno));
            return 125;
        }
        if (watch) {
            int listener = InstallWriteFilter(alsoNr);
            if (listener < 0 || !SendFd(listenerGive.get(), listener)) {
                std::fprintf(stderr, "kelo-sim: cannot watch the run's writes: %s\n",
                             std::strerror(errno));
                return 125;
            }
            ::close(listener);
        }
        if (startMask) ::umask(*startMask);
        const std::string preload = std::string("LD_PRELOAD=") + kVirtualTimeLibrary;
        char *envp[] = {const_cast<char *>(kPath),
                        options.virtualTime ? const_cast<char *>(preload.c_str()) : nullptr, nullptr};
        ::execve(exe.c_str(), argv.data(), envp);
        const int error = errno;
        std::fprintf(stderr, "kelo-sim: cannot run %s: %s\n", exe.c_str(), std::strerror(error));
        return error == ENOENT ? 127 : 126;
    });
    outWrite.reset();
    errWrite.reset();
    if (runner < 0) throw std::runtime_error("fork failed");
    std::unique_ptr<WriteWatch> watcher;
    if (watch) {
        listenerGive.reset();
        int listener = ReceiveFd(listenerTake.get());
        // Without a listener the runner has given up and ends by itself.
        // The program keeps its pid from the runner's exec to its end.
        auto isTool = [runner, traced = options.trace, known = pid_t{-1}](pid_t pid) mutable {
            if (known <= 0) known = RunProgramPid(runner, traced);
            return pid == known;
        };
        if (listener >= 0)
            watcher = std::make_unique<WriteWatch>(listener, Media(), options.powerCut, rootDir_,
                                                   options.diskError, isTool);
    }

    RunResult result;
    result.startTime =
        std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    // Output is read while the program runs; the run is over when the runner ends.
    pollfd fds[3] = {{outRead.get(), POLLIN, 0},
                     {errRead.get(), POLLIN, 0},
                     {watcher ? watcher->Fd() : -1, POLLIN, 0}};
    std::string *sinks[2] = {&result.out, &result.err};
    int status = 0;
    bool done = false;
    bool cancelled = false;
    auto lastTick = std::chrono::steady_clock::now();
    const int tickMs = options.tickMs > 0 ? options.tickMs : onTick ? 5 : 0;
    // The traced program, as the host and as the appliance number it; once it has ended,
    // children it left behind keep the tracer only so long.
    pid_t programPid = -1;
    pid_t programInnerPid = -1;
    std::optional<std::chrono::steady_clock::time_point> programEnded;
    bool tracerStopped = false;
    while (!done) {
        int timeout = tickMs > 0 ? tickMs : 100;
        int n = ::poll(fds, 3, timeout);
        if (n < 0 && errno != EINTR) break;
        if (watcher && fds[2].fd >= 0 && (fds[2].revents & POLLIN) != 0 && watcher->Handle()) {
            CutPower(options.powerCut, &result.cut);
            fds[2].fd = -1;
        }
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd >= 0 && (fds[i].revents & (POLLIN | POLLHUP)) != 0) {
                char buf[65536];
                ssize_t r = ::read(fds[i].fd, buf, sizeof buf);
                if (r > 0)
                    sinks[i]->append(buf, static_cast<size_t>(r));
                else if (r == 0)
                    fds[i].fd = -1;
            }
        }
        pid_t w = ::waitpid(runner, &status, WNOHANG);
        if (w == runner) done = true;
        if (!done && options.trace && programPid < 0) {
            programPid = RunProgramPid(runner, true);
            programInnerPid = programPid > 0 ? InnermostPid(programPid) : -1;
            if (programInnerPid < 0) programPid = -1;
        }
        if (!done && programPid > 0 && !programEnded && !Alive(programPid))
            programEnded = std::chrono::steady_clock::now();
        // The grace is generous: on a busy machine the tracer may take a while to write
        // the program's end and leave, and stopping it early loses the exit status.
        if (!done && !tracerStopped && programEnded &&
            std::chrono::steady_clock::now() - *programEnded > std::chrono::seconds(5)) {
            // Stopping the tracer lets the leftovers run on untraced, for the test to find.
            std::vector<pid_t> tracer = ChildrenOf(runner);
            if (!tracer.empty()) ::kill(tracer.front(), SIGKILL);
            tracerStopped = true;
        }
        auto now = std::chrono::steady_clock::now();
        if (options.tickMs > 0 && now - lastTick >= std::chrono::milliseconds(options.tickMs)) {
            lastTick = now;
            if (options.onTick) options.onTick();
        }
        if (onTick && !result.interrupted && stop.when()) {
            pid_t target = RunProgramPid(runner, options.trace);
            result.interrupted = target > 0 && ::kill(target, stop.signal) == 0;
        }
        if (!cancelled && options.cancel != nullptr && options.cancel->load()) {
            cancelled = true;
            ::kill(keeper_, SIGKILL);
        }
    }
    // What the finished program wrote is in the pipes; later writers are ignored.
    for (int i = 0; i < 2; ++i) {
        if (fds[i].fd < 0) continue;
        ::fcntl(fds[i].fd, F_SETFL, O_NONBLOCK);
        char buf[65536];
        ssize_t r;
        while ((r = ::read(fds[i].fd, buf, sizeof buf)) > 0)
            sinks[i]->append(buf, static_cast<size_t>(r));
    }
    if (WIFEXITED(status)) {
        result.exitStatus = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        result.termSignal = WTERMSIG(status);
    }
    result.syslog = syslog_->Since(mark);
    if (watcher) {
        result.cut.writes = watcher->Writes();
        result.cut.moment = watcher->Moment();
        result.cut.toolCalls = watcher->ToolCalls();
        result.cut.fault = watcher->FaultMoment();
        watcher->Close();
    }
    if (cancelled) return result;

    auto calls = ParseCallLog(ReadFile(kCallLogFile).value_or(""));
    if (calls.size() > callsSeen_)
        result.calls.assign(calls.begin() + static_cast<std::ptrdiff_t>(callsSeen_), calls.end());
    callsSeen_ = calls.size();
    if (tracerStopped) ExitFromTrace(ReadFile(trace).value_or(""), programInnerPid, &result);
    if (atWrite) {
        result.interrupted =
            stop.signal == SIGKILL
                ? result.termSignal == SIGKILL
                : ReadFile(trace).value_or("").find(std::string("--- SIG") + signalName + " ") !=
                      std::string::npos;
    }
    if (options.trace) {
        auto writes = ParseWriteTrace(ReadFile(trace).value_or(""));
        for (auto &w : writes) {
            if (w.path.rfind(rootDir_ + "/", 0) == 0) w.path.erase(0, rootDir_.size());
        }
        result.progress = WritesTo(writes, kProgressFile);
        result.progressTimes = WriteTimesTo(writes, kProgressFile);
        result.installFlagWrites = WritesTo(writes, kInstallFlagFile);
    }
    return result;
}

}  // namespace sim
