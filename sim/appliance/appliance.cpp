#include "sim/appliance/appliance.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/sem.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "internal/base/fd_io.h"
#include "internal/base/owners.h"
#include "internal/proc/spawn.h"
#include "sim/appliance/ext2_image.h"
#include "sim/appliance/loop_device.h"
#include "sim/appliance/root_builder.h"
#include "sim/appliance/volume_image.h"
#include "sim/appliance/write_trace.h"

#ifndef KELO_SIM_UPDATER_BINARY
#define KELO_SIM_UPDATER_BINARY ""
#endif
#ifndef KELO_SIM_STANDIN_BINARY
#define KELO_SIM_STANDIN_BINARY ""
#endif
#ifndef KELO_SIM_CKSUM
#define KELO_SIM_CKSUM ""
#endif
// Where an installed copy keeps the same programs, relative to the prefix.
#ifndef KELO_SIM_INSTALLED_UPDATER
#define KELO_SIM_INSTALLED_UPDATER ""
#endif
#ifndef KELO_SIM_INSTALLED_STANDIN
#define KELO_SIM_INSTALLED_STANDIN ""
#endif
#ifndef KELO_SIM_INSTALLED_CKSUM
#define KELO_SIM_INSTALLED_CKSUM ""
#endif

namespace sim {
namespace {

namespace fs = std::filesystem;

constexpr const char *kPath = "PATH=/bin:/sbin:/usr/bin:/usr/sbin";
constexpr const char *kExecAs = "/.kelo-sim/bin/kelo-sim-exec";

// What the file holds, or what could be read of it: a /proc file of a process that ends
// meanwhile fails its read (ESRCH), which a stream would turn into an exception.
std::string ReadHostFile(const std::string &path) {
    kelo::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    std::string out;
    if (fd.valid()) (void)kelo::ReadAll(fd.get(), &out);
    return out;
}

std::string ReadFd(int fd) {
    std::string out;
    (void)kelo::ReadAll(fd, &out);
    return out;
}

void WriteFd(int fd, const void *data, size_t len) {
    (void)kelo::WriteAll(fd, data, len);
}

// A forked child keeps only the descriptors it is told to keep (and 0, 1, 2), so that
// no appliance holds another's loop devices or pipes open.
void CloseAllExcept(std::initializer_list<int> keep) {
    std::vector<int> open;
    if (DIR *d = ::opendir("/proc/self/fd")) {
        while (dirent *e = ::readdir(d)) {
            int fd = std::atoi(e->d_name);
            if (e->d_name[0] != '.' && fd > 2 && fd != ::dirfd(d)) open.push_back(fd);
        }
        ::closedir(d);
    }
    for (int fd : open) {
        bool kept = false;
        for (int k : keep) kept = kept || k == fd;
        if (!kept) ::close(fd);
    }
}

[[noreturn]] void ChildFail(int fd, const std::string &message) {
    WriteFd(fd, message.data(), message.size());
    ::_exit(1);
}

// PID 1 of the appliance: reaps whatever ends inside until it is killed.
[[noreturn]] void ReapForever() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGCHLD);
    for (;;) {
        int sig = 0;
        sigwait(&set, &sig);
        while (::waitpid(-1, nullptr, WNOHANG) > 0) {
        }
    }
}

bool MountedUnder(const std::string &dir) {
    std::ifstream in("/proc/self/mountinfo");
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string id, parent, devno, root, mountPoint;
        fields >> id >> parent >> devno >> root >> mountPoint;
        if (mountPoint == dir || mountPoint.rfind(dir + "/", 0) == 0) return true;
    }
    return false;
}

std::string Relative(const std::string &path) {
    size_t i = 0;
    while (i < path.size() && path[i] == '/') ++i;
    return i == path.size() ? "." : path.substr(i);
}

std::vector<pid_t> ChildrenOf(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
    std::vector<pid_t> children;
    pid_t child;
    while (in >> child) children.push_back(child);
    return children;
}

// The program a run started: the runner's child, or that child's child when the
// tracer sits between them; -1 while there is none yet. A child of the tracer that still
// runs the tracer is not the program (yet): one of the tracer's start-up probes, which
// end at once, or the program before its exec. Taking it would end the run early.
pid_t RunProgramPid(pid_t runner, bool traced) {
    pid_t pid = runner;
    for (int depth = traced ? 2 : 1; depth > 0; --depth) {
        std::vector<pid_t> children = ChildrenOf(pid);
        if (children.empty()) return -1;
        pid = children.front();
    }
    if (traced && ReadHostFile("/proc/" + std::to_string(pid) + "/comm") == "strace\n") return -1;
    return pid;
}

