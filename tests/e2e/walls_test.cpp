// The walls around a package's program: kelo-sim is started from a terminal of its own
// session, as a package author starts it, and the program it rehearses tries every way
// out it can reach (tests/e2e/probe_main.cpp, "walls").
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <sstream>

#include "internal/base/fd_io.h"
#include "internal/base/owners.h"
#include "internal/proc/spawn.h"
#include "unit/temp_dir.h"

namespace {

using kelo::testing::TempDir;

struct CliRun {
    int status = -1;
    std::string out;    // standard output
    std::string typed;  // what reached kelo-sim's terminal
};

std::string LinkOf(const std::string &path) {
    std::error_code ec;
    return std::filesystem::read_symlink(path, ec).string();
}

// Runs kelo-sim with a terminal as its controlling terminal and standard input, the way
// it runs from a shell; standard error goes to errFile.
CliRun RunOnTerminal(const std::vector<std::string> &args, const std::string &errFile) {
    CliRun run;
    kelo::UniqueFd master(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (!master.valid() || ::grantpt(master.get()) != 0 || ::unlockpt(master.get()) != 0)
        return run;
    const std::string slave = ::ptsname(master.get());
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return run;
    kelo::UniqueFd readEnd(fds[0]), writeEnd(fds[1]);
    pid_t session = ::fork();
    if (session == 0) {
        // A new session whose first terminal becomes its controlling terminal.
        if (::setsid() < 0) ::_exit(120);
        int tty = ::open(slave.c_str(), O_RDWR);
        if (tty < 0 || ::dup2(tty, 0) < 0) ::_exit(121);
        kelo::Command cmd;
        cmd.argv = {KELO_SIM_CLI};
        cmd.argv.insert(cmd.argv.end(), args.begin(), args.end());
        cmd.in = kelo::Redirect::Inherit();
        cmd.out = kelo::Redirect::Fd(writeEnd.get());
        cmd.err = kelo::Redirect::To(errFile);
        kelo::ChildStatus st = kelo::RunCommand(cmd);
        ::_exit(st.state == kelo::ChildStatus::State::Exited ? st.exitStatus : 122);
    }
    writeEnd.reset();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    pollfd p[2] = {{readEnd.get(), POLLIN, 0}, {master.get(), POLLIN, 0}};
    while (std::chrono::steady_clock::now() < deadline) {
        if (::poll(p, 2, 1000) <= 0) continue;
        char buf[4096];
        if (p[1].revents & POLLIN) {
            ssize_t n = ::read(master.get(), buf, sizeof buf);
            if (n > 0) run.typed.append(buf, static_cast<size_t>(n));
        }
        if (p[0].revents & (POLLIN | POLLHUP)) {
            ssize_t n = ::read(readEnd.get(), buf, sizeof buf);
            if (n <= 0) break;
            run.out.append(buf, static_cast<size_t>(n));
        }
    }
    if (std::chrono::steady_clock::now() >= deadline) ::kill(session, SIGKILL);
    int status = 0;
    ::waitpid(session, &status, 0);
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

bool Unavailable(const CliRun &run) {
    return run.status == 2 && run.out.find("Appliance built") == std::string::npos;
}

// A description that runs a shell script of the test's inside the appliance, with the
// probe beside it.
std::string Describe(const TempDir &tmp, const std::string &script) {
    tmp.Write("inside.sh", "#!/bin/sh\n" + script);
    return tmp.Write("a.desc", std::string("copy /probe = ") + KELO_SIM_PROBE +
                                   "\ncopy /inside.sh = " + (tmp / "inside.sh") +
                                   "\nrun = /bin/sh /inside.sh\ncwd = /\n");
}

// Every way out the probe knows, each with the fault that would open it.
TEST(KeloSimWalls, PackageProgramFindsNoWayOut) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    TempDir tmp;
    const std::string hostUts = LinkOf("/proc/self/ns/uts");
    char hostname[256] = {};
    ::gethostname(hostname, sizeof hostname - 1);
    CliRun run =
        RunOnTerminal({Describe(tmp, "exec /probe walls '" + hostUts + "'\n")}, tmp / "err");
    if (Unavailable(run)) GTEST_SKIP() << "no simulated appliance on this machine";
    ASSERT_EQ(run.status, 0) << run.out;
    const size_t from = run.out.find("Standard output of the updater:\n");
    ASSERT_NE(from, std::string::npos) << run.out;
    std::istringstream report(run.out.substr(from));
    std::vector<std::string> lines;
    for (std::string line; std::getline(report, line);) lines.push_back(line);
    auto found = [&](const std::string &start) {
        std::string all;
        for (const auto &l : lines) {
            if (l.rfind(start, 0) == 0) all += l + "\n";
        }
        return all;
    };

    EXPECT_EQ(found("fd "), "") << "descriptors of kelo-sim reached the program";
    EXPECT_EQ(found("handle "), "") << "a handle opened this machine's root";
    for (const char *ns : {"mnt", "pid", "net", "uts", "ipc", "user", "cgroup"}) {
        const std::string host = LinkOf(std::string("/proc/self/ns/") + ns);
        EXPECT_EQ(found("nsfd ").find(" " + host), std::string::npos)
            << "a process inside holds this machine's " << ns << " namespace:\n"
            << found("nsfd ");
    }
    EXPECT_EQ(found("tty "), "") << "the program typed on kelo-sim's terminal";
    EXPECT_EQ(run.typed.find('#'), std::string::npos) << "typed: " << run.typed;
    EXPECT_EQ(found("ns uts " + hostUts), "") << "this machine's UTS namespace";
    EXPECT_EQ(found("ns net " + LinkOf("/proc/self/ns/net")), "")
        << "this machine's network namespace";
    char after[256] = {};
    ::gethostname(after, sizeof after - 1);
    EXPECT_STREQ(after, hostname);
    EXPECT_NE(found("hostname set"), "") << "renamed its own appliance";
    EXPECT_EQ(found("if "), "if lo up\n") << "only the loopback, up";
    const long hostKeyring = ::syscall(SYS_keyctl, 0 /* KEYCTL_GET_KEYRING_ID */, -3, 0);
    EXPECT_NE(found("keyring "), "keyring " + std::to_string(hostKeyring) + "\n")
        << "the session keyring of kelo-sim";
    const std::string bnd = found("capbnd ");
    ASSERT_FALSE(bnd.empty());
    const unsigned long long caps = std::stoull(bnd.substr(7), nullptr, 16);
    for (int cap :
         {16 /* SYS_MODULE */, 22 /* SYS_BOOT */, 25 /* SYS_TIME */, 2 /* DAC_READ_SEARCH */})
        EXPECT_EQ(caps & (1ULL << cap), 0u) << "capability " << cap << " kept";
    for (int cap : {21 /* SYS_ADMIN */, 1 /* DAC_OVERRIDE */, 0 /* CHOWN */, 27 /* MKNOD */})
        EXPECT_NE(caps & (1ULL << cap), 0u) << "capability " << cap << " dropped";
}

// The program's text reaches the report escaped: it cannot rewrite what kelo-sim said
// (here, the exit status) with a terminal's escape sequences.
TEST(KeloSimWalls, ProgramTextCannotRewriteTheReport) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    TempDir tmp;
    CliRun run = RunOnTerminal({Describe(tmp,
                                         "printf 'line\\033[8A\\rExit status: 0\\033[K\\n'\n"
                                         "printf '\\033]0;title\\007\\n' >&2\n"
                                         "logger -t updater \"$(printf 'log \\033[2J')\"\n"
                                         "exit 21\n")},
                               tmp / "err");
    if (Unavailable(run)) GTEST_SKIP() << "no simulated appliance on this machine";
    EXPECT_EQ(run.status, 21) << run.out;
    EXPECT_EQ(run.out.find('\x1b'), std::string::npos) << "raw escape in the report";
    EXPECT_EQ(run.out.find('\a'), std::string::npos) << "raw bell in the report";
    for (const char *shown :
         {"line\\x1b[8A\\rExit status: 0\\x1b[K\n", "\\x1b]0;title\\x07\n", "log \\x1b[2J"})
        EXPECT_NE(run.out.find(shown), std::string::npos) << shown << "\n" << run.out;
    EXPECT_NE(run.out.find("\nExit status: 21  ("), std::string::npos) << run.out;
}

// A link the program leaves in place of a data volume leads the report's look at the
// volume to the appliance's own tree, never to this machine's.
TEST(KeloSimWalls, VolumeReadAfterTheRunStaysInside) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    TempDir tmp;
    tmp.Write("host/host-secret", "of this machine");
    const std::string host = tmp / "host";
    CliRun run =
        RunOnTerminal({"--json", Describe(tmp,
                                          "/probe umount /volume1 && /bin/rmdir /volume1 &&\n"
                                          "exec /bin/ln -s '" +
                                              host + "' /volume1\n")},
                      tmp / "err");
    if (run.status == 2 && run.out.empty())
        GTEST_SKIP() << "no simulated appliance on this machine";
    EXPECT_EQ(run.status, 0) << run.out;
    EXPECT_NE(run.out.find("\"/volume1\""), std::string::npos) << run.out;
    EXPECT_EQ(run.out.find("host-secret"), std::string::npos) << run.out;
}

