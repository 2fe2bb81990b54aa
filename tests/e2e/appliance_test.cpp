// The simulated appliance's own facilities, seen from the inside by a probe program.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/sem.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "appliance_env.h"
#include "internal/base/owners.h"
#include "internal/proc/spawn.h"
#include "sim/devices/loop_device.h"
#include "unit/temp_dir.h"

namespace {

constexpr const char *kProbe = "/.kelo-sim/bin/probe";

sim::ApplianceConfig WithProbe(sim::ApplianceConfig config = {}) {
    config.copies.push_back({KELO_SIM_PROBE, kProbe});
    return config;
}

sim::RunResult Probe(sim::Appliance &app, std::vector<std::string> args) {
    sim::RunOptions o;
    o.program = kProbe;
    o.args = {"probe"};
    o.args.insert(o.args.end(), args.begin(), args.end());
    return app.Run(o);
}

bool HostMountsUnder(const std::string &dir) {
    std::ifstream in("/proc/self/mountinfo");
    std::string line;
    while (std::getline(in, line)) {
        if (line.find(" " + dir) != std::string::npos) return true;
    }
    return false;
}

// The boot partition is a real ext2 file system: mounted inside the root by its
// device node, what is written there is on the partition afterwards.
TEST(Appliance, BootPartitionMountsByItsDeviceNode) {
    sim::ApplianceConfig config = WithProbe();
    config.boot.files = {{"zImage", "old kernel"}, {"sub/vendor", "v1"}};
    config.factory.files = {{"EFI/boot/KeloBootLoader.efi", "loader"}};
    E2E_APPLIANCE(app, config);

    ASSERT_EQ(Probe(*app, {"mount", "/dev/keloboot2", "/tmp/bootmnt"}).exitStatus, 0);
    EXPECT_EQ(app->ReadFile("/tmp/bootmnt/zImage").value_or(""), "old kernel");
    EXPECT_NE(app->MountTable().find("/dev/keloboot2 /tmp/bootmnt ext2"), std::string::npos);
    ASSERT_EQ(Probe(*app, {"write", "/tmp/bootmnt/zImage", "new kernel"}).exitStatus, 0);
    ASSERT_EQ(Probe(*app, {"umount", "/tmp/bootmnt"}).exitStatus, 0);

    auto boot = app->PartitionFiles("/dev/keloboot2");
    EXPECT_EQ(boot["zImage"], "new kernel");
    EXPECT_EQ(boot["sub/vendor"], "v1");
    EXPECT_EQ(app->PartitionFiles("/dev/keloboot1")["EFI/boot/KeloBootLoader.efi"], "loader");
    EXPECT_EQ(app->ReadFile("/tmp/bootmnt/zImage"), std::nullopt) << "unmounted again";
}

// The boot semaphore lives in the appliance's own IPC namespace: it persists from
// run to run of one appliance and is never seen by the host or another appliance.
TEST(Appliance, BootSemaphoreIsPrivate) {
    const key_t key = 0x09335808;
    bool hostHadIt = ::semget(key, 0, 0) >= 0;
    E2E_APPLIANCE(first, WithProbe());
    E2E_APPLIANCE(second, WithProbe());
    EXPECT_EQ(Probe(*first, {"sem", "0x09335808"}).out, "created\n");
    EXPECT_EQ(Probe(*first, {"sem", "0x09335808"}).out, "exists\n");
    EXPECT_EQ(Probe(*second, {"sem", "0x09335808"}).out, "created\n");
    EXPECT_EQ(::semget(key, 0, 0) >= 0, hostHadIt);
}

// Far more messages than the kernel queues for a datagram socket: the receiver
// drains while the program runs, and keeps every priority.
TEST(Appliance, SyslogKeepsEveryMessageWithItsPriority) {
    E2E_APPLIANCE(app, WithProbe());
    sim::RunResult r = Probe(*app, {"syslog", "300"});
    ASSERT_EQ(r.exitStatus, 0);
    ASSERT_EQ(r.syslog.size(), 300u);
    for (int i = 0; i < 300; ++i) {
        EXPECT_EQ(r.syslog[i].text, "probe message " + std::to_string(i));
        EXPECT_EQ(r.syslog[i].Severity(), i % 2 == 0 ? LOG_ERR : LOG_INFO);
        EXPECT_EQ(r.syslog[i].Facility(), LOG_USER >> 3);
    }
    EXPECT_TRUE(Probe(*app, {"syslog", "1"}).Logged("probe message 0"));
    EXPECT_EQ(Probe(*app, {"syslog", "0"}).syslog.size(), 0u) << "each run gets its own messages";
}

// Records overwrite each other at offset 0 within microseconds; every one of them
// is recorded, in order.
TEST(Appliance, ProgressRecorderMissesNoRecord) {
    E2E_APPLIANCE(app, WithProbe());
    sim::RunResult r = Probe(*app, {"progress", "500"});
    ASSERT_EQ(r.exitStatus, 0);
    ASSERT_EQ(r.progress.size(), 500u);
    for (int i = 0; i < 500; ++i) {
        EXPECT_EQ(e2e::Field(r.progress[i]),
                  std::string(1, "APCR"[i % 4]) + ":" + std::to_string(i));
    }
    EXPECT_EQ(app->ReadFile(sim::kProgressFile).value_or("").substr(0, 6), "R:499:");
}

// A signal at a chosen progress record, the same in every run: SIGKILL before the
// record reaches the file, a caught signal just after it.
TEST(Appliance, InterruptionsArriveAtTheChosenRecord) {
    struct Case {
        const char *name;
        int sig;
        int atWrite;
        std::vector<std::string> records;
        int exitStatus;
        int termSignal;
    } cases[] = {
        {"SIGKILL before the third", SIGKILL, 3, {"P:0", "P:1"}, -1, SIGKILL},
        {"SIGTERM after the third", SIGTERM, 3, {"P:0", "P:1", "P:2", "T:3"}, 3, 0},
        {"SIGTERM after the first", SIGTERM, 1, {"P:0", "T:1"}, 3, 0},
    };
    E2E_APPLIANCE(app, WithProbe());
    for (const auto &c : cases) {
        sim::RunOptions o;
        o.program = kProbe;
        o.args = {"probe", "catch", "10"};
        o.interrupt.signal = c.sig;
        o.interrupt.atProgressWrite = c.atWrite;
        sim::RunResult r = app->Run(o);
        std::vector<std::string> fields;
        for (const auto &p : r.progress) fields.push_back(e2e::Field(p));
        EXPECT_EQ(fields, c.records) << c.name;
        EXPECT_EQ(r.exitStatus, c.exitStatus) << c.name;
        EXPECT_EQ(r.termSignal, c.termSignal) << c.name;
        EXPECT_TRUE(r.interrupted) << c.name;
    }
}

// What a killed program leaves is there to see: a child it started, and no semaphore
// hold (the kernel undoes it).
TEST(Appliance, LeftoversOfAKilledProgramAreVisible) {
    constexpr int kKey = 0x09335808;
    E2E_APPLIANCE(app, WithProbe());
    EXPECT_EQ(app->SemaphoreValue(kKey), std::nullopt);
    EXPECT_TRUE(app->Processes().empty());
    sim::RunOptions o;
    o.program = kProbe;
    o.args = {"probe", "hold", "0x09335808"};
    o.interrupt.signal = SIGKILL;
    o.interrupt.when = [&app, kKey]() {
        return app->ReadFile(sim::kProgressFile).value_or("").rfind("P:1:", 0) == 0 &&
               app->SemaphoreValue(kKey) == 0;
    };
    sim::RunResult r = app->Run(o);
    EXPECT_TRUE(r.interrupted);
    EXPECT_EQ(r.termSignal, SIGKILL);
    EXPECT_EQ(app->SemaphoreValue(kKey), 1) << "the hold died with its holder";
    auto left = app->Processes();
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0].second, "probe");
}

