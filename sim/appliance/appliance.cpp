/*
 * Builds, enters and tears down the simulated appliance. The constructor fills in program paths,
 * vets every host copy and claims a locked directory. BuildImages then attaches a loop device for
 * each partition and ext4 volume, and StartKeeper forks a keeper that becomes PID 1 of new
 * namespaces and builds the root there, so disks_ and syslog_ must exist before it. ForkInside
 * joins the keeper's namespaces through its /proc entries. Shutdown kills the keeper, waits for
 * its parent, releases the disks and receiver and removes the directory.
 */
#include "sim/appliance/appliance.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "internal/base/owners.h"
#include "internal/files/locked_dir.h"
#include "sim/devices/ext2_image.h"
#include "sim/devices/loop_device.h"
#include "sim/appliance/process_tools.h"
#include "sim/appliance/root_builder.h"
#include "sim/devices/volume_image.h"

#ifndef KELO_SIM_UPDATER_BINARY
#define KELO_SIM_UPDATER_BINARY ""
#endif
#ifndef KELO_SIM_STANDIN_BINARY
#define KELO_SIM_STANDIN_BINARY ""
#endif
#ifndef KELO_SIM_CKSUM
#define KELO_SIM_CKSUM ""
#endif
#ifndef KELO_SIM_VIRTUAL_TIME
#define KELO_SIM_VIRTUAL_TIME ""
#endif
#ifndef KELO_SIM_INSTALLED_VIRTUAL_TIME
#define KELO_SIM_INSTALLED_VIRTUAL_TIME ""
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

using namespace detail;