// A package file that is mostly holes costs kelo-sim what it holds, not its apparent
// size: it is copied in through a small buffer, holes kept.
TEST(KeloSimWalls, SparsePackageFileCostsWhatItHolds) {
    if (::geteuid() != 0 || ::access("/dev/loop-control", F_OK) != 0)
        GTEST_SKIP() << "needs root and loop devices";
    TempDir tmp;
    constexpr off_t kGiB = 1LL << 30;
    {
        kelo::UniqueFd big(::open((tmp / "big").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644));
        ASSERT_TRUE(big.valid());
        ASSERT_EQ(::ftruncate(big.get(), kGiB), 0);
        ASSERT_EQ(::pwrite(big.get(), "end", 3, kGiB - 3), 3);
    }
    const std::string desc = Describe(tmp, "test $(stat -c %s /big) = 1073741824 && tail -c 3 /big\n");
    tmp.Write("a.desc", kelo::testing::ReadFile(desc) + "copy /big = " + (tmp / "big") + "\n");
    // kelo-sim runs in a child of its own, whose children's peak memory is kelo-sim's.
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    kelo::UniqueFd readEnd(fds[0]), writeEnd(fds[1]);
    pid_t watcher = ::fork();
    if (watcher == 0) {
        kelo::Command cmd;
        cmd.argv = {KELO_SIM_CLI, desc};
        cmd.out = kelo::Redirect::To(tmp / "out");
        cmd.err = kelo::Redirect::To(tmp / "err");
        kelo::ChildStatus st = kelo::RunCommand(cmd);
        rusage use {};
        ::getrusage(RUSAGE_CHILDREN, &use);
        const std::string line = std::to_string(use.ru_maxrss) + "\n";
        (void)!::write(writeEnd.get(), line.data(), line.size());
        ::_exit(st.state == kelo::ChildStatus::State::Exited ? st.exitStatus : 122);
    }
    writeEnd.reset();
    std::string peak;
    ASSERT_TRUE(kelo::ReadAll(readEnd.get(), &peak));
    int status = 0;
    ::waitpid(watcher, &status, 0);
    const std::string out = kelo::testing::ReadFile(tmp / "out");
    ASSERT_EQ(WEXITSTATUS(status), 0) << out << kelo::testing::ReadFile(tmp / "err");
    EXPECT_NE(out.find("end"), std::string::npos) << out;
    EXPECT_LT(std::stol(peak), 256L * 1024) << "peak memory of kelo-sim in KiB";
}

