// The boot device stage on the simulated appliance, run by a small driver that sets the
// stage up as the updater's start-up does and acts on its end as the upgrade sequence
// does (a rollback restores the boot files unless the run is a group update). What is
// checked is what a user and the front end see: the progress records in the order they
// were written, syslog, and the files on the boot, factory and eMMC partitions.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "boot_stage_env.h"

namespace {

using namespace e2e;
using kelo::testing::TempDir;

constexpr const char *kDriver = "/usr/kelo/sbin/kelo-stage-driver";

const std::map<std::string, std::string> kOldBootFiles = {
    {"zImage", "old kernel\n"},      {"rd.gz", "old ramdisk\n"},
    {"vendor", "vendor file\n"},     {"grub_cksum.kelo", "old grub sums\n"},
    {"checksum.kelo", "old list\n"},
};

std::vector<sim::FileSpec> BootFileList(const std::map<std::string, std::string> &files) {
    std::vector<sim::FileSpec> out;
    for (const auto &[path, content] : files) out.push_back({path, content});
    return out;
}

// An x86 appliance with the old boot files, the factory partition as shipped, and a
// package of kernel, ramdisk, GRUB sums and BIOS files (no EFI loader: the factory
// update has nothing to do unless a test says otherwise).
struct StageSetup {
    TempDir tmp;
    sim::ApplianceConfig config;
    sim::PackageRecipe recipe;

