// kelo-sim, the command users rehearse an upgrade with: its description format, its
// report, and its teardown when it is interrupted.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "internal/proc/spawn.h"
#include "sim/description.h"
#include "sim/loop_device.h"
#include "unit/temp_dir.h"

namespace {

using kelo::testing::TempDir;

TEST(KeloSimDescription, EachLineSetsItsPart) {
    const char *text = R"(# a KS1621+ on build 7135
root_size = 256M
boot_size = 8M
boot_file zImage = kernel\nline two
factory_copy EFI/boot/x = files/x
disk /dev/md0 = 64M
volume /volume1 = 128M
volume /volumeUSB1 = 8M ro tmpfs
version buildnumber = 7200
keloinfo support_emmc_boot = yes
installer = yes
hw_version = QN480+
sfdisk = /dev/sda4 1 2 3 83 Linux
fail insmod = 2,3 status 4
fail rmmod = always
package /volume1/upd@te = pkg
run = updater -v /volume2
cwd = /volume1
)";
    sim::Description d;
    std::string error;
    ASSERT_TRUE(sim::ParseDescription(text, "/host", &d, &error)) << error;
    const sim::ApplianceConfig &c = d.config;
    EXPECT_EQ(c.rootSizeBytes, 256 * sim::kMiB);
    EXPECT_EQ(c.boot.sizeBytes, 8 * sim::kMiB);
    ASSERT_EQ(c.boot.files.size(), 1u);
    EXPECT_EQ(c.boot.files[0].content, "kernel\nline two");
    ASSERT_EQ(c.factory.copies.size(), 1u);
    EXPECT_EQ(c.factory.copies[0].hostPath, "/host/files/x");
    ASSERT_EQ(c.disks.size(), 1u);
    EXPECT_EQ(c.disks[0].device, "/dev/md0");
    ASSERT_EQ(c.volumes.size(), 2u) << "the default /volume1 is replaced, not doubled";
    EXPECT_EQ(c.volumes[0].sizeBytes, 128 * sim::kMiB);
    EXPECT_EQ(c.volumes[0].fs, sim::VolumeFs::Ext4);
    EXPECT_TRUE(c.volumes[1].readOnly);
    EXPECT_EQ(c.volumes[1].fs, sim::VolumeFs::Tmpfs);
    int buildKeys = 0;
    for (const auto &[k, v] : c.version) {
        if (k == "buildnumber") {
            ++buildKeys;
            EXPECT_EQ(v, "7200");
        }
    }
    EXPECT_EQ(buildKeys, 1);
    EXPECT_TRUE(c.installerEnvironment);
    EXPECT_EQ(c.hwVersion, "QN480+");
    EXPECT_EQ(c.sfdiskOutput, "/dev/sda4 1 2 3 83 Linux");
    ASSERT_EQ(c.plans.size(), 2u);
    EXPECT_EQ(c.plans[0].failOnCalls, (std::set<int>{2, 3}));
    EXPECT_EQ(c.plans[0].failStatus, 4);
    EXPECT_TRUE(c.plans[1].failAlways);
    ASSERT_EQ(c.copies.size(), 1u);
    EXPECT_EQ(c.copies[0].hostPath, "/host/pkg");
    EXPECT_EQ(c.copies[0].path, "/volume1/upd@te");
    EXPECT_EQ(d.args, (std::vector<std::string>{"updater", "-v", "/volume2"}));
    EXPECT_EQ(d.cwd, "/volume1");
}

TEST(KeloSimDescription, RejectsWhatItDoesNotUnderstand) {
    for (const char *bad : {"boot_size = lots", "frobnicate = 1", "volume = 1M",
                            "volume /volume2 = 1M rw", "just words", "fail insmod = "}) {
        sim::Description d;
        std::string error;
        EXPECT_FALSE(sim::ParseDescription(std::string("# ok\n") + bad + "\n", ".", &d, &error))
            << bad;
        EXPECT_EQ(error.rfind("line 2:", 0), 0u) << error;
    }
}