// /tmp can be a file system of its own of a chosen size, to fill up.
TEST(Appliance, TmpOfItsOwnSizeFillsUp) {
    sim::ApplianceConfig config = WithProbe();
    config.tmpSizeBytes = 1 * sim::kMiB;
    E2E_APPLIANCE(app, config);
    EXPECT_NE(app->MountTable().find(" /tmp tmpfs "), std::string::npos);
    app->WriteFile("/tmp/filler", std::string(2 * sim::kMiB, 'f'));
    EXPECT_EQ(app->ReadFile("/tmp/filler").value_or("").size(), 1 * sim::kMiB);
    EXPECT_NE(Probe(*app, {"write", "/tmp/more", "x"}).exitStatus, 0) << "nothing more fits";
    EXPECT_EQ(Probe(*app, {"write", "/volume1/more", "x"}).exitStatus, 0);
}

TEST(Appliance, KernelFilesAreOrdinaryFilesAndWritesAreRecorded) {
    sim::ApplianceConfig config = WithProbe();
    config.hwVersion = "QN480+\n";
    E2E_APPLIANCE(app, config);
    EXPECT_EQ(app->ReadFile(sim::kHwVersionFile), "QN480+\n");
    EXPECT_EQ(app->ReadFile(sim::kInstallFlagFile), "0");
    sim::RunResult r = Probe(*app, {"write", sim::kInstallFlagFile, "1"});
    ASSERT_EQ(r.exitStatus, 0);
    EXPECT_EQ(r.installFlagWrites, std::vector<std::string>{"1"});
    EXPECT_EQ(app->ReadFile(sim::kInstallFlagFile), "1");
    // The rest of the kernel settings are out of reach.
    EXPECT_NE(Probe(*app, {"write", "/proc/sys/vm/drop_caches", "1"}).exitStatus, 0);
}