    StageSetup() {
        config.version = SystemVersion(6, 2, 23000, "6.2");
        config.boot.files = BootFileList(kOldBootFiles);
        config.factory.files = FactoryFiles();
        config.copies.push_back({KELO_STAGE_DRIVER, kDriver});
        recipe = sim::SamplePackage(tmp / "pkg", "23739", kModel);
        AddBiosFiles(recipe, config);
    }
    // Builds the package and the appliance.
    std::unique_ptr<sim::Appliance> Build() {
        PlacePackage(recipe, config);
        std::unique_ptr<sim::Appliance> app;
        MakeAppliance(config, &app);
        return app;
    }
    [[nodiscard]] std::string Package(const std::string &name) const {
        return kelo::testing::ReadFile(tmp / ("pkg/" + name));
    }
};

#define STAGE_APPLIANCE(var, setup)                        \
    std::unique_ptr<sim::Appliance> var = (setup).Build(); \
    if (::testing::Test::HasFatalFailure() || ::testing::Test::IsSkipped()) return

sim::RunResult RunStage(sim::Appliance &app, std::vector<std::string> flags = {}) {
    sim::RunOptions o;
    o.program = kDriver;
    o.args = {"kelo-stage-driver"};
    o.args.insert(o.args.end(), flags.begin(), flags.end());
    o.args.push_back(kPkg);
    return app.Run(o);
}

std::string End(const std::string &how, int error) {
    return "end=" + how + " error=" + std::to_string(error) + " stage=P\n";
}

// The boot partition's files, without the lost+found of a fresh ext2.
std::map<std::string, std::string> BootFiles(sim::Appliance &app, const char *device = kBoot) {
    auto files = app.PartitionFiles(device);
    std::erase_if(files, [](const auto &f) { return f.first.rfind("lost+found", 0) == 0; });
    return files;
}

void ExpectClean(sim::Appliance &app, const sim::RunResult &r) {
    EXPECT_TRUE(LockBalanced(r)) << "every hold of the boot lock was given back";
    EXPECT_FALSE(BootMountLeft(app)) << Mounts(app);
}

const std::vector<std::string> kKelobootProgress = {"A:10", "P:0",  "P:10", "P:30", "P:40",
                                                    "P:60", "P:70", "P:80", "P:100"};

TEST(BootStage, KelobootInstallsThePackage) {
    StageSetup s;
    s.config.boot.files.push_back({"i211Tools.tgz", "old tool"});
    s.config.boot.files.push_back({"i211-tools.txz", "old tool"});
    STAGE_APPLIANCE(app, s);
    sim::RunResult r = RunStage(*app);
    EXPECT_EQ(r.exitStatus, 0) << Fixed(r);
    EXPECT_EQ(r.out, End("finished", 0));
    EXPECT_EQ(ProgressFields(r), kKelobootProgress);
    for (const char *line : {"==== Start flash update ====", "This is X86 platform",
                             "The KeloBoot partitions exist.", "==== Finish flash update ===="})
        EXPECT_TRUE(LoggedExactly(r, line)) << line << "\n" << Fixed(r);
    EXPECT_TRUE(r.Logged("KELORedBootUpdCheckAndApply(") &&
                r.Logged("): Skip bootloader update, no uboot_do_upd.sh exists"))
        << Fixed(r);

    auto boot = BootFiles(*app);
    for (const char *name : {"zImage", "rd.gz", "grub_cksum.kelo"})
        EXPECT_EQ(boot[name], s.Package(name)) << name;
    EXPECT_EQ(boot["vendor"], "vendor file\n") << "the package has no vender";
    EXPECT_FALSE(boot.count("i211Tools.tgz") || boot.count("i211-tools.txz"));
    EXPECT_FALSE(boot.count("VERSION")) << "VERSION is never installed";
    EXPECT_EQ(ReadOr(*app, "/volume1/kelob@ckup/zImage"), "old kernel\n");
    EXPECT_EQ(r.CallsOf("H2OFFT-Lx64").size(), 1u) << "the BIOS step ran";
    ExpectClean(*app, r);
}

TEST(BootStage, VerificationFailingThreeTimesThenPassing) {
    StageSetup s;
    s.config.plans = {FailCalls("cksum", {1, 2, 3})};
    STAGE_APPLIANCE(app, s);
    sim::RunResult r = RunStage(*app);
    EXPECT_EQ(r.exitStatus, 0) << Fixed(r);
    for (int i = 0; i < 3; ++i)
        EXPECT_TRUE(LoggedExactly(r, "failed to verify images, retry " + std::to_string(i)));
    EXPECT_FALSE(r.Logged("failed to verify images, retry 3"));
    EXPECT_EQ(ProgressFields(r),
              (std::vector<std::string>{"A:10", "P:0", "P:10", "P:30", "P:40", "P:60", "P:60",
                                        "P:60", "P:60", "P:70", "P:80", "P:100"}));
    EXPECT_EQ(BootFiles(*app)["zImage"], s.Package("zImage"));
    ExpectClean(*app, r);
}

// Failures after the boot files were written and verified (or could not be) hand over to
// the rollback, which puts every old file back.
TEST(BootStage, LateFailuresRollBack) {
    struct Case {
        const char *fault;
        std::function<void(StageSetup &)> setup;
        std::string line;
        std::vector<std::string> progressTail;
    } cases[] = {
        {"verification fails five times",
         [](StageSetup &s) {
             s.config.plans = {FailCalls("cksum", {1, 2, 3, 4, 5})};
         },
         "failed to verify images, retry 4",
         {"P:40", "P:60", "P:60", "P:60", "P:60", "P:60"}},
        {"factory partition",
         // Below the build threshold the loader must be replaced, and the package has none.
         [](StageSetup &s) { s.config.version = SystemVersion(6, 1, 5000); },
         "fail to upgrade factory partition",
         {"P:60", "P:70", "P:80"}},
        {"BIOS",
         [](StageSetup &s) { s.recipe.texts.erase("platform.ini"); },
         "fail to upgrade BIOS",
         {"P:60", "P:70", "P:80"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.fault);
        StageSetup s;
        c.setup(s);
        STAGE_APPLIANCE(app, s);
        sim::RunResult r = RunStage(*app);
        EXPECT_EQ(r.exitStatus, 21) << "signal " << r.termSignal << " " << r.err << Fixed(r);
        EXPECT_EQ(r.out, End("rollback", 21));
        EXPECT_TRUE(LoggedExactly(r, c.line)) << Fixed(r);
        auto progress = ProgressFields(r);
        ASSERT_GE(progress.size(), c.progressTail.size());
        EXPECT_EQ(std::vector<std::string>(progress.end() - c.progressTail.size(), progress.end()),
                  c.progressTail);
        EXPECT_EQ(BootFiles(*app), kOldBootFiles) << "restored from kelob@ckup";
        ExpectClean(*app, r);
    }
}

TEST(BootStage, GroupUpdateFailingVerificationIsNotRestored) {
    StageSetup s;
    s.config.plans = {FailCalls("cksum", {1})};
    STAGE_APPLIANCE(app, s);
    sim::RunResult r = RunStage(*app, {"-g"});
    EXPECT_EQ(r.exitStatus, 21) << "signal " << r.termSignal << " " << r.err << Fixed(r);
    EXPECT_EQ(r.out, End("tail", 21));
    EXPECT_TRUE(LoggedExactly(r, "failed to verify images, retry 0"));
    EXPECT_EQ(r.CallsOf("cksum").size(), 1u) << "no second try";
    EXPECT_EQ(BootFiles(*app)["zImage"], s.Package("zImage")) << "no restore";
    EXPECT_FALSE(app->Exists("/volume1/kelob@ckup")) << "a group update makes no backup";
    ExpectClean(*app, r);
}

TEST(BootStage, SmallUpdateSkipsVerification) {
    StageSetup s;
    STAGE_APPLIANCE(app, s);
    sim::RunResult r = RunStage(*app, {"-r"});
    EXPECT_EQ(r.exitStatus, 0) << Fixed(r);
    EXPECT_EQ(ProgressFields(r), kKelobootProgress);
    EXPECT_TRUE(r.CallsOf("cksum").empty());
    auto boot = BootFiles(*app);
    EXPECT_EQ(boot["zImage"], s.Package("zImage"));
    EXPECT_EQ(boot["checksum.kelo"], "old list\n") << "a small update keeps the list";
    ExpectClean(*app, r);
}

// A group update whose factory verification fails gives up at once and returns to the
// start directory: no rollback, the new boot files stay.
TEST(BootStage, GroupUpdateAbandonsTheFactoryUpdate) {
    StageSetup s;
    s.recipe.texts["KeloBootLoader.efi"] = "package loader\n";
    s.recipe.grubVersion = "4";
    // The boot partition's three entries verify; the factory loader's does not.
    s.config.plans = {FailCalls("cksum", {4, 5, 6, 7, 8})};
    STAGE_APPLIANCE(app, s);
    sim::RunResult r = RunStage(*app, {"-g"});
    EXPECT_EQ(r.exitStatus, 21) << "signal " << r.termSignal << " " << r.err << Fixed(r);
    EXPECT_EQ(r.out, End("return", 21));
    EXPECT_EQ(r.CallsOf("cksum").size(), 4u) << Fixed(r);
    EXPECT_EQ(BootFiles(*app)["zImage"], s.Package("zImage"));
    EXPECT_TRUE(r.CallsOf("H2OFFT-Lx64").empty());
    ExpectClean(*app, r);
}

TEST(BootStage, GroupUpdateCopiesBootFilesToTheFactoryPartition) {
    struct Case {
        const char *fault;
        bool zImageBlocked;  // the factory partition holds a directory named zImage
    } cases[] = {{"copies land", false}, {"zImage copy fails every time", true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.fault);
        StageSetup s;
        s.recipe.texts[".update_keloboot1"] = "";
        s.recipe.texts["grub.conf"] = "menuentry\n";
        if (c.zImageBlocked) s.config.factory.files.push_back({"zImage/keep", "x"});
        STAGE_APPLIANCE(app, s);
        sim::RunResult r = RunStage(*app, {"-g"});
        auto factory = app->PartitionFiles(kFactory);
        if (!c.zImageBlocked) {
            EXPECT_EQ(r.exitStatus, 0) << Fixed(r);
            EXPECT_EQ(factory["rd.gz"], s.Package("rd.gz"));
            EXPECT_EQ(factory["zImage"], s.Package("zImage"));
            EXPECT_EQ(factory["EFI/boot/grub.conf"], "menuentry\n");
        } else {
            EXPECT_EQ(r.exitStatus, 21) << "signal " << r.termSignal << " " << r.err << Fixed(r);
            EXPECT_EQ(r.out, End("rollback", 21));
            EXPECT_EQ(CountLogs(r, "Failed to update zImage on keloboot1"), 5);
            for (int i = 0; i < 5; ++i)
                EXPECT_TRUE(LoggedExactly(
                    r, "failed to specially update factory partition, retry " + std::to_string(i)));
            EXPECT_TRUE(LoggedExactly(r, "fail to specially upgrade factory partition"));
            EXPECT_FALSE(factory.count(".zImage.kelo-new"));
        }
        ExpectClean(*app, r);
    }
}

TEST(BootStage, BootloaderScriptRunsAndItsStatusIsIgnored) {
    StageSetup s;
    s.recipe.texts["uboot_do_upd.sh"] = "echo ran > /tmp/uboot-ran\nexit 3\n";
    STAGE_APPLIANCE(app, s);
    sim::RunResult r = RunStage(*app);
    EXPECT_EQ(r.exitStatus, 0) << Fixed(r);
    EXPECT_EQ(ReadOr(*app, "/tmp/uboot-ran"), "ran\n");
    EXPECT_FALSE(r.Logged("Skip bootloader update"));
}

sim::PartitionConfig Emmc() {
    return {"/dev/sda4", 16 * sim::kMiB, sim::PartitionFs::Ext2, BootFileList(kOldBootFiles), {}};
}

TEST(BootStage, EmmcLayoutInstallsOnSda4) {
    StageSetup s;
    s.config.disks = {Emmc()};
    STAGE_APPLIANCE(app, s);
    sim::RunResult r = RunStage(*app, {"--emmc"});
    EXPECT_EQ(r.exitStatus, 0) << Fixed(r);
    EXPECT_EQ(ProgressFields(r),
              (std::vector<std::string>{"A:10", "P:0", "P:10", "P:20", "P:30", "P:40", "P:50"}));
    EXPECT_TRUE(LoggedExactly(r, "The Emmc exist.")) << Fixed(r);
    auto files = BootFiles(*app, "/dev/sda4");
    EXPECT_EQ(files["zImage"], s.Package("zImage"));
    EXPECT_EQ(BootFiles(*app), kOldBootFiles) << "keloboot2 is not touched";
    EXPECT_TRUE(r.installFlagWrites.empty()) << "the eMMC layout takes no boot lock";
    EXPECT_TRUE(r.CallsOf("H2OFFT-Lx64").empty());
    EXPECT_FALSE(BootMountLeft(*app));
}

TEST(BootStage, EmmcFailedVerificationRestores) {
    StageSetup s;
    s.config.disks = {Emmc()};
    s.config.plans = {FailCalls("cksum", {1})};
    STAGE_APPLIANCE(app, s);
    sim::RunResult r = RunStage(*app, {"--emmc"});
    EXPECT_EQ(r.exitStatus, 21) << "signal " << r.termSignal << " " << r.err << Fixed(r);
    EXPECT_EQ(r.out, End("tail", 21));
    EXPECT_TRUE(LoggedExactly(r, "failed to verify images"));
    EXPECT_EQ(ProgressFields(r).back(), "P:40");
    EXPECT_EQ(BootFiles(*app, "/dev/sda4"), kOldBootFiles);
    EXPECT_FALSE(BootMountLeft(*app));
}

// A link another user planted at the eMMC layout's old mount point in /tmp is never
// used: the stage mounts in the run's private directory, installs, and leaves the link.
TEST(BootStage, EmmcPlantedMountPointIsIgnored) {
    StageSetup s;
    s.config.disks = {Emmc()};
    STAGE_APPLIANCE(app, s);
    sim::RunOptions plant;
    plant.program = "/bin/ln";
    plant.args = {"ln", "-s", "/volume1", "/tmp/bootmnt"};
    plant.trace = false;
    ASSERT_EQ(app->Run(plant).exitStatus, 0);
    sim::RunResult r = RunStage(*app, {"--emmc"});
    EXPECT_EQ(r.exitStatus, 0) << "signal " << r.termSignal << " " << r.err << Fixed(r);
    EXPECT_EQ(BootFiles(*app, "/dev/sda4")["zImage"], s.Package("zImage"));
    EXPECT_FALSE(app->Exists("/volume1/zImage"));
    EXPECT_FALSE(BootMountLeft(*app));
}

}  // namespace
