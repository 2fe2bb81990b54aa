// The simulated appliance: an appliance root built in a fresh temporary directory
// inside private mount, IPC and PID namespaces, with real ext2 boot partitions and ext4
// data volumes on loop devices, the appliance's kernel files, a syslog receiver
// and stand-ins for the programs this machine lacks. Run() starts the real,
// unmodified updater inside it as root and records what a user, the front end and
// the logs would see.
//
// Everything is undone by the destructor: the namespaces die with their keeper
// process (taking every mount with them) and every loop device is detached. Should
// this process die without destructors, the keeper dies with it and the loop devices
// detach themselves (autoclear). Build and use an Appliance from one thread.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "sim/appliance/power_cut.h"
#include "sim/devices/syslog_receiver.h"
#include "sim/standin/standin_protocol.h"

namespace sim {

inline constexpr uint64_t kMiB = 1024 * 1024;

// The updater's place inside the root when a run names no other program.
inline constexpr const char *kUpdaterPath = "/usr/kelo/sbin/updater";
inline constexpr const char *kProgressFile = "/tmp/update.progress";
inline constexpr const char *kInstallFlagFile = "/proc/sys/kernel/kelo_install_flag";
inline constexpr const char *kHwVersionFile = "/proc/sys/kernel/kelo_hw_version";
inline constexpr const char *kUpdateLogFile = "/var/log/keloupdate.log";
inline constexpr const char *kMessageFile = "/tmp/update.message";

// A file to create: in the root, or on a partition (path relative to its top).
struct FileSpec {
    std::string path;
    std::string content;
    mode_t mode = 0644;
};

// A file or directory tree of the host, copied into the root (or onto a partition).
struct HostCopy {
    std::string hostPath;
    std::string path;
};

enum class PartitionFs { Ext2, None };

// A disk partition exposed in the root as a block device node.
struct PartitionConfig {
    std::string device;  // "/dev/keloboot2", "/dev/md0", ...
    uint64_t sizeBytes = 16 * kMiB;
    PartitionFs fs = PartitionFs::Ext2;
    std::vector<FileSpec> files;
    std::vector<HostCopy> copies;
};

enum class VolumeFs {
    Ext4,   // on a loop device: a power cut loses what only the page cache held
    Tmpfs,  // memory: keeps every write; its free space is exactly its size
};

// A data volume of the given size mounted at its path.
struct VolumeConfig {
    std::string mountPoint;  // "/volume1", "/volumeUSB1", ...
    uint64_t sizeBytes = 256 * kMiB;
    bool readOnly = false;
    VolumeFs fs = VolumeFs::Ext4;
};

struct ApplianceConfig {
    std::string updaterBinary;  // host path; default: the updater of this build
    std::string standinBinary;  // host path; default: the stand-in of this build
    std::string virtualTimeLibrary;  // host path; default: the one of this build

    uint64_t rootSizeBytes = 512 * kMiB;  // the system partition, "/"
    uint64_t tmpSizeBytes = 0;            // above 0: /tmp is a tmpfs of its own this size
    PartitionConfig boot{"/dev/keloboot2", 16 * kMiB, PartitionFs::Ext2, {}, {}};
    PartitionConfig factory{"/dev/keloboot1", 16 * kMiB, PartitionFs::Ext2, {}, {}};
    std::vector<PartitionConfig> disks;  // /dev/md0, /dev/sda1, /dev/sda4 as wanted
    std::vector<VolumeConfig> volumes = {{"/volume1", 256 * kMiB, false}};

    // key="value" lines of /etc.defaults/VERSION and /etc.defaults/keloinfo.conf.
    std::vector<std::pair<std::string, std::string>> version = {{"majorversion", "6"},
                                                                {"minorversion", "1"},
                                                                {"buildphase", "0"},
                                                                {"productversion", "6.1"},
                                                                {"buildnumber", "7135"}};
    std::vector<std::pair<std::string, std::string>> keloinfo = {
        {"unique", "kelo_x86_ks1621+"}, {"os_name", "KOS"}, {"supportraid", "yes"}};

    bool installerEnvironment = false;  // true: no /initrd
    std::string installFlag = "0";
    std::string hwVersion = "KS1621+";
    std::string kernelRelease;  // /proc/sys/kernel/osrelease; empty: the host's

    // Stand-ins: programs the appliance has that this machine must not run. Each
    // records its calls; sfdisk prints its plan's output.
    std::vector<std::string> standins = {"/usr/bin/cksum", "/sbin/sfdisk", "/sbin/insmod",
                                         "/sbin/rmmod"};
    std::vector<StandinPlan> plans;  // by program file name
    std::string sfdiskOutput;        // what sfdisk prints when no plan for it says otherwise
    bool hwmgrdRunning = false;      // a stand-in hwmgrd with its pid in /var/run/hwmgrd.pid
    // What the unit's boot after a power cut does to its boot and factory partitions.
    BootCheck bootCheck = BootCheck::None;