// The pid of a process in the innermost PID namespace it belongs to; -1 when gone.
pid_t InnermostPid(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("NSpid:", 0) != 0) continue;
        std::istringstream fields(line.substr(6));
        pid_t last = -1;
        pid_t p;
        while (fields >> p) last = p;
        return last;
    }
    return -1;
}

// True until the process has ended (a zombie has ended).
bool Alive(pid_t pid) {
    const std::string stat = ReadHostFile("/proc/" + std::to_string(pid) + "/stat");
    size_t paren = stat.rfind(')');
    return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] != 'Z';
}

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

// An installed program runs beside the others of its prefix (bin/kelo-sim, sbin/updater,
// libexec/kelo-sim/...); one run from the build tree uses that tree's programs.
std::string InstalledOr(const char *relative, const char *built) {
    std::error_code ec;
    fs::path self = fs::read_symlink("/proc/self/exe", ec);
    if (!ec && relative[0] != '\0') {
        fs::path installed = self.parent_path().parent_path() / relative;
        if (::access(installed.c_str(), X_OK) == 0) return installed.string();
    }
    return built;
}

// One byte with room for one descriptor beside it, the way SCM_RIGHTS carries it.
struct FdMessage {
    char byte = 0;
    iovec iov{&byte, 1};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr msg{};
    FdMessage() {
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
    }
    FdMessage(const FdMessage &) = delete;
    FdMessage &operator=(const FdMessage &) = delete;
};

bool SendFd(int socket, int fd) {
    FdMessage m;
    cmsghdr *c = CMSG_FIRSTHDR(&m.msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(c), &fd, sizeof fd);
    return ::sendmsg(socket, &m.msg, 0) == 1;
}

int ReceiveFd(int socket) {
    FdMessage m;
    ssize_t n;
    while ((n = ::recvmsg(socket, &m.msg, MSG_CMSG_CLOEXEC)) < 0 && errno == EINTR) {
    }
    cmsghdr *c = n == 1 ? CMSG_FIRSTHDR(&m.msg) : nullptr;
    if (c == nullptr || c->cmsg_type != SCM_RIGHTS) return -1;
    int fd = -1;
    std::memcpy(&fd, CMSG_DATA(c), sizeof fd);
    return fd;
}

// e2fsck's lines that tell what it found and changed: its pass headings, its version
// and its closing count of files and blocks are left out.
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

}  // namespace

std::string DefaultUpdaterBinary() {
    return InstalledOr(KELO_SIM_INSTALLED_UPDATER, KELO_SIM_UPDATER_BINARY);
}
std::string DefaultStandinBinary() {
    return InstalledOr(KELO_SIM_INSTALLED_STANDIN, KELO_SIM_STANDIN_BINARY);
}
std::string DefaultCksumProgram() {
    return InstalledOr(KELO_SIM_INSTALLED_CKSUM, KELO_SIM_CKSUM);
}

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

struct Appliance::Disk {
    std::string device;  // a partition's device node, or an ext4 volume's mount point
    std::unique_ptr<LoopDevice> loop;
    bool volume = false;
};