namespace {

namespace fs = std::filesystem;

// An installed program runs beside the others of its prefix (bin/kelo-sim, sbin/updater,
// libexec/kelo-sim/...); one run from the build tree uses that tree's programs.
std::string InstalledOr(const char *relative, const char *built) {
    std::error_code ec;
    // Two parent_path steps go from <prefix>/bin/kelo-sim to <prefix>, so a relative sbin/updater
    // is looked for as <prefix>/sbin/updater.
    fs::path self = fs::read_symlink("/proc/self/exe", ec);
    // An unreadable link or an empty relative path skips the search; an installed candidate is
    // used only when it is executable.
    if (!ec && relative[0] != '\0') {
        fs::path installed = self.parent_path().parent_path() / relative;
        if (::access(installed.c_str(), X_OK) == 0) return installed.string();
    }
    return built;
}

// A rehearsal's directory: "kelo-sim-new.XXXXXX" while it is made, "kelo-sim.<random>"
// once locked. The mark is in every directory made so: one without it is an older
// kelo-sim's, which never locked its directory, and may be live.
constexpr kelo::LockedDirKind kApplianceDir = {"kelo-sim.", "kelo-sim-new.", ".locked"};

// Removes what killed rehearsals left in the temporary directory: their directories,
// which nobody holds locked any more.
void RemoveLeftovers(const std::string &parent) {
    // The filter handed on accepts only entries owned by this effective user; the result is
    // discarded, so a failed clear-out never stops the build.
    const uid_t self = ::geteuid();
    (void)kelo::ClearLockedLeftovers(
        parent, kApplianceDir, [self](const struct stat &st) { return st.st_uid == self; },
        [&parent](const std::string &name) {
            std::fprintf(stderr, "kelo-sim: removed %s/%s, left by a killed rehearsal\n",
                         parent.c_str(), name.c_str());
        });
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
std::string DefaultVirtualTimeLibrary() {
    return InstalledOr(KELO_SIM_INSTALLED_VIRTUAL_TIME, KELO_SIM_VIRTUAL_TIME);
}

Appliance::Appliance(ApplianceConfig config) : config_(std::move(config)) {
    if (::geteuid() != 0) throw SkipError("the simulated appliance needs root");
    // Defaults fill only empty paths, and they do it before the executable check, so a configured
    // path wins and is checked the same way.
    if (config_.updaterBinary.empty()) config_.updaterBinary = DefaultUpdaterBinary();
    if (config_.standinBinary.empty()) config_.standinBinary = DefaultStandinBinary();
    if (config_.virtualTimeLibrary.empty()) config_.virtualTimeLibrary = DefaultVirtualTimeLibrary();
    for (const auto *bin :
         {&config_.updaterBinary, &config_.standinBinary, &config_.virtualTimeLibrary}) {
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
    // Leftovers are cleared before MakeLockedDir runs, so this appliance's own directory is never
    // among the candidates.
    const std::string tmp = fs::temp_directory_path().string();
    RemoveLeftovers(tmp);
    if (!kelo::MakeLockedDir(tmp, kApplianceDir, &base_, &lockFd_))
        throw std::runtime_error("cannot make a directory of its own in " + tmp + ": " +
                                 std::strerror(errno));
    rootDir_ = base_ + "/root";
    // A throwing constructor runs no destructor, so Shutdown is called here; it checks each
    // member, so it undoes exactly what was made before the failure.
    try {
        fs::create_directories(rootDir_);
        fs::create_directories(base_ + "/ovl");
        BuildImages();
        // The receiver is made before StartKeeper, whose plan takes its socket into the root; it
        // starts receiving only after the keeper reports ready.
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

// Each partition, boot and factory first, gets a stage filled with its copies and then its files,
// an ext2 image built from that stage or a blank one, and a loop device; ext4 volumes follow.
void Appliance::BuildImages() {
    std::vector<const PartitionConfig *> parts = {&config_.boot, &config_.factory};
    for (const auto &d : config_.disks) parts.push_back(&d);
    fs::create_directories(base_ + "/images");
    for (const PartitionConfig *p : parts) {
        if (!IsPlainAbsolute(p->device)) throw std::runtime_error("bad device path " + p->device);
        // For example, /dev/keloboot2 gives stage/keloboot2 and images/keloboot2.img under base_.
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
            // The mode is applied after the content is written, so a read-only mode such as 0444
            // does not block the write.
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
            // Without /dev/loop-control the host is taken to lack loop devices, which is a skip;
            // otherwise a failed attach is an error.
            if (::access("/dev/loop-control", F_OK) != 0) throw SkipError(error);
            throw std::runtime_error(error);
        }
        disks_.push_back(std::move(disk));
    }
    for (const auto &v : config_.volumes) {
        if (v.fs != VolumeFs::Ext4) continue;
        if (!IsPlainAbsolute(v.mountPoint))
            throw std::runtime_error("bad volume path " + v.mountPoint);
        // Volumes are numbered by disks_.size(): with boot, factory and one extra disk attached,
        // the first volume gets volume3.img and the next volume4.img.
        std::string image = base_ + "/images/volume" + std::to_string(disks_.size()) + ".img";
        std::string error;
        if (!MakeVolumeImage(image, v.sizeBytes, &error)) throw std::runtime_error(error);
        auto disk = std::make_unique<Disk>();
        // A volume's device holds its mount point; the volume flag makes StartKeeper pass its loop
        // path instead of a block node.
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
    // pidPipe brings the keeper's pid from the middle process; readyPipe brings "OK", an error
    // text or a "skip:" reason from the keeper.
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

    // The pid is taken before fork so the child can tell that its parent already died:
    // PR_SET_PDEATHSIG acts only on a death after it is set.
    pid_t parent = ::getpid();
    std::fflush(nullptr);
    middle_ = ::fork();
    if (middle_ < 0) throw std::runtime_error("fork failed");
    if (middle_ == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != parent) ::_exit(1);
        CloseAllExcept({pidWrite.get(), readyWrite.get(), plan.syslogSocket});
        // The new PID namespace takes only the keeper and what it starts. The keeper
        // makes the other namespaces itself: this process never enters them, so nothing
        // inside holds a handle of this machine's to come back to with setns.
        if (::unshare(CLONE_NEWPID) != 0)
            ChildFail(readyWrite.get(), std::string("skip:unshare: ") + std::strerror(errno));
        // SIGCHLD is blocked before the keeper is forked so the keeper inherits the mask; the
        // hwmgrd child unblocks it before execve.
        sigset_t chld;
        sigemptyset(&chld);
        sigaddset(&chld, SIGCHLD);
        ::sigprocmask(SIG_BLOCK, &chld, nullptr);
        // After unshare(CLONE_NEWPID) only children enter the new namespace, so this first child
        // is its PID 1.
        pid_t keeper = ::fork();
        if (keeper == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            ::close(pidWrite.get());
            if (::unshare(CLONE_NEWNS | CLONE_NEWIPC | CLONE_NEWUTS | CLONE_NEWNET) != 0)
                ChildFail(readyWrite.get(), std::string("skip:unshare: ") + std::strerror(errno));
            // Mounts are made private so the root's mounts do not propagate back into this
            // machine's namespace.
            if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
                ChildFail(readyWrite.get(),
                          std::string("skip:private mounts: ") + std::strerror(errno));
            std::string error = BuildRoot(plan);
            if (error.empty()) error = LoopbackUp();
            if (error.empty()) error = SealInside();
            // Its standard descriptors were this machine's terminal or files.
            int devNull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
            if (error.empty() && (devNull < 0 || ::dup2(devNull, 0) < 0 || ::dup2(devNull, 1) < 0 ||
                                  ::dup2(devNull, 2) < 0))
                error = std::string("/dev/null: ") + std::strerror(errno);
            if (!error.empty()) ChildFail(readyWrite.get(), error);
            ::close(devNull);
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
                // daemon is the pid inside the keeper's PID namespace, the one the appliance's
                // programs see.
                std::ofstream("/var/run/hwmgrd.pid") << daemon << "\n";
            }
            WriteFd(readyWrite.get(), "OK", 2);
            ::close(readyWrite.get());
            ReapForever();
        }
        // If the keeper's fork failed, -1 is sent and nothing writes to readyPipe, so the parent
        // reads an empty answer and reports that the keeper died.
        WriteFd(pidWrite.get(), &keeper, sizeof keeper);
        ::close(pidWrite.get());
        ::close(readyWrite.get());
        int status = 0;
        // Waiting here makes this process's end mean that the keeper is gone, which Shutdown
        // relies on.
        while (keeper > 0 && ::waitpid(keeper, &status, 0) < 0 && errno == EINTR) {
        }
        ::_exit(0);
    }
    // Closing the parent's write ends lets each pipe reach end of file once the child processes
    // close theirs.
    pidWrite.reset();
    readyWrite.reset();
    std::string pidBytes = ReadFd(pidRead.get());
    std::string ready = ReadFd(readyRead.get());
    // keeper_ is set only when exactly one pid's worth of bytes arrived; otherwise it stays -1 and
    // ForkInside refuses to run.
    if (pidBytes.size() == sizeof(pid_t)) std::memcpy(&keeper_, pidBytes.data(), sizeof(pid_t));
    if (ready != "OK") {
        // "skip:unshare: ..." becomes SkipError("unshare: ...") by dropping the five-character
        // prefix.
        if (ready.rfind("skip:", 0) == 0) throw SkipError(ready.substr(5));
        throw std::runtime_error("building the appliance failed: " +
                                 (ready.empty() ? std::string("keeper died") : ready));
    }
}

// Each step tests or resets its member, so a later call, such as the destructor's after an
// explicit Shutdown, repeats nothing.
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
    // The loop devices and the receiver are released only after every process of the appliance is
    // gone.
    disks_.clear();
    syslog_.reset();
    if (!base_.empty()) {
        // Nothing of the appliance is mounted in this namespace; should anything be,
        // leave the directory rather than delete through a mount.
        std::error_code ec;
        if (!MountedUnder(base_)) fs::remove_all(base_, ec);
        base_.clear();
    }
    if (lockFd_ >= 0) ::close(lockFd_);
    lockFd_ = -1;
}

pid_t Appliance::ForkInside(bool enterPid, std::initializer_list<int> keep,
                            const std::function<int()> &body) {
    if (keeper_ <= 0) throw std::runtime_error("the appliance is not running");
    // All five handles are opened before fork, so a vanished keeper surfaces here as an exception
    // rather than inside the child.
    const std::string ns = "/proc/" + std::to_string(keeper_) + "/ns/";
    struct Entry {
        const char *name;
        int type;
        kelo::UniqueFd fd;
    } entries[] = {{"ipc", CLONE_NEWIPC, {}},
                   {"uts", CLONE_NEWUTS, {}},
                   {"net", CLONE_NEWNET, {}},
                   {"mnt", CLONE_NEWNS, {}},
                   {"pid", CLONE_NEWPID, {}}};
    for (Entry &e : entries) {
        e.fd.reset(::open((ns + e.name).c_str(), O_RDONLY | O_CLOEXEC));
        if (!e.fd.valid()) throw std::runtime_error("the appliance is gone");
    }
    pid_t parent = ::getpid();
    std::fflush(nullptr);
    pid_t child = ::fork();
    // Only the child goes on past this point; every path below ends in _exit and never returns to
    // the caller.
    if (child != 0) return child;

    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(125);
    for (const Entry &e : entries) {
        // Joining the PID namespace affects only later children, so it is done only when a child
        // will follow.
        if (e.type == CLONE_NEWPID && !enterPid) continue;
        if (::setns(e.fd.get(), e.type) != 0) {
            std::fprintf(stderr, "kelo-sim: cannot enter the appliance: %s\n",
                         std::strerror(errno));
            ::_exit(125);
        }
    }
    // Of this process's descriptors only those asked for go in.
    CloseAllExcept(keep);
    if (std::string error = SealInside(); !error.empty()) {
        std::fprintf(stderr, "kelo-sim: cannot enter the appliance: %s\n", error.c_str());
        ::_exit(125);
    }
    // Without enterPid, body runs in this process, which is still in this machine's PID namespace.
    if (!enterPid) ::_exit(body());
    // Only children join the PID namespace.
    pid_t inner = ::fork();
    if (inner == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        ::_exit(body());
    }
    // The inner status is passed on: an exit of 3 becomes this process's exit 3, a death by a
    // signal is re-raised here with its default action, and anything else exits with 125.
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

}  // namespace sim