    std::vector<FileSpec> files;   // placed after everything else
    std::vector<HostCopy> copies;  // placed before `files`
};

// A medium after a power cut, as the unit finds it when it starts again.
struct MediumAfterCut {
    std::string medium;  // the partition's device, or the data volume's mount point
    // What the unit's boot did to it: "none" or "e2fsck -p" for an ext2 partition (the
    // boot and factory partitions as ApplianceConfig::bootCheck says; every other one, the
    // system partition among them, is checked as a root file system is), "journal replay"
    // for an ext4 data volume, "" for a tmpfs one (memory: it kept every write).
    std::string check;
    // The check's status: 0 clean, 1 repaired, higher: see e2fsck(8); -1 when nothing
    // checked it.
    int fsckStatus = -1;
    std::vector<std::string> repairs;  // what e2fsck said, its pass headings left out
};

// What a power cut left; set when the run was watched (RunOptions::powerCut,
// RunOptions::watchWrites).
struct PowerCutResult {
    bool happened = false;
    std::string moment;  // what the run was doing when the power went
    // The changes to media the run made (before the cut, when there was one).
    std::vector<MediumWrite> writes;
    std::vector<MediumAfterCut> media;  // after the cut: every partition and volume
    // The tool's own held calls in order, what a disk error is aimed at (watched runs).
    std::vector<ToolCall> toolCalls;
    // The disk error made (RunOptions::diskError): "" when the run never came to it.
    std::string fault;
};

// What a run left for a user, the front end and the logs to see.
struct RunResult {
    int exitStatus = -1;  // 0-255; -1 when the program was killed by a signal
    int termSignal = 0;
    std::string out;
    std::string err;
    std::vector<std::string> progress;           // every record written to the progress file
    std::vector<double> progressTimes;           // when each was written (epoch seconds)
    double startTime = 0;                        // when the run started (epoch seconds)
    std::vector<std::string> installFlagWrites;  // every write to the install flag
    std::vector<SyslogMessage> syslog;
    std::vector<StandinCall> calls;  // stand-in calls of this run, in order
    bool interrupted = false;        // the interruption's signal was delivered
    PowerCutResult cut;

    // True when some syslog message contains the text.
    [[nodiscard]] bool Logged(const std::string &text) const;
    // Messages containing the text.
    [[nodiscard]] std::vector<SyslogMessage> LogsWith(const std::string &text) const;
    // The stand-in calls of one program.
    [[nodiscard]] std::vector<StandinCall> CallsOf(const std::string &program) const;
};

// A signal for the program under test, at a moment the test chooses.
struct Interruption {
    int signal = 0;  // 0: none
    // Above 0: the tracer delivers the signal at this write to the progress file
    // (counted from 1), so the moment is the same in every run. SIGKILL stops the
    // program before the record reaches the file; a signal it catches arrives just after
    // the record was written. Such a run records no install-flag writes.
    int atProgressWrite = 0;
    // Otherwise: asked every tick (tickMs, 5 ms when unset) while the program runs; the
    // signal goes to the program once it answers true.
    std::function<bool()> when;
};

struct RunOptions {
    std::vector<std::string> args;  // argv, argv[0] included, as the framework passes it
    std::string cwd = "/";
    std::string program;  // path in the root; empty: kUpdaterPath
    bool trace = true;    // record writes to the progress file and install flag
    // Called every tickMs while the program runs (for live displays); 0: never.
    int tickMs = 0;
    std::function<void()> onTick;
    // Once set (checked at each tick), the whole appliance is stopped: the run ends
    // killed and the appliance can no longer be used.
    const std::atomic<bool> *cancel = nullptr;
    Interruption interrupt;
    // The power goes at this moment: the run and everything it started is frozen, each
    // partition's medium is copied as the kernel had written it (what the page cache
    // still held is lost), the run is killed, the copies get what the unit's boot does
    // to them (ApplianceConfig::bootCheck) and are put back as the partitions
    // (PowerCut::flushed: the cache is written to the media first). The appliance then
    // runs on as the unit that started again; Run() can repeat the upgrade on it.
    PowerCut powerCut;
    bool watchWrites = false;  // record every change to a medium (RunResult::cut.writes)
    // The Nth call of one system call of the program itself fails with an errno; the run
    // goes on (RunResult::cut.fault says which call it was). With nth 0 no call fails, but
    // the program's calls of that name are listed in RunResult::cut.toolCalls, numbered as
    // a disk error counts them (calls that only read are listed only so).
    DiskError diskError;
    // The umask the program starts with (its caller's may be any); unset: kelo-sim's own.
    std::optional<mode_t> umask;
    // Virtual waits: a wait of the program (and of what it starts) that watches no
    // descriptor, only signals (the tool's fixed pauses), ends at once, signals still
    // delivered, and that process's clocks move on by the time it would have waited.
    // Waits on a child or a pipe, and pauses under 100 ms, stay real.
    bool virtualTime = false;
};

// Thrown when the machine cannot host an appliance; tests skip on it.
struct SkipError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

class Appliance {
  public:
    // Builds the appliance. Throws std::runtime_error with the reason on failure;
    // throws SkipError when this machine cannot do it (not root, no namespaces,
    // no loop devices), so tests can skip.
    explicit Appliance(ApplianceConfig config = {});
    ~Appliance();
    Appliance(const Appliance &) = delete;
    Appliance &operator=(const Appliance &) = delete;