Appliance::Appliance(ApplianceConfig config) : config_(std::move(config)) {
    if (::geteuid() != 0) throw SkipError("the simulated appliance needs root");
    if (config_.updaterBinary.empty()) config_.updaterBinary = DefaultUpdaterBinary();
    if (config_.standinBinary.empty()) config_.standinBinary = DefaultStandinBinary();
    for (const auto *bin : {&config_.updaterBinary, &config_.standinBinary}) {
        if (::access(bin->c_str(), X_OK) != 0) throw std::runtime_error("not executable: " + *bin);
    }
    // Refused before anything is built: reading a FIFO blocks, a device has no end.
    std::vector<const HostCopy *> sources;
    for (const auto &c : config_.copies) sources.push_back(&c);
    for (const PartitionConfig *p : {&config_.boot, &config_.factory}) {
        for (const auto &c : p->copies) sources.push_back(&c);
    }
    for (const auto &d : config_.disks) {
        for (const auto &c : d.copies) sources.push_back(&c);
    }
    for (const HostCopy *c : sources) {
        std::string found = UncopyableIn(c->hostPath);
        if (!found.empty())
            throw std::runtime_error("cannot copy " + c->hostPath + " to " + c->path + ": " +
                                     found + " (only files, directories and symbolic links)");
    }
    if (::access("/usr/bin/strace", X_OK) != 0)
        throw std::runtime_error(
            "/usr/bin/strace is needed to record progress (Debian package strace)");
    std::string pattern = (fs::temp_directory_path() / "kelo-sim.XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    base_ = pattern;
    rootDir_ = base_ + "/root";
    try {
        fs::create_directories(rootDir_);
        fs::create_directories(base_ + "/ovl");
        BuildImages();
        syslog_ = std::make_unique<SyslogReceiver>();
        StartKeeper();
        syslog_->Start();
    } catch (...) {
        Shutdown();
        throw;
    }
}

Appliance::~Appliance() {
    Shutdown();
}

void Appliance::BuildImages() {
    std::vector<const PartitionConfig *> parts = {&config_.boot, &config_.factory};
    for (const auto &d : config_.disks) parts.push_back(&d);
    fs::create_directories(base_ + "/images");
    for (const PartitionConfig *p : parts) {
        if (!IsPlainAbsolute(p->device)) throw std::runtime_error("bad device path " + p->device);
        std::string name = fs::path(p->device).filename().string();
        std::string stage = base_ + "/stage/" + name;
        fs::create_directories(stage);
        for (const auto &copy : p->copies) {
            fs::path to = fs::path(stage) / Relative(copy.path);
            fs::create_directories(to.parent_path());
            fs::copy(copy.hostPath, to,
                     fs::copy_options::recursive | fs::copy_options::copy_symlinks);
        }
        for (const auto &f : p->files) {
            if (!IsPlainAbsolute("/" + Relative(f.path)))
                throw std::runtime_error("bad path " + f.path);
            fs::path to = fs::path(stage) / Relative(f.path);
            fs::create_directories(to.parent_path());
            std::ofstream(to, std::ios::binary) << f.content;
            fs::permissions(to, static_cast<fs::perms>(f.mode));
        }
        std::string image = base_ + "/images/" + name + ".img";
        std::string error;
        bool made = p->fs == PartitionFs::Ext2 ? MakeExt2Image(image, p->sizeBytes, stage, &error)
                                               : MakeBlankImage(image, p->sizeBytes, &error);
        if (!made) throw std::runtime_error(error);
        auto disk = std::make_unique<Disk>();
        disk->device = p->device;
        disk->loop = LoopDevice::Attach(image, &error);
        if (!disk->loop) {
            if (::access("/dev/loop-control", F_OK) != 0) throw SkipError(error);
            throw std::runtime_error(error);
        }
        disks_.push_back(std::move(disk));
    }
    for (const auto &v : config_.volumes) {
        if (v.fs != VolumeFs::Ext4) continue;
        if (!IsPlainAbsolute(v.mountPoint))
            throw std::runtime_error("bad volume path " + v.mountPoint);
        std::string image = base_ + "/images/volume" + std::to_string(disks_.size()) + ".img";
        std::string error;
        if (!MakeVolumeImage(image, v.sizeBytes, &error)) throw std::runtime_error(error);
        auto disk = std::make_unique<Disk>();
        disk->device = v.mountPoint;
        disk->volume = true;
        disk->loop = LoopDevice::Attach(image, &error);
        if (!disk->loop) throw std::runtime_error(error);
        disks_.push_back(std::move(disk));
    }
}

void Appliance::StartKeeper() {
    int pidPipe[2];
    int readyPipe[2];
    if (::pipe2(pidPipe, O_CLOEXEC) != 0 || ::pipe2(readyPipe, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");
    kelo::UniqueFd pidRead(pidPipe[0]), pidWrite(pidPipe[1]);
    kelo::UniqueFd readyRead(readyPipe[0]), readyWrite(readyPipe[1]);

    RootPlan plan;
    plan.config = &config_;
    plan.root = rootDir_;
    plan.ovl = base_ + "/ovl";
    plan.syslogSocket = syslog_->Socket();
    for (const auto &d : disks_) {
        if (d->volume)
            plan.volumeDevices.emplace_back(d->device, d->loop->Path());
        else
            plan.blockNodes.emplace_back(d->device, d->loop->Device());
    }

    pid_t parent = ::getpid();
    std::fflush(nullptr);
    middle_ = ::fork();
    if (middle_ < 0) throw std::runtime_error("fork failed");
    if (middle_ == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != parent) ::_exit(1);
        CloseAllExcept({pidWrite.get(), readyWrite.get(), plan.syslogSocket});
        int hostMounts = ::open("/proc/self/ns/mnt", O_RDONLY | O_CLOEXEC);
        if (::unshare(CLONE_NEWNS | CLONE_NEWIPC | CLONE_NEWPID) != 0)
            ChildFail(readyWrite.get(), std::string("skip:unshare: ") + std::strerror(errno));
        if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            ChildFail(readyWrite.get(),
                      std::string("skip:private mounts: ") + std::strerror(errno));
        sigset_t chld;
        sigemptyset(&chld);
        sigaddset(&chld, SIGCHLD);
        ::sigprocmask(SIG_BLOCK, &chld, nullptr);
        pid_t keeper = ::fork();
        if (keeper == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            ::close(pidWrite.get());
            std::string error = BuildRoot(plan);
            if (!error.empty()) ChildFail(readyWrite.get(), error);
            ::close(plan.syslogSocket);
            if (config_.hwmgrdRunning) {
                pid_t daemon = ::fork();
                if (daemon == 0) {
                    sigprocmask(SIG_UNBLOCK, &chld, nullptr);
                    char *argv[] = {const_cast<char *>("/usr/kelo/sbin/hwmgrd"), nullptr};
                    char *envp[] = {const_cast<char *>(kPath), nullptr};
                    ::execve(argv[0], argv, envp);
                    ::_exit(127);
                }
                std::ofstream("/var/run/hwmgrd.pid") << daemon << "\n";
            }
            WriteFd(readyWrite.get(), "OK", 2);
            ::close(readyWrite.get());
            ReapForever();
        }
        // Only the keeper (and runs) stay in the appliance's mount namespace, so that
        // the keeper's end takes every mount with it, whoever reaps it and when.
        if (hostMounts >= 0) ::setns(hostMounts, CLONE_NEWNS);
        WriteFd(pidWrite.get(), &keeper, sizeof keeper);
        ::close(pidWrite.get());
        ::close(readyWrite.get());
        int status = 0;
        while (keeper > 0 && ::waitpid(keeper, &status, 0) < 0 && errno == EINTR) {
        }
        ::_exit(0);
    }
    pidWrite.reset();
    readyWrite.reset();
    std::string pidBytes = ReadFd(pidRead.get());
    std::string ready = ReadFd(readyRead.get());
    if (pidBytes.size() == sizeof(pid_t)) std::memcpy(&keeper_, pidBytes.data(), sizeof(pid_t));
    if (ready != "OK") {
        if (ready.rfind("skip:", 0) == 0) throw SkipError(ready.substr(5));
        throw std::runtime_error("building the appliance failed: " +
                                 (ready.empty() ? std::string("keeper died") : ready));
    }
}

void Appliance::Shutdown() {
    // Killing PID 1 ends every process of the appliance; the last one to go takes
    // the mount namespace, and with it every mount, before it can be reaped.
    if (keeper_ > 0) ::kill(keeper_, SIGKILL);
    // Its parent reaps it and then ends; waiting for the parent is waiting for both.
    if (middle_ > 0) {
        int status;
        while (::waitpid(middle_, &status, 0) < 0 && errno == EINTR) {
        }
    }
    keeper_ = -1;
    middle_ = -1;
    disks_.clear();
    syslog_.reset();
    if (!base_.empty()) {
        // Nothing of the appliance is mounted in this namespace; should anything be,
        // leave the directory rather than delete through a mount.
        std::error_code ec;
        if (!MountedUnder(base_)) fs::remove_all(base_, ec);
        base_.clear();
    }
}

pid_t Appliance::ForkInside(bool enterPid, const std::function<int()> &body) {
    if (keeper_ <= 0) throw std::runtime_error("the appliance is not running");
    std::string ns = "/proc/" + std::to_string(keeper_) + "/ns/";
    kelo::UniqueFd mnt(::open((ns + "mnt").c_str(), O_RDONLY | O_CLOEXEC));
    kelo::UniqueFd ipc(::open((ns + "ipc").c_str(), O_RDONLY | O_CLOEXEC));
    kelo::UniqueFd pid(::open((ns + "pid").c_str(), O_RDONLY | O_CLOEXEC));
    if (!mnt.valid() || !ipc.valid() || !pid.valid())
        throw std::runtime_error("the appliance is gone");
    pid_t parent = ::getpid();
    std::fflush(nullptr);
    pid_t child = ::fork();
    if (child != 0) return child;

    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(125);
    if (::setns(ipc.get(), CLONE_NEWIPC) != 0 || ::setns(mnt.get(), CLONE_NEWNS) != 0 ||
        (enterPid && ::setns(pid.get(), CLONE_NEWPID) != 0)) {
        std::fprintf(stderr, "kelo-sim: cannot enter the appliance: %s\n", std::strerror(errno));
        ::_exit(125);
    }
    if (!enterPid) ::_exit(body());
    // Only children join the PID namespace.
    pid_t inner = ::fork();
    if (inner == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        ::_exit(body());
    }
    int status = 0;
    while (inner > 0 && ::waitpid(inner, &status, 0) < 0 && errno == EINTR) {
    }
    // The status of the inner child is passed on as this process's own.
    if (WIFSIGNALED(status)) {
        ::signal(WTERMSIG(status), SIG_DFL);
        ::prctl(PR_SET_DUMPABLE, 0);
        ::kill(::getpid(), WTERMSIG(status));
    }
    ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 125);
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
    kelo::UniqueFd devNull(::open("/dev/null", O_RDONLY | O_CLOEXEC));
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

    // The watch's filter is installed by the runner just before it starts the program,
    // and its listener comes back over this pair.
    const bool watch = options.watchWrites || options.powerCut.Armed() || options.diskError.Armed();
    const long alsoNr = options.diskError.Armed() ? DiskErrorCallNr(options.diskError.call) : -1;
    kelo::UniqueFd listenerTake, listenerGive;
    if (watch) {
        int pair[2];
        if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0)
            throw std::runtime_error("socketpair failed");
        listenerTake.reset(pair[0]);
        listenerGive.reset(pair[1]);
    }

    pid_t runner = ForkInside(true, [&]() -> int {
        ::dup2(devNull.get(), 0);
        ::dup2(outWrite.get(), 1);
        ::dup2(errWrite.get(), 2);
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
        char *envp[] = {const_cast<char *>(kPath), nullptr};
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

int Appliance::OpenInRoot(const std::string &path, int flags, mode_t mode) const {
    if (keeper_ <= 0) return -1;
    kelo::UniqueFd root(::open(("/proc/" + std::to_string(keeper_) + "/root").c_str(),
                               O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!root.valid()) return -1;
    open_how how{};
    how.flags = static_cast<uint64_t>(flags | O_CLOEXEC);
    how.mode = (flags & O_CREAT) != 0 ? mode : 0;
    how.resolve = RESOLVE_IN_ROOT | RESOLVE_NO_MAGICLINKS;
    return static_cast<int>(
        ::syscall(SYS_openat2, root.get(), Relative(path).c_str(), &how, sizeof how));
}

std::optional<std::string> Appliance::ReadFile(const std::string &path) const {
    kelo::UniqueFd fd(OpenInRoot(path, O_RDONLY));
    if (!fd.valid()) return std::nullopt;
    return ReadFd(fd.get());
}

std::string Appliance::MountTable() const {
    // The keeper sits at the root, so its table lists the mounts as the root sees them.
    return keeper_ > 0 ? ReadHostFile("/proc/" + std::to_string(keeper_) + "/mounts")
                       : std::string();
}

bool Appliance::Exists(const std::string &path) const {
    kelo::UniqueFd fd(OpenInRoot(path, O_PATH));
    return fd.valid();
}

void Appliance::WriteFile(const std::string &path, const std::string &content, mode_t mode) {
    fs::path rel = Relative(path);
    std::string dir;
    for (const auto &part : rel.parent_path()) {
        dir += "/" + part.string();
        kelo::UniqueFd parent(
            OpenInRoot(fs::path(dir).parent_path().string(), O_PATH | O_DIRECTORY));
        if (!parent.valid()) throw std::runtime_error("cannot reach " + dir);
        if (::mkdirat(parent.get(), part.c_str(), 0755) != 0 && errno != EEXIST)
            throw std::runtime_error("cannot create " + dir);
    }
    kelo::UniqueFd fd(OpenInRoot(path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, mode));
    if (!fd.valid()) throw std::runtime_error("cannot write " + path + ": " + std::strerror(errno));
    WriteFd(fd.get(), content.data(), content.size());
    ::fchmod(fd.get(), mode);
}

void Appliance::Remove(const std::string &path) {
    fs::path rel = Relative(path);
    kelo::UniqueFd parent(OpenInRoot("/" + rel.parent_path().string(), O_PATH | O_DIRECTORY));
    if (!parent.valid()) return;
    if (::unlinkat(parent.get(), rel.filename().c_str(), 0) != 0 && errno == EISDIR)
        ::unlinkat(parent.get(), rel.filename().c_str(), AT_REMOVEDIR);
}

std::vector<std::pair<pid_t, std::string>> Appliance::Processes() const {
    std::vector<std::pair<pid_t, std::string>> found;
    if (keeper_ <= 0) return found;
    std::error_code ec;
    std::string ours = fs::read_symlink("/proc/" + std::to_string(keeper_) + "/ns/pid", ec);
    if (ec) return found;
    for (const auto &e : fs::directory_iterator("/proc", ec)) {
        std::string name = e.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        pid_t pid = std::stoi(name);
        std::error_code err;
        if (pid == keeper_ || fs::read_symlink(e.path() / "ns/pid", err) != ours || err) continue;
        // A zombie has ended; its parent inside the appliance reaps it.
        if (!Alive(pid)) continue;
        std::string comm = ReadHostFile(e.path().string() + "/comm");
        if (!comm.empty() && comm.back() == '\n') comm.pop_back();
        found.emplace_back(pid, comm);
    }
    return found;
}

std::optional<int> Appliance::SemaphoreValue(int key) {
    pid_t child = ForkInside(false, [key]() -> int {
        int id = ::semget(static_cast<key_t>(key), 1, 0);
        if (id < 0) return errno == ENOENT ? 100 : 101;
        int value = ::semctl(id, 0, GETVAL);
        return value >= 0 && value < 100 ? value : 101;
    });
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) > 100)
        throw std::runtime_error("cannot read the semaphore");
    if (WEXITSTATUS(status) == 100) return std::nullopt;
    return WEXITSTATUS(status);
}

std::string Appliance::LoopPath(const std::string &device) const {
    for (const auto &d : disks_) {
        if (d->device == device) return d->loop->Path();
    }
    return {};
}

std::map<std::string, std::string> Appliance::PartitionFiles(const std::string &device,
                                                             std::map<std::string, mode_t> *modes) {
    dev_t number = 0;
    for (const auto &d : disks_) {
        if (d->device == device) number = d->loop->Device();
    }
    if (number == 0) throw std::runtime_error("no partition " + device);
    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    kelo::UniqueFd readEnd(pipeFds[0]), writeEnd(pipeFds[1]);
    // The partition is mounted inside the appliance's namespace, where the root is the
    // appliance's own, and its files come back over the pipe: nothing the programs
    // inside left there (a link, a changed /dev) can lead this process to the host's files.
    pid_t child = ForkInside(false, [&]() -> int {
        readEnd.reset();
        // A namespace of its own for the look, over a /dev of its own holding a fresh node.
        if (::unshare(CLONE_NEWNS) != 0 ||
            ::mount("tmpfs", "/dev", "tmpfs", MS_NOSUID | MS_NOEXEC, "mode=0700,size=64k") != 0 ||
            ::mknod("/dev/part", S_IFBLK | 0600, number) != 0 || ::mkdir("/dev/peek", 0700) != 0)
            return 2;
        if (::mount("/dev/part", "/dev/peek", "ext2", MS_RDONLY | MS_SILENT, nullptr) != 0) {
            // Still mounted read-write by someone inside: a second mount must match.
            if (errno != EBUSY ||
                ::mount("/dev/part", "/dev/peek", "ext2", MS_SILENT, nullptr) != 0)
                return 2;
        }
        std::error_code ec;
        for (fs::recursive_directory_iterator it("/dev/peek", ec), end; !ec && it != end;
             it.increment(ec)) {
            struct stat st {};
            if (::lstat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
            std::string name = fs::relative(it->path(), "/dev/peek").string();
            std::string content = ReadHostFile(it->path().string());
            std::string head = name + '\0' + std::to_string(st.st_mode & 07777) + '\0' +
                               std::to_string(content.size()) + '\0';
            if (!kelo::WriteAll(writeEnd.get(), head) || !kelo::WriteAll(writeEnd.get(), content))
                return 3;
        }
        return ec ? 3 : 0;
    });
    writeEnd.reset();
    std::string stream = ReadFd(readEnd.get());
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        throw std::runtime_error("cannot read partition " + device);
    std::map<std::string, std::string> files;
    for (size_t at = 0; at < stream.size();) {
        size_t nameEnd = stream.find('\0', at);
        size_t modeEnd = nameEnd == std::string::npos ? nameEnd : stream.find('\0', nameEnd + 1);
        size_t sizeEnd = modeEnd == std::string::npos ? modeEnd : stream.find('\0', modeEnd + 1);
        if (sizeEnd == std::string::npos)
            throw std::runtime_error("cannot read partition " + device);
        std::string name = stream.substr(at, nameEnd - at);
        size_t size = std::stoull(stream.substr(modeEnd + 1, sizeEnd - modeEnd - 1));
        if (size > stream.size() - sizeEnd - 1)
            throw std::runtime_error("cannot read partition " + device);
        files[name] = stream.substr(sizeEnd + 1, size);
        if (modes != nullptr)
            (*modes)[name] =
                static_cast<mode_t>(std::stoul(stream.substr(nameEnd + 1, modeEnd - nameEnd - 1)));
        at = sizeEnd + 1 + size;
    }
    return files;
}

std::map<std::string, std::string> Appliance::VolumeFiles(const std::string &mountPoint) const {
    std::map<std::string, std::string> files;
    if (keeper_ <= 0) return files;
    std::string top = "/proc/" + std::to_string(keeper_) + "/root" + mountPoint;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(top, ec), end; !ec && it != end; it.increment(ec)) {
        if (it->is_regular_file() && !it->is_symlink())
            files[it->path().lexically_relative(top).string()] = ReadHostFile(it->path().string());
    }
    return files;
}

std::vector<WatchedMedium> Appliance::Media() const {
    std::vector<WatchedMedium> media;
    for (const auto &d : disks_) {
        if (!d->volume) media.push_back({d->device, d->loop->Device()});
    }
    for (const auto &v : config_.volumes) {
        struct stat st {};
        std::string reach = "/proc/" + std::to_string(keeper_) + "/root" + v.mountPoint;
        if (::stat(reach.c_str(), &st) == 0) media.push_back({v.mountPoint, st.st_dev});
    }
    return media;
}

void Appliance::CutPower(const PowerCut &when, PowerCutResult *cut) {
    cut->happened = true;
    // Everything of the run stops where it stands; the one call at the moment is held
    // by the watch and never made. Stopping twice catches a child forked meanwhile.
    for (int round = 0; round < 2; ++round) {
        for (const auto &[pid, name] : Processes()) ::kill(pid, SIGSTOP);
    }
    // The medium is the loop device's backing file: it holds what the file systems
    // handed to the device. Dirty pages still in the page cache (file data, and
    // metadata in the block device's own cache) had not reached it, and a real cut
    // loses them; reading /dev/loopN through its cache would wrongly include them.
    // The other bound: everything the run wrote had reached the media.
    if (when.flushed) ::sync();
    std::string dir = base_ + "/cut";
    fs::create_directories(dir);
    std::vector<std::pair<Disk *, std::string>> copies;
    for (const auto &d : disks_) {
        std::string copy = dir + "/" + fs::path(d->device).filename().string() + ".img";
        fs::copy_file(d->loop->Image(), copy, fs::copy_options::overwrite_existing);
        copies.emplace_back(d.get(), copy);
    }
    for (int round = 0; round < 50; ++round) {
        auto alive = Processes();
        if (alive.empty()) break;
        for (const auto &[pid, name] : alive) ::kill(pid, SIGKILL);
        ::usleep(20000);
    }
    // Mounts made in the appliance's own namespace fall with the power too.
    std::vector<dev_t> devices;
    for (const auto &[disk, copy] : copies) devices.push_back(disk->loop->Device());
    // Inside the appliance's PID namespace, where its /proc describes the caller.
    pid_t unmounter = ForkInside(true, [&devices]() -> int {
        std::vector<std::string> points;
        std::ifstream in("/proc/self/mountinfo");
        for (std::string line; std::getline(in, line);) {
            std::istringstream fields(line);
            std::string id, parent, devno, root, mountPoint;
            fields >> id >> parent >> devno >> root >> mountPoint;
            unsigned major = 0, minor = 0;
            if (std::sscanf(devno.c_str(), "%u:%u", &major, &minor) != 2) continue;
            for (dev_t d : devices) {
                if (makedev(major, minor) == d) points.push_back(mountPoint);
            }
        }
        for (const auto &p : points) ::umount2(p.c_str(), MNT_DETACH);
        return 0;
    });
    int unmounted = 0;
    while (::waitpid(unmounter, &unmounted, 0) < 0 && errno == EINTR) {
    }
    // The run's mounts go with its mount namespace, each one flushing what it held onto
    // the live device; the copies are put back only once nobody has the device mounted.
    for (auto &[disk, copy] : copies) {
        MediumAfterCut m;
        m.medium = disk->device;
        const PartitionConfig *config = &config_.boot;
        if (disk->device == config_.factory.device) config = &config_.factory;
        for (const auto &p : config_.disks) {
            if (p.device == disk->device) config = &p;
        }
        if (disk->volume || config->fs == PartitionFs::Ext2) {
            kelo::Command fsck;
            fsck.argv = {"/sbin/e2fsck", "-fy", copy};
            fsck.err = kelo::Redirect::ToStdout();
            std::string out;
            kelo::ChildStatus st = kelo::RunCapture(fsck, &out);
            m.fsckStatus = st.state == kelo::ChildStatus::State::Exited ? st.exitStatus : 8;
            m.repairs = RepairLines(out);
        }
        kelo::UniqueFd dev;
        for (int tries = 0; tries < 500 && !dev.valid(); ++tries) {
            dev.reset(::open(disk->loop->Path().c_str(), O_WRONLY | O_EXCL | O_CLOEXEC));
            if (!dev.valid()) ::usleep(20000);
        }
        if (!dev.valid())
            throw std::runtime_error("after the cut " + disk->device + " stays in use");
        std::string image = ReadHostFile(copy);
        if (!kelo::WriteAll(dev.get(), image.data(), image.size()) || ::fsync(dev.get()) != 0)
            throw std::runtime_error("cannot put the repaired copy back on " + disk->device);
        cut->media.push_back(std::move(m));
    }
    // The unit that starts again mounts its repaired volumes where they were.
    for (const auto &v : config_.volumes) {
        if (v.fs == VolumeFs::Tmpfs) {
            cut->media.push_back({v.mountPoint, -1, {}});
            continue;
        }
        // Inside, the root is the appliance's own and its /dev holds no node of the
        // volume's loop device: the device is reached through a descriptor opened here.
        kelo::UniqueFd node(::open(LoopPath(v.mountPoint).c_str(), O_RDONLY | O_CLOEXEC));
        if (!node.valid())
            throw std::runtime_error("after the cut " + v.mountPoint + " has no device");
        const std::string source = "/proc/self/fd/" + std::to_string(node.get());
        const std::string target = v.mountPoint;
        bool readOnly = v.readOnly;
        pid_t mounter = ForkInside(true, [&]() -> int {
            if (MountVolume(source, target) != 0) return 1;
            if (readOnly && ::mount(nullptr, target.c_str(), nullptr,
                                    MS_REMOUNT | MS_RDONLY | MS_NOSUID | MS_NODEV, nullptr) != 0)
                return 1;
            return 0;
        });
        int status = 0;
        while (::waitpid(mounter, &status, 0) < 0 && errno == EINTR) {
        }
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
            throw std::runtime_error("after the cut " + v.mountPoint + " cannot be mounted again");
    }
    // A unit that starts again has its install flag down.
    try {
        WriteFile(kInstallFlagFile, "0");
    } catch (const std::runtime_error &) {
    }
}

}  // namespace sim
