// The full upgrade through the boot device stage: the typical run step by step with its
// progress records in order, the variants of the command line, and the failures after
// the boot partition was rewritten, each rolled back to exactly the old files with
// nothing of the run left mounted, held or running.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "boot_stage_env.h"
#include "upgrade_env.h"

namespace {

using namespace e2e;

const std::vector<std::string> kBootStage = {"A:10", "P:0",  "P:10", "P:30", "P:40",
                                             "P:60", "P:70", "P:80", "P:100"};

std::vector<std::string> Then(std::vector<std::string> a, const std::vector<std::string> &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The boot partition as the package's files make it.
void ExpectNewBootFiles(sim::Appliance &app, const UpgradeSetup &u) {
    std::map<std::string, std::string> files = app.PartitionFiles("/dev/keloboot2");
    for (const char *name : {"zImage", "rd.gz", "grub_cksum.kelo"}) {
        EXPECT_EQ(files[name], kelo::testing::ReadFile(u.recipe.dir + "/" + name)) << name;
    }
    EXPECT_EQ(files["vendor"], OldBootFiles()["vendor"]) << "the package brings no vendor file";
    EXPECT_EQ(files.count("VERSION"), 0u);
    EXPECT_EQ(files.count("hda1.tgz"), 0u);
}

TEST(FullUpgrade, TypicalRunStepByStep) {
    UpgradeSetup u(512 * 1024);
    u.recipe.copies["packages"] = u.tmp / "spk";
    u.tmp.Write("spk/a.spk", "spk");
    u.recipe.texts["kelohdpack_img.txz"] = "hdpack";
    SetKey(u.recipe, "extractsize", std::to_string(512 + 16));
    // What a run cut by a power loss left: a staged copy, and in lost+found the kernel
    // (its copy goes to the backup) beside something that is no boot file and an older
    // kernel whose only copy is in a backup made by hand, which this run replaces.
    u.config.boot.files.push_back({".rd.gz.kelo-new", "half a ramdisk"});
    u.config.boot.files.push_back({"lost+found/#12", OldBootFiles()["zImage"]});
    u.config.boot.files.push_back({"lost+found/#13", "not a boot file"});
    u.config.boot.files.push_back({"lost+found/#14", "older kernel"});
    u.config.files.push_back({"/volume1/kelob@ckup/zImage", "older kernel"});
    u.Place();
    UseSlowXz(u.config);
    WithProbe(u.config);
    E2E_APPLIANCE(app, u.config);

    sim::RunResult r = RunUpdater(*app);
    ASSERT_EQ(r.exitStatus, 0) << Fixed(r);
    std::map<std::string, std::string> boot = app->PartitionFiles("/dev/keloboot2");
    EXPECT_EQ(boot.count(".rd.gz.kelo-new") + boot.count("lost+found/#12"), 0u);
    EXPECT_EQ(boot["lost+found/#13"], "not a boot file");
    EXPECT_EQ(boot["lost+found/#14"], "older kernel") << "its only copy is gone";
    // The boot files are put in place in one pass, the list after them.
    std::vector<std::string> pass;
    for (const auto &m : r.syslog) {
        for (const char *mark : {"boot files staged; swapping", "process done.",
                                 "checksum file updated by", "boot files swapped ("})
            if (m.text.find(mark) != std::string::npos) pass.push_back(mark);
    }
    EXPECT_EQ(Joined(pass), "boot files staged; swapping process done. process done. process done. "
                            "process done. process done. checksum file updated by "
                            "boot files swapped ( ")
        << Fixed(r);
    std::vector<std::string> fields = Fields(r);
    EXPECT_EQ(FixedFields(fields), Then(kBootStage, {"C:0", "C:~", "C:70", "C:100", "R:0", "R:0"}))
        << Joined(fields);
    std::vector<int> values = UnpackValues(fields);
    for (size_t i = 1; i < values.size(); ++i) EXPECT_LE(values[i - 1], values[i]);
    ASSERT_FALSE(values.empty());
    EXPECT_GT(values.back(), 0) << Joined(fields);

    ExpectNewBootFiles(*app, u);
    std::map<std::string, std::string> system = app->PartitionFiles("/dev/md0");
    EXPECT_EQ(system[".kelo/patch/zImage"], kelo::testing::ReadFile(u.recipe.dir + "/zImage"));
    EXPECT_NE(system[".kelo/patch/checksum.kelo"].find(" zImage "), std::string::npos);
    (void)RunInside(*app, kUpgradeProbe, {"probe", "mount", "/dev/md0", "/tmpRoot"});
    EXPECT_EQ(app->Run({"/usr/kelo/sbin/updater", "-a", "/tmpRoot"}, "/").exitStatus, 0)
        << "the recovery copy passes -a";
    (void)RunInside(*app, kUpgradeProbe, {"probe", "umount", "/tmpRoot"});

    EXPECT_TRUE(ReadOr(*app, "/volume1/KeloUpgrade.tar") == u.UnpackedArchive());
    EXPECT_EQ(VerifyWithTool(*app, "/volume1"), 0) << "the hand-over list passes the verifier";
    EXPECT_EQ(ReadOr(*app, "/volume1/KeloUpgradePackages/a.spk"), "spk");
    EXPECT_EQ(ReadOr(*app, "/volume1/KeloUpgradeKelohdpackImg.txz"), "hdpack");
    EXPECT_FALSE(app->Exists("/volume1/kelob@ckup"));
    EXPECT_TRUE(UpdateLogHas(*app, "Congratulations!! The update has been completed!!"));
    EXPECT_TRUE(LoggedExactly(r, "==== Finish flash update ====")) << Fixed(r);
    EXPECT_TRUE(LoggedExactly(r, "==== Finish updater post-action ===="));
    EXPECT_TRUE(r.LogsWith("reset reason").empty()) << "a success never resets reasons";
    EXPECT_EQ(Residue(*app), "");
}

// A lost+found that is a link to a directory elsewhere is not the partition's: what is
// there stays, even a copy of a boot file under a name the file system check would give.
TEST(FullUpgrade, LeftoverCleanUpFollowsNoLink) {
    UpgradeSetup u;
    u.config.files.push_back({"/volume1/outside/#12", OldBootFiles()["zImage"]});
    u.config.files.push_back({"/usr/bin/plant-link",
                              "#!/bin/sh\nmkdir -p /mnt/plant\n"
                              "mount -t ext2 /dev/keloboot2 /mnt/plant || exit 1\n"
                              "rm -rf /mnt/plant/lost+found\n"
                              "ln -s /volume1/outside /mnt/plant/lost+found\n"
                              "umount /mnt/plant\n",
                              0755});
    u.Place();
    WithProbe(u.config);
    E2E_APPLIANCE(app, u.config);
    sim::RunOptions plant;
    plant.args = {"plant-link"};
    plant.program = "/usr/bin/plant-link";
    ASSERT_EQ(app->Run(plant).exitStatus, 0);
    sim::RunResult r = RunUpdater(*app);
    EXPECT_EQ(r.exitStatus, 0) << Fixed(r);
    EXPECT_EQ(ReadOr(*app, "/volume1/outside/#12"), OldBootFiles()["zImage"]);
    EXPECT_TRUE(r.LogsWith("lost+found/#12").empty()) << Fixed(r);
}

// Runs that succeed with other options or packages: the progress records they write.
TEST(FullUpgrade, Variants) {
    struct Case {
        const char *name;
        std::vector<std::string> args;  // empty: the package's updater with no option
        std::string packageDir;
        std::string cwd;
        std::vector<std::string> fields;
        bool handedOver;
    } cases[] = {
        {"-s completes with S",
         {"-s"},
         kPackageDir,
         kPackageDir,
         Then(kBootStage, {"C:0", "C:~", "C:70", "C:100", "S:0", "S:0"}),
         true},
        {"bare name with -v /volume2",
         {"updater", "-v", "/volume2"},
         "/volume2/upd@te",
         "/",
         Then(kBootStage, {"C:0", "C:~", "C:70", "C:100", "R:0", "R:0"}),
         true},
        {"small update",
         {"-r", "/volume1"},
         kPackageDir,
         kPackageDir,
         Then(kBootStage, {"C:0", "C:100", "R:0", "R:0"}),
         false},
        {"group update",
         {"-g"},
         kPackageDir,
         kPackageDir,
         Then(kBootStage, {"C:0", "C:100", "R:0", "R:0"}),
         false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        UpgradeSetup u;
        u.recipe.dir = u.tmp / "pkg";
        u.Place(c.packageDir);
        WithProbe(u.config);
        E2E_APPLIANCE(app, u.config);
        std::vector<std::string> args = c.args;
        if (args.empty() || args[0] != "updater")
            args.insert(args.begin(), c.packageDir + "/updater");
        sim::RunResult r = app->Run(args, c.cwd);
        ASSERT_EQ(r.exitStatus, 0) << Fixed(r);
        EXPECT_EQ(FixedFields(Fields(r)), c.fields) << Joined(Fields(r));
        ExpectNewBootFiles(*app, u);
        std::string volume = c.packageDir.substr(0, c.packageDir.rfind('/'));
        EXPECT_EQ(app->Exists(volume + "/KeloUpgrade.tar"), c.handedOver);
        if (std::string(c.name) == "group update") {
            EXPECT_TRUE(r.LogsWith("orgBuildNumber").empty()) << "no analysis";
        }
        EXPECT_EQ(Residue(*app), "");
    }
}

// A setup whose stand-in of the program fails every call.
std::function<void(UpgradeSetup &)> FailingStandin(const char *program) {
    return [program](UpgradeSetup &u) {
        sim::StandinPlan plan;
        plan.program = program;
        plan.failAlways = true;
        u.config.plans.push_back(plan);
    };
}

// Runs that fail: exit status, the last progress record, and the boot partition exactly
// as before the run.
TEST(FullUpgrade, FailuresRestoreTheBootPartition) {
    struct Case {
        const char *name;
        std::function<void(UpgradeSetup &)> setup;
        std::vector<std::string> args;
        int exit;
        std::string last;
        std::string log;
        size_t treeBytes = 256 * 1024;
        bool filler = false;
    } cases[] = {
        {"hand-over fills the volume",
         [](UpgradeSetup &u) { u.config.volumes[0].sizeBytes = 4 * sim::kMiB; },
         {"-x"},
         26,
         "C:-26",
         "Fail to move/extract hda1 and packages!!",
         8 * 1024 * 1024,
         true},
        {"verification fails five times",
         FailingStandin("cksum"),
         {},
         21,
         "P:-21",
         "failed to verify images, retry 4"},
        {"BIOS flash fails after the boot files",
         FailingStandin("H2OFFT-Lx64"),
         {},
         21,
         "P:-21",
         "fail to upgrade BIOS"},
        {"dual head whose migration backup fails",
         [](UpgradeSetup &u) {
             u.config.keloinfo.push_back({"support_dual_head", "yes"});
             u.config.disks[0].fs = sim::PartitionFs::None;
         },
         {},
         61,
         "C:-61",
         "Failed to backup image"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        UpgradeSetup u(c.treeBytes, c.filler);
        c.setup(u);
        u.Place();
        WithProbe(u.config);
        E2E_APPLIANCE(app, u.config);
        std::map<std::string, std::string> before = app->PartitionFiles("/dev/keloboot2");
        sim::RunResult r = RunUpdater(*app, c.args);
        EXPECT_EQ(r.exitStatus, c.exit) << Fixed(r);
        ASSERT_FALSE(r.progress.empty());
        EXPECT_EQ(Field(r.progress.back()), c.last) << Joined(Fields(r));
        EXPECT_TRUE(LoggedExactly(r, c.log)) << Fixed(r);
        EXPECT_TRUE(UpdateLogHas(
            *app, "Failed to accomplish the update! (errno = " + std::to_string(c.exit) + ")"));
        EXPECT_EQ(app->PartitionFiles("/dev/keloboot2"), before);
        EXPECT_FALSE(app->Exists("/volume1/KeloUpgrade.tar"));
        EXPECT_FALSE(app->Exists("/volume1/kelob@ckup")) << "restored, so no longer needed";
        EXPECT_EQ(Residue(*app), "");
    }
}

// A rollback whose restore fails (tried twice) ends with 22 and keeps kelob@ckup: it is
// then the only whole copy of the old boot files.
TEST(FullUpgrade, FailedRestoreKeepsTheBootBackup) {
    UpgradeSetup u;
    // Every verification fails, and the backup of the kernel can no longer be copied.
    std::erase(u.config.standins, "/usr/bin/cksum");
    u.config.files.push_back({"/usr/bin/cksum",
                              "#!/bin/sh\nb=/volume1/kelob@ckup/zImage\n"
                              "[ -d \"$b\" ] || { /bin/rm -f \"$b\"; /bin/mkdir -p \"$b\"; }\n"
                              "exit 1\n",
                              0755});
    u.Place();
    WithProbe(u.config);
    E2E_APPLIANCE(app, u.config);
    sim::RunResult r = RunUpdater(*app);
    EXPECT_EQ(r.exitStatus, 22) << Fixed(r);
    EXPECT_EQ(Fields(r).back(), "P:-22");
    EXPECT_TRUE(LoggedExactly(r, "fail to rollback flash (restore)")) << Fixed(r);
    EXPECT_TRUE(r.Logged("the boot partition does not hold the old boot files: [zImage]"))
        << Fixed(r);
    EXPECT_TRUE(app->Exists("/volume1/kelob@ckup")) << "the backup is all that is left";
    EXPECT_TRUE(app->Exists("/volume1/kelo-upgrade.journal")) << "and still the old set";
    EXPECT_EQ(Residue(*app), "");
}

// A package whose factory loader must be replaced (GRUB version 3 on the partition, 4 in
// the package) and never verifies there: the checksum of the loader cannot be taken,
// while every other checksum is the stand-in's.
void FactoryLoaderNeverVerifies(UpgradeSetup &u) {
    u.recipe.texts["KeloBootLoader.efi"] = "package loader\n";
    u.recipe.grubVersion = "4";
    u.config.factory.files = FactoryFiles("3");
    std::erase(u.config.standins, "/usr/bin/cksum");
    u.config.standins.push_back("/usr/lib/kelo-test/cksum");
    u.config.files.push_back({"/usr/bin/cksum",
                              "#!/bin/sh\ncase \"$*\" in *KeloBootLoader.efi) exit 1;; esac\n"
                              "exec /usr/lib/kelo-test/cksum \"$@\"\n",
                              0755});
}

// Factory failures as the sequence itself handles them: a loader that never verifies
// rolls the boot partition back; in a group update the factory update gives up at the
// first failed verification and the run returns to its start directory without a
// rollback, so a kelob@ckup an earlier run left stays; a special factory copy that fails
// five times goes through the rollback, which in a group update restores nothing and,
// since the run neither made nor kept it, leaves kelob@ckup alone.
TEST(FullUpgrade, FactoryFailuresThroughTheSequence) {
    struct Case {
        const char *name;
        std::function<void(UpgradeSetup &)> setup;
        std::vector<std::string> args;
        std::string log;
        bool bootRestored;
        bool backupKept;
    } cases[] = {
        {"loader never verifies", FactoryLoaderNeverVerifies, {}, "fail to upgrade factory partition",
         true, false},
        {"group update: loader never verifies", FactoryLoaderNeverVerifies, {"-g"},
         "failed to verify images, retry 0", false, true},
        {"group update: special factory copy fails",
         [](UpgradeSetup &u) {
             u.recipe.texts[".update_keloboot1"] = "";
             u.recipe.texts["grub.conf"] = "menuentry\n";
             u.config.factory.files = FactoryFiles("3");
             u.config.factory.files.push_back({"zImage/keep", "x"});
         },
         {"-g"},
         "fail to specially upgrade factory partition",
         false,
         true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        UpgradeSetup u;
        c.setup(u);
        u.config.files.push_back({"/volume1/kelob@ckup/zImage", "an earlier run's backup"});
        u.Place();
        WithProbe(u.config);
        E2E_APPLIANCE(app, u.config);
        std::map<std::string, std::string> before = app->PartitionFiles("/dev/keloboot2");
        sim::RunResult r = RunUpdater(*app, c.args);
        EXPECT_EQ(r.exitStatus, 21) << Fixed(r);
        ASSERT_FALSE(r.progress.empty());
        EXPECT_EQ(Field(r.progress.back()), "P:-21") << Joined(Fields(r));
        EXPECT_TRUE(LoggedExactly(r, c.log)) << Fixed(r);
        EXPECT_TRUE(UpdateLogHas(*app, "Failed to accomplish the update! (errno = 21)"));
        if (c.bootRestored)
            EXPECT_EQ(app->PartitionFiles("/dev/keloboot2"), before);
        else
            EXPECT_EQ(app->PartitionFiles("/dev/keloboot2")["zImage"],
                      kelo::testing::ReadFile(u.recipe.dir + "/zImage"))
                << "a group update is not rolled back";
        EXPECT_EQ(app->Exists("/volume1/kelob@ckup"), c.backupKept);
        EXPECT_TRUE(r.CallsOf("H2OFFT-Lx64").empty()) << "no BIOS after a factory failure";
        EXPECT_FALSE(app->Exists("/volume1/KeloUpgrade.tar"));
        EXPECT_EQ(Residue(*app), "");
    }
}

TEST(FullUpgrade, MiniboxMakesNoRecoveryCopy) {
    UpgradeSetup u;
    u.config.keloinfo.push_back({"minibox", "yes"});
    u.Place();
    WithProbe(u.config);
    E2E_APPLIANCE(app, u.config);
    sim::RunResult r = RunUpdater(*app);
    ASSERT_EQ(r.exitStatus, 0) << Fixed(r);
    ExpectNewBootFiles(*app, u);
    EXPECT_EQ(app->PartitionFiles("/dev/md0").count(".kelo/patch/zImage"), 0u);
    EXPECT_TRUE(r.LogsWith("System Migration").empty());
    EXPECT_EQ(Residue(*app), "");
}

}  // namespace