    // Runs a program inside the root as root; the updater by default.
    [[nodiscard]] RunResult Run(const RunOptions &options);
    [[nodiscard]] RunResult Run(std::vector<std::string> args, std::string cwd = "/");

    // Files of the root, as the appliance sees them (symbolic links resolved inside it);
    // nullopt for anything but a regular file.
    // Files under /proc describe this process, not the appliance: see MountTable().
    [[nodiscard]] std::optional<std::string> ReadFile(const std::string &path) const;
    [[nodiscard]] bool Exists(const std::string &path) const;
    // /proc/mounts as programs inside the root read it.
    [[nodiscard]] std::string MountTable() const;
    // Creates or replaces a file of the root (parent directories too).
    void WriteFile(const std::string &path, const std::string &content, mode_t mode = 0644);
    void Remove(const std::string &path);

    // Processes of the appliance other than its PID 1 (host pids), each with its name.
    [[nodiscard]] std::vector<std::pair<pid_t, std::string>> Processes() const;
    // The value of a System V semaphore (set of one) in the appliance's IPC namespace;
    // nullopt when no set has the key.
    [[nodiscard]] std::optional<int> SemaphoreValue(int key);

    // The files of a partition, by path relative to its top ("zImage", "EFI/boot/x"),
    // read by mounting it read-only inside the appliance's namespace.
    // modes: when given, each file's permission bits.
    [[nodiscard]] std::map<std::string, std::string> PartitionFiles(
        const std::string &device, std::map<std::string, mode_t> *modes = nullptr);
    // The files of a mounted data volume, by path relative to its top.
    [[nodiscard]] std::map<std::string, std::string> VolumeFiles(
        const std::string &mountPoint) const;
    // The status of every regular file under a directory of the root, by path relative to
    // it. Like VolumeFiles, read from here without following any link (the top's are
    // resolved inside the root) and without entering another file system mounted below.
    [[nodiscard]] std::map<std::string, struct stat> TreeStatus(const std::string &top) const;

    [[nodiscard]] const std::string &BaseDir() const { return base_; }
    // Host /dev/loopN of a partition (by device) or of an ext4 volume (by mount point).
    [[nodiscard]] std::string LoopPath(const std::string &device) const;
    [[nodiscard]] pid_t KeeperPid() const { return keeper_; }
    [[nodiscard]] const ApplianceConfig &Config() const { return config_; }

    // Tears everything down now (the destructor does it otherwise).
    void Shutdown();

  private:
    struct Disk;
    void BuildImages();
    void StartKeeper();
    [[nodiscard]] int OpenInRoot(const std::string &path, int flags, mode_t mode = 0) const;
    // A child in the appliance's namespaces (its PID namespace too when enterPid), sealed
    // as everything inside is, holding only the descriptors in keep (and 0, 1, 2).
    [[nodiscard]] pid_t ForkInside(bool enterPid, std::initializer_list<int> keep,
                                   const std::function<int()> &body);
    [[nodiscard]] std::vector<WatchedMedium> Media() const;
    void CutPower(const PowerCut &when, PowerCutResult *cut);
    void FlushMedia();

    ApplianceConfig config_;
    std::string base_;
    std::string rootDir_;
    std::vector<std::unique_ptr<Disk>> disks_;
    std::unique_ptr<SyslogReceiver> syslog_;
    pid_t middle_ = -1;  // the keeper's parent, in this PID namespace
    pid_t keeper_ = -1;  // PID 1 of the appliance, as this namespace sees it
    size_t callsSeen_ = 0;
    int runs_ = 0;
    int lockFd_ = -1;  // held on base_ while this appliance lives
};

// Host paths of this build's programs.
[[nodiscard]] std::string DefaultUpdaterBinary();
[[nodiscard]] std::string DefaultStandinBinary();
[[nodiscard]] std::string DefaultCksumProgram();  // the stand-in under the name "cksum"
[[nodiscard]] std::string DefaultVirtualTimeLibrary();

}  // namespace sim
