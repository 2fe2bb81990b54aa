// A termination request (SIGTERM, SIGINT) to the single-job modes at their longest step:
// -f with the factory partition mounted, -b while the flash tool writes, -k pre while the
// cluster prepare tool runs, -d with the installed system mounted, -a while cksum runs. Each stops its child (the firmware writer excepted, which
// runs to its end), unmounts, lowers the install flag, unloads the flash modules and ends
// with error 4, leaving no program of its own running.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "boot_stage_env.h"
#include "upgrade_env.h"

namespace {

using namespace e2e;
using kelo::testing::TempDir;

constexpr const char *kCccInfo = "/usr/kelo/etc/ccc/cccinfo.conf";
constexpr const char *kPrepare = "/var/packages/Virtualization/target/bin/kelocccupgradeprepare";

// A program that marks its start, takes its time and marks its end.
std::string Slow(const std::string &name, const std::string &then = "") {
    return "#!/bin/sh\n: > /tmp/" + name + ".started\nsleep 2\n" + then + ": > /tmp/" + name +
           ".done\n";
}

sim::ApplianceConfig FactoryJob(const TempDir &tmp) {
    sim::ApplianceConfig config;
    config.hwVersion = "KS1621+";
    config.version = SystemVersion(6, 1, 7135);
    config.factory.files = FactoryFiles("3");
    sim::PackageRecipe recipe;
    recipe.dir = tmp / "pkg";
    recipe.texts["KeloBootLoader.efi"] = "package loader\n";
    recipe.grubVersion = "4";
    PlacePackage(recipe, config);
    // The loader's lines are picked from the package's list with the factory partition
    // mounted: the step the request comes in.
    config.copies.push_back({"/usr/bin/grep", "/bin/grep.real"});
    config.files.push_back({"/bin/grep", Slow("grep", "/bin/grep.real \"$@\" || exit $?\n"), 0755});
    return config;
}

sim::ApplianceConfig BiosJob(const TempDir &) {
    sim::ApplianceConfig c;
    for (const char *name : {"platform.ini", "bios.ROM", "isfl_drv_x64.ko", "lfdd_drv.ko"}) {
        c.files.push_back({std::string(kPkg) + "/" + name, name});
    }
    c.files.push_back({std::string(kPkg) + "/H2OFFT-Lx64", Slow("flash"), 0755});
    return c;
}

sim::ApplianceConfig PreHookJob(const TempDir &) {
    sim::ApplianceConfig c;
    c.version = SystemVersion(6, 2, 7200, "6.2");
    c.files.push_back({kCccInfo, "runccc=\"yes\"\n"});
    c.files.push_back({kPrepare, Slow("prepare"), 0755});
    for (const char *tool : {"/var/packages/Virtualization/target/bin/kelocccguest",
                             "/var/packages/Virtualization/target/bin/keloccctool"}) {
        c.standins.push_back(tool);
    }
    return c;
}

// The disk check in the installer environment: the installed system is mounted at
// /tmpRoot when its mount program begins to take its time.
sim::ApplianceConfig DiskCheckJob(const TempDir &) {
    sim::ApplianceConfig c;
    c.installerEnvironment = true;
    c.disks = {{"/dev/md0",
                16 * sim::kMiB,
                sim::PartitionFs::Ext2,
                {{"etc.defaults/VERSION", KeyValueText(SystemVersion(6, 1, 15047, "6.1"))},
                 {"etc.defaults/keloinfo.conf", "unique=\"" + std::string(kModel) + "\"\n"}},
                {}}};
    c.files.push_back(PackageVersionFile(kPkg, PackageVersion(6, 2, 23739)));
    c.copies.push_back({"/usr/bin/mount", "/bin/mount.real"});
    c.files.push_back({"/bin/mount",
                       "#!/bin/sh\n/bin/mount.real \"$@\" || exit $?\n: > /tmp/mount.started\n"
                       "sleep 2\n: > /tmp/mount.done\n",
                       0755});
    return c;
}

// The recover-patch check: cksum over the copy's files takes its time.
sim::ApplianceConfig RecoverCheckJob(const TempDir &) {
    sim::ApplianceConfig c;
    c.files.push_back({"/volume1/sys/.kelo/patch/zImage", "kernel"});
    c.files.push_back({"/volume1/sys/.kelo/patch/checksum.kelo", "1 6 zImage 9 0\n"});
    std::erase(c.standins, "/usr/bin/cksum");
    c.standins.push_back("/usr/lib/kelo-test/cksum");
    c.files.push_back(
        {"/usr/bin/cksum", Slow("cksum", "/usr/lib/kelo-test/cksum \"$@\" || exit $?\n"), 0755});
    return c;
}

struct Job {
    const char *name;
    std::function<sim::ApplianceConfig(const TempDir &)> config;
    std::vector<std::string> args;
    const char *longStep;  // the program whose start marks the longest step
    bool runsToEnd;        // that program finishes even so (it writes firmware)
};

const Job kJobs[] = {
    {"factory", FactoryJob, {sim::kUpdaterPath, "-f", kPkg}, "grep", false},
    {"bios", BiosJob, {sim::kUpdaterPath, "-b", kPkg}, "flash", true},
    {"prehook", PreHookJob, {sim::kUpdaterPath, "-k", "pre"}, "prepare", false},
    {"diskcheck", DiskCheckJob, {sim::kUpdaterPath, "-d", kPkg}, "mount", false},
    {"recovercheck", RecoverCheckJob, {sim::kUpdaterPath, "-a", "/volume1/sys"}, "cksum", false},
};

struct Case {
    const Job *job;
    int signal;
};

std::vector<Case> AllCases() {
    std::vector<Case> out;
    for (const Job &j : kJobs) {
        for (int sig : {SIGTERM, SIGINT}) out.push_back({&j, sig});
    }
    return out;
}

void PrintTo(const Case &c, std::ostream *os) {
    *os << c.job->name << " with signal " << c.signal;
}

class SingleJobTermination : public ::testing::TestWithParam<Case> {};

TEST_P(SingleJobTermination, LeavesNothingBehindAndEndsWith4) {
    const Case &c = GetParam();
    TempDir tmp;
    sim::ApplianceConfig config = c.job->config(tmp);
    if (HasFatalFailure()) return;
    WithProbe(config);
    E2E_APPLIANCE(app, config);

    sim::RunOptions o;
    o.args = c.job->args;
    o.interrupt.signal = c.signal;
    const std::string started = std::string("/tmp/") + c.job->longStep + ".started";
    o.interrupt.when = [&app, started]() { return app->Exists(started); };
    sim::RunResult r = app->Run(o);
    ASSERT_TRUE(r.interrupted) << "exit " << r.exitStatus << "\n" << Fixed(r);
    EXPECT_EQ(r.exitStatus, 4) << Fixed(r);
    EXPECT_TRUE(r.Logged("termination requested by signal " + std::to_string(c.signal) +
                         ", leaving through the failure path"))
        << Fixed(r);
    const std::string done = std::string("/tmp/") + c.job->longStep + ".done";
    EXPECT_EQ(app->Exists(done), c.job->runsToEnd) << Fixed(r);
    EXPECT_TRUE(LockBalanced(r));
    EXPECT_EQ(Residue(*app), "");

    const std::string job = c.job->name;
    if (job == "factory") {
        EXPECT_GE(std::count(r.installFlagWrites.begin(), r.installFlagWrites.end(), "1"), 1)
            << "the request came with the partition mounted under the flag";
        EXPECT_EQ(app->PartitionFiles(kFactory)["EFI/boot/KeloBootLoader.efi"], "factory loader\n");
        EXPECT_EQ(CountLogs(r, "Failed to get checksum"), 1) << "no retry after the request";
    } else if (job == "bios") {
        std::vector<std::string> calls;
        for (const auto &call : r.calls) calls.push_back(call.program + " " + call.args[0]);
        ASSERT_GE(calls.size(), 2u);
        EXPECT_EQ(std::vector<std::string>(calls.end() - 2, calls.end()),
                  (std::vector<std::string>{"rmmod isfl_drv", "rmmod lfdd_drv"}))
            << "both modules unloaded after the flash";
        EXPECT_FALSE(r.Logged("fail to upgrade BIOS")) << "not reported as a failed flash";
    }
}

INSTANTIATE_TEST_SUITE_P(Modes, SingleJobTermination, ::testing::ValuesIn(AllCases()),
                         [](const auto &info) {
                             return std::string(info.param.job->name) +
                                    (info.param.signal == SIGTERM ? "_SIGTERM" : "_SIGINT");
                         });

// A package file of -f or -b that is a FIFO is refused before the job mounts, loads or
// flashes anything.
TEST(SingleJobPackage, FifoAmongTheFilesIsRefusedBeforeTheJobStarts) {
    struct Case {
        const Job *job;
        const char *file;
    } cases[] = {{&kJobs[0], "KeloBootLoader.efi"}, {&kJobs[1], "bios.ROM"}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.file);
        TempDir tmp;
        sim::ApplianceConfig config = c.job->config(tmp);
        WithProbe(config);
        E2E_APPLIANCE(app, config);
        const std::string path = std::string(kPkg) + "/" + c.file;
        (void)RunInside(*app, "/bin/rm", {"rm", "-f", path});
        (void)RunInside(*app, "/usr/bin/mkfifo", {"mkfifo", path});
        sim::RunResult r = app->Run(c.job->args);
        EXPECT_EQ(r.exitStatus, 21) << Fixed(r);
        EXPECT_TRUE(r.Logged(path + " is a FIFO, refused")) << Fixed(r);
        EXPECT_TRUE(r.installFlagWrites.empty()) << "nothing mounted";
        EXPECT_TRUE(r.CallsOf("insmod").empty());
        EXPECT_FALSE(app->Exists(std::string("/tmp/") + c.job->longStep + ".started"));
        if (std::string(c.job->name) == "factory") {
            EXPECT_EQ(app->PartitionFiles(kFactory)["EFI/boot/KeloBootLoader.efi"],
                      "factory loader\n");
        }
        EXPECT_EQ(Residue(*app), "");
    }
}

}  // namespace