// /proc/mounts lists what the root sees, and only that.
TEST(Appliance, MountTableAndVolumesAsTheApplianceSeesThem) {
    sim::ApplianceConfig config = WithProbe();
    config.volumes = {{"/volume1", 64 * sim::kMiB, false},
                      {"/volumeUSB1", 8 * sim::kMiB, true, sim::VolumeFs::Tmpfs}};
    E2E_APPLIANCE(app, config);
    std::string mounts = app->MountTable();
    EXPECT_NE(mounts.find(" /volume1 ext4 rw"), std::string::npos) << mounts;
    EXPECT_NE(mounts.find(" /volumeUSB1 tmpfs ro"), std::string::npos) << mounts;
    std::istringstream lines(mounts);
    std::string device, mountPoint, rest;
    while (lines >> device >> mountPoint && std::getline(lines, rest)) {
        EXPECT_EQ(mountPoint.find(app->BaseDir()), std::string::npos)
            << "host path in the root's table";
        EXPECT_NE(mountPoint, "/work");
    }
    EXPECT_EQ(Probe(*app, {"write", "/volume1/x", "data"}).exitStatus, 0);
    EXPECT_NE(Probe(*app, {"write", "/volumeUSB1/x", "data"}).exitStatus, 0);
    EXPECT_TRUE(app->Exists("/initrd"));
    EXPECT_NE(app->ReadFile("/etc.defaults/VERSION").value_or("").find("buildnumber=\"7135\""),
              std::string::npos);
}

TEST(Appliance, InstallerEnvironmentHasNoInitrd) {
    sim::ApplianceConfig config;
    config.installerEnvironment = true;
    E2E_APPLIANCE(app, config);
    EXPECT_FALSE(app->Exists("/initrd"));
    EXPECT_TRUE(app->Exists("/etc.defaults/keloinfo.conf"));
}

// Stand-ins record each call with its arguments and fail exactly on the calls planned.
TEST(Appliance, StandinsRecordCallsAndFailOnRequest) {
    sim::ApplianceConfig config = WithProbe();
    config.plans.push_back({"insmod", {2}, false, 3, ""});
    config.sfdiskOutput = "/dev/sda4 4982528 9176831 4194304 83 Linux\n";
    E2E_APPLIANCE(app, config);
    std::vector<std::string> statuses;
    for (const char *module : {"a.ko", "b.ko", "c.ko"})
        statuses.push_back(Probe(*app, {"run", "/sbin/insmod", module}).out);
    EXPECT_EQ(statuses, (std::vector<std::string>{"status 0\n", "status 3\n", "status 0\n"}));

    sim::RunResult r = Probe(*app, {"run", "/sbin/sfdisk", "-l", "-uS", "-N4", "/dev/sda"});
    EXPECT_EQ(r.out, "/dev/sda4 4982528 9176831 4194304 83 Linux\nstatus 0\n");
    ASSERT_EQ(r.calls.size(), 1u) << "each run reports its own calls";
    EXPECT_EQ(r.calls[0].program, "sfdisk");
    EXPECT_EQ(r.calls[0].args, (std::vector<std::string>{"-l", "-uS", "-N4", "/dev/sda"}));

    auto calls = sim::ParseCallLog(app->ReadFile(sim::kCallLogFile).value_or(""));
    ASSERT_EQ(calls.size(), 4u);
    EXPECT_EQ(calls[1].args, std::vector<std::string>{"b.ko"});
    EXPECT_TRUE(calls[1].failed);
    EXPECT_EQ(calls[2].number, 3);
}