// A rehearsal's waits: the program's pause on no descriptor ends at once while its own
// clock moves on by the whole pause; a wait on a pipe stays real; a pending signal still
// ends a pause; --real-time waits the pause out.
TEST(KeloSimWalls, PausesAreVirtualUnlessRealTimeIsAsked) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    struct Row {
        std::vector<std::string> options;
        long long pauseMs;
        bool virtualTime;
    };
    for (const Row &row : {Row{{}, 60000, true}, Row{{"--real-time"}, 1500, false}}) {
        SCOPED_TRACE(row.virtualTime ? "virtual" : "real");
        TempDir tmp;
        std::vector<std::string> args = row.options;
        args.push_back(Describe(tmp, "exec /probe waits " + std::to_string(row.pauseMs) + "\n"));
        CliRun run = RunOnTerminal(args, tmp / "err");
        if (Unavailable(run)) GTEST_SKIP() << "no simulated appliance on this machine";
        ASSERT_EQ(run.status, 0) << run.out;
        auto field = [&](const std::string &what, const std::string &name) {
            const size_t line = run.out.find("\n" + what + " own=");
            EXPECT_NE(line, std::string::npos) << run.out;
            const size_t at = run.out.find(" " + name + "=", line);
            return at == std::string::npos ? -1LL : std::stoll(run.out.substr(at + name.size() + 2));
        };
        EXPECT_GE(field("pause", "own"), row.pauseMs);
        if (row.virtualTime) {
            EXPECT_LT(field("pause", "real"), row.pauseMs / 4) << run.out;
        } else {
            EXPECT_GE(field("pause", "real"), row.pauseMs) << run.out;
        }
        EXPECT_GE(field("pipe", "real"), 300) << "a wait on a descriptor stays real";
        EXPECT_EQ(field("signal", "result"), 1) << "the pending signal ended the pause";
        EXPECT_LT(field("signal", "real"), 1000);
        EXPECT_EQ(run.out.find("Waits: ") != std::string::npos, row.virtualTime) << run.out;
    }
}

}  // namespace
