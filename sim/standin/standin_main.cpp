// One program that stands in for every tool the simulated appliance must not take
// from the host (cksum with "-o 3", sfdisk, insmod, rmmod, the BIOS flash tool, the
// cluster tools, hwmgrd). It is copied under each name and acts by that name: it
// records the call in the appliance's call log, fails when the plan says so, and
// otherwise does its small job. Outside an appliance (no plan file) it records
// nothing; the package builder uses its cksum that way on a workstation.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "internal/base/fd_io.h"
#include "sim/standin/posix_cksum.h"
#include "sim/standin/standin_protocol.h"

namespace {

std::string BaseName(const char *path) {
    const char *slash = std::strrchr(path, '/');
    return slash != nullptr ? slash + 1 : path;
}

// Records the call and tells whether it must fail. The log is locked so that the
// call numbers stay right when stand-ins run at the same time.
bool RecordCall(const std::string &program, int argc, char **argv, sim::StandinPlan *plan) {
    int planFd = ::open(sim::kStandinPlanFile, O_RDONLY | O_CLOEXEC);
    if (planFd < 0) return false;
    std::string planText;
    (void)kelo::ReadAll(planFd, &planText);
    ::close(planFd);
    for (auto &p : sim::ParsePlans(planText)) {
        if (p.program == program) *plan = p;
    }

    int logFd = ::open(sim::kCallLogFile, O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (logFd < 0) return false;
    ::flock(logFd, LOCK_EX);
    std::string log;
    (void)kelo::ReadAll(logFd, &log);
    sim::StandinCall call;
    call.program = program;
    call.args.assign(argv + 1, argv + argc);
    call.number = 1;
    for (const auto &c : sim::ParseCallLog(log)) {
        if (c.program == program) ++call.number;
    }
    call.failed = plan->failAlways || plan->failOnCalls.count(call.number) != 0;
    (void)kelo::WriteAll(logFd, sim::FormatCall(call));
    ::flock(logFd, LOCK_UN);
    ::close(logFd);
    return call.failed;
}

int Cksum(int argc, char **argv) {
    int first = 1;
    if (argc > 1 && std::strcmp(argv[1], "-o") == 0) {
        if (argc < 3 || std::strcmp(argv[2], "3") != 0) {
            std::fprintf(stderr, "cksum: only the POSIX CRC (-o 3) is available\n");
            return 1;
        }
        first = 3;
    }
    auto sum = [](int fd, sim::PosixCksum *crc) {
        char buf[65536];
        for (;;) {
            ssize_t n = ::read(fd, buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return false;
            if (n == 0) return true;
            crc->Update(buf, static_cast<size_t>(n));
        }
    };
    if (first >= argc) {
        sim::PosixCksum crc;
        if (!sum(0, &crc)) return 1;
        std::printf("%u %llu\n", crc.Finish(), static_cast<unsigned long long>(crc.Size()));
        return 0;
    }
    int status = 0;
    for (int i = first; i < argc; ++i) {
        int fd = ::open(argv[i], O_RDONLY | O_CLOEXEC);
        sim::PosixCksum crc;
        if (fd < 0 || !sum(fd, &crc)) {
            std::fprintf(stderr, "cksum: %s: %s\n", argv[i], std::strerror(errno));
            status = 1;
        } else {
            std::printf("%u %llu %s\n", crc.Finish(), static_cast<unsigned long long>(crc.Size()),
                        argv[i]);
        }
        if (fd >= 0) ::close(fd);
    }
    return status;
}

// Runs a program with an argv[0] of the caller's choice: tracing starts programs under
// their path, but the tool reads its package directory from its first word.
int ExecAs(int argc, char **argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: kelo-sim-exec ARGV0 PROGRAM [ARG...]\n");
        return 127;
    }
    std::vector<char *> args;
    args.push_back(argv[1]);
    for (int i = 3; i < argc; ++i) args.push_back(argv[i]);
    args.push_back(nullptr);
    ::execv(argv[2], args.data());
    const int error = errno;
    std::fprintf(stderr, "kelo-sim-exec: %s: %s\n", argv[2], std::strerror(error));
    // As a shell tells them apart: 127 for a program that is not there, 126 for one that
    // cannot be started.
    return error == ENOENT ? 127 : 126;
}

}  // namespace

int main(int argc, char **argv) {
    std::string program = BaseName(argc > 0 ? argv[0] : "");
    if (program == "kelo-sim-exec") return ExecAs(argc, argv);

    sim::StandinPlan plan;
    if (RecordCall(program, argc, argv, &plan)) {
        std::fprintf(stderr, "%s: failing as planned\n", program.c_str());
        if (plan.killSignal != 0) {
            std::signal(plan.killSignal, SIG_DFL);
            ::raise(plan.killSignal);
        }
        return plan.failStatus;
    }
    if (program == "cksum") return Cksum(argc, argv);
    if (program == "hwmgrd") {
        // Stays until it is stopped, as the daemon would.
        for (;;) ::pause();
    }
    std::fputs(plan.output.c_str(), stdout);
    return 0;
}