// hwmgrd runs inside the appliance with its pid file, as the reboot control expects.
TEST(Appliance, HwmgrdRunsWithItsPidFile) {
    sim::ApplianceConfig config = WithProbe();
    config.hwmgrdRunning = true;
    E2E_APPLIANCE(app, config);
    std::string pid = app->ReadFile("/var/run/hwmgrd.pid").value_or("");
    ASSERT_FALSE(pid.empty());
    pid.pop_back();
    EXPECT_EQ(Probe(*app, {"run", "/bin/kill", "-0", pid}).out, "status 0\n") << "alive inside";
    auto calls = sim::ParseCallLog(app->ReadFile(sim::kCallLogFile).value_or(""));
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].program, "hwmgrd");
}

// The cksum stand-in prints what coreutils' cksum prints for the POSIX CRC.
TEST(Appliance, CksumStandinMatchesTheRealPosixCrc) {
    sim::ApplianceConfig config = WithProbe();
    std::string big;
    for (int i = 0; i < 100000; ++i) big += static_cast<char>((i * 131) ^ (i >> 7));
    std::vector<std::pair<std::string, std::string>> samples = {
        {"empty", ""}, {"one", "a"}, {"text", "The quick brown fox\n"}, {"big", big}};
    for (const auto &[name, content] : samples) config.files.push_back({"/tmp/" + name, content});
    E2E_APPLIANCE(app, config);
    for (const auto &[name, content] : samples) {
        sim::RunResult r = Probe(*app, {"run", "/usr/bin/cksum", "-o", "3", "/tmp/" + name});
        std::string hostFile = app->BaseDir() + "/cksum-" + name;
        std::ofstream(hostFile, std::ios::binary) << content;
        kelo::Command cmd;
        cmd.argv = {"/usr/bin/cksum", hostFile};
        std::string host;
        ASSERT_TRUE(kelo::RunCapture(cmd, &host).Succeeded());
        std::string crcAndSize = host.substr(0, host.rfind(' '));
        EXPECT_EQ(r.out, crcAndSize + " /tmp/" + name + "\nstatus 0\n") << name;
    }
}

// Destroying the appliance unmounts everything and detaches every loop device.
TEST(Appliance, TeardownLeavesNothingBehind) {
    std::string base;
    std::vector<std::string> images;
    pid_t keeper = -1;
    {
        sim::ApplianceConfig config = WithProbe();
        config.disks.push_back({"/dev/md0", 8 * sim::kMiB, sim::PartitionFs::Ext2, {}, {}});
        E2E_APPLIANCE(app, config);
        ASSERT_EQ(Probe(*app, {"mount", "/dev/keloboot2", "/tmp/bootmnt"}).exitStatus, 0);
        base = app->BaseDir();
        keeper = app->KeeperPid();
        for (const char *dev : {"/dev/keloboot2", "/dev/keloboot1", "/dev/md0"}) {
            images.push_back(base + "/images/" + std::filesystem::path(dev).filename().string() +
                             ".img");
            EXPECT_TRUE(sim::LoopBackedBy(images.back()));
        }
    }
    for (const auto &image : images) EXPECT_FALSE(sim::LoopBackedBy(image)) << image;
    EXPECT_FALSE(std::filesystem::exists(base));
    EXPECT_FALSE(HostMountsUnder(base));
    EXPECT_NE(::kill(keeper, 0), 0);
}

// What is read of the root from here is only ever a regular file: a FIFO a program left
// at a name would hold the read for ever, a device (reached by a link) might never end it.
TEST(Appliance, ReadsOnlyRegularFilesOfTheRoot) {
    E2E_APPLIANCE(app, WithProbe());
    struct Row {
        const char *kind;
        const char *path;
    } rows[] = {{"fifo", "/tmp/update.progress"}, {"symlink", "/tmp/device"}};
    for (const Row &row : rows) {
        ASSERT_EQ(Probe(*app, {"plant", row.kind, row.path, "/dev/null"}).exitStatus, 0)
            << row.path;
        EXPECT_EQ(app->ReadFile(row.path), std::nullopt) << row.path;
    }
    EXPECT_NE(app->ReadFile("/etc.defaults/VERSION"), std::nullopt);
}