struct CliRun {
    int status = -1;
    std::string out;
};

// Runs kelo-sim on a description; with interrupt set, sends SIGINT once it reports
// the appliance built.
CliRun RunCli(const std::string &description, bool interrupt) {
    int fds[2];
    if (::pipe(fds) != 0) return {};
    kelo::Command cmd;
    cmd.argv = {KELO_SIM_CLI, description};
    cmd.out = kelo::Redirect::Fd(fds[1]);
    pid_t pid = kelo::SpawnCommand(cmd);
    ::close(fds[1]);
    CliRun run;
    bool sent = false;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fds[0], buf, sizeof buf)) > 0) {
        run.out.append(buf, static_cast<size_t>(n));
        if (interrupt && !sent && run.out.find("Running as root") != std::string::npos) {
            ::kill(pid, SIGINT);
            sent = true;
        }
    }
    ::close(fds[0]);
    kelo::ChildStatus st = kelo::WaitChild(pid);
    run.status = st.state == kelo::ChildStatus::State::Exited ? st.exitStatus : -1;
    return run;
}

std::string BaseOf(const std::string &out) {
    const std::string mark = "Appliance built in ";
    size_t at = out.find(mark);
    if (at == std::string::npos) return {};
    size_t end = out.find('\n', at);
    return out.substr(at + mark.size(), end - at - mark.size());
}

void ExpectNothingLeft(const std::string &base) {
    ASSERT_FALSE(base.empty());
    EXPECT_FALSE(std::filesystem::exists(base));
    EXPECT_FALSE(sim::LoopBackedBy(base + "/images/keloboot2.img"));
    EXPECT_FALSE(sim::LoopBackedBy(base + "/images/keloboot1.img"));
    std::ifstream mounts("/proc/self/mountinfo");
    std::string line;
    while (std::getline(mounts, line)) EXPECT_EQ(line.find(base), std::string::npos) << line;
}

TEST(KeloSim, ReportsTheOutcome) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    TempDir tmp;
    std::string desc =
        tmp.Write("a.desc", "boot_file zImage = old\nrun = /usr/kelo/sbin/updater -z\n");
    CliRun run = RunCli(desc, false);
    if (run.status == 2 && run.out.find("Appliance built") == std::string::npos)
        GTEST_SKIP() << "no simulated appliance on this machine";
    EXPECT_EQ(run.status, 255) << run.out;
    EXPECT_NE(run.out.find("Exit status: 255"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("[....................] A  -21  failed in the preparation stage"),
              std::string::npos)
        << run.out;
    EXPECT_NE(run.out.find("  A -21\n"), std::string::npos) << "every record listed";
    EXPECT_NE(run.out.find("Start of the update..."), std::string::npos) << "the update log";
    EXPECT_NE(run.out.find("updater: invalid option [?]"), std::string::npos) << "syslog";
    EXPECT_NE(run.out.find("no change (1 files)"), std::string::npos) << "the boot partition";
    ExpectNothingLeft(BaseOf(run.out));
}

// Interrupted while the program inside runs: it stops, and the appliance is torn down.
TEST(KeloSim, InterruptTearsEverythingDown) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    TempDir tmp;
    std::string desc = tmp.Write(
        "a.desc", std::string("copy /probe = ") + KELO_SIM_PROBE + "\nrun = /probe pause\n");
    CliRun run = RunCli(desc, true);
    if (run.status == 2 && run.out.find("Appliance built") == std::string::npos)
        GTEST_SKIP() << "no simulated appliance on this machine";
    EXPECT_EQ(run.status, 130) << run.out;
    EXPECT_NE(run.out.find("Interrupted"), std::string::npos) << run.out;
    ExpectNothingLeft(BaseOf(run.out));
}

}  // namespace