// What a killed rehearsal left in the temporary directory goes when the next one starts:
// only directories nobody holds, and nothing a link in them leads to.
TEST(Appliance, NextStartRemovesWhatKilledRehearsalsLeft) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    kelo::testing::TempDir tmp;
    tmp.Write("host/keep", "of this machine");
    struct Row {
        const char *name;
        bool locked;  // held by a live rehearsal
        bool removed;
        bool marked;  // made by a kelo-sim that locks its directories
    } rows[] = {{"kelo-sim.Left01", false, true, true},
                {"kelo-sim.Live01", true, false, true},
                {"kelo-sim.Older1", false, false, false},      // an older kelo-sim's, maybe live
                {"kelo-sim-new.Young1", false, false, false},  // a moment from its lock
                {"other.Left01", false, false, true}};
    std::vector<kelo::UniqueFd> held;
    for (const Row &row : rows) {
        tmp.Write(std::string(row.name) + "/images/x.img", "image");
        if (row.marked) tmp.Write(std::string(row.name) + "/.locked", "");
        std::filesystem::create_directory_symlink(tmp / "host",
                                                  tmp / (std::string(row.name) + "/link"));
        kelo::UniqueFd dir(::open((tmp / row.name).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        ASSERT_TRUE(dir.valid());
        if (row.locked) {
            ASSERT_EQ(::flock(dir.get(), LOCK_EX), 0);
            held.push_back(std::move(dir));
        }
    }
    const char *was = std::getenv("TMPDIR");
    const std::string saved = was != nullptr ? was : "";
    ::setenv("TMPDIR", tmp.path().c_str(), 1);
    std::unique_ptr<sim::Appliance> app;
    ::e2e::MakeAppliance(WithProbe(), &app);
    if (was != nullptr)
        ::setenv("TMPDIR", saved.c_str(), 1);
    else
        ::unsetenv("TMPDIR");
    if (::testing::Test::IsSkipped()) return;
    for (const Row &row : rows)
        EXPECT_EQ(std::filesystem::exists(tmp / row.name), !row.removed) << row.name;
    EXPECT_TRUE(std::filesystem::exists(tmp / "host/keep"));
    // Its own directory is there, held for as long as it lives.
    ASSERT_EQ(std::filesystem::path(app->BaseDir()).parent_path(), tmp.path());
    kelo::UniqueFd own(::open(app->BaseDir().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    EXPECT_NE(::flock(own.get(), LOCK_EX | LOCK_NB), 0) << "not held";
}

// A process that dies without running any destructor still leaves nothing behind:
// the appliance dies with it and its loop devices detach themselves.
TEST(Appliance, KilledOwnerLeavesNoMountOrLoopDevice) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    pid_t owner = ::fork();
    if (owner == 0) {
        ::close(fds[0]);
        try {
            sim::Appliance app(WithProbe());
            std::ostringstream report;
            report << app.KeeperPid() << "\n"
                   << app.BaseDir() << "\n"
                   << app.LoopPath("/dev/keloboot2");
            std::string text = report.str();
            if (::write(fds[1], text.data(), text.size()) < 0) ::_exit(1);
            ::close(fds[1]);
            sim::RunResult r = Probe(app, {"mount", "/dev/keloboot2", "/tmp/bootmnt"});
            (void)r;
            for (;;) ::pause();
        } catch (...) {
            ::_exit(1);
        }
    }
    ::close(fds[1]);
    std::string report;
    char buf[512];
    ssize_t n;
    while ((n = ::read(fds[0], buf, sizeof buf)) > 0) report.append(buf, static_cast<size_t>(n));
    ::close(fds[0]);
    std::istringstream in(report);
    pid_t keeper = -1;
    std::string base;
    in >> keeper >> base;
    if (keeper <= 0) {
        int status;
        ::waitpid(owner, &status, 0);
        GTEST_SKIP() << "no simulated appliance on this machine";
    }
    int keeperFd = static_cast<int>(::syscall(SYS_pidfd_open, keeper, 0));
    ASSERT_GE(keeperFd, 0);
    ::kill(owner, SIGKILL);
    int status;
    ::waitpid(owner, &status, 0);
    pollfd p = {keeperFd, POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, -1), 1) << "the keeper outlived its owner";
    ::close(keeperFd);
    // The kernel detaches an auto-clearing loop device only after the last mount of it
    // is gone, a moment after the namespace ends: wait for that, within a deadline.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    bool mounted = true;
    bool attached = true;
    while (true) {
        mounted = HostMountsUnder(base);
        attached = sim::LoopBackedBy(base + "/images/keloboot2.img");
        if ((!mounted && !attached) || std::chrono::steady_clock::now() > deadline) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_FALSE(mounted);
    EXPECT_FALSE(attached) << "still attached 10 s after the keeper ended";
    std::error_code ec;
    std::filesystem::remove_all(base, ec);
}

}  // namespace
