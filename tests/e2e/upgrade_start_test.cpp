// The start of a full upgrade: where the package directory is, which admission a mode
// gets, and the failure tail every refused run ends in. These packages bring no boot
// files, so an admitted run goes as far as the boot device stage and fails there with 19.
#include <gtest/gtest.h>

#include <string>

#include "eligibility_env.h"

namespace {

using namespace e2e;

// What an admitted run without boot files writes: the stage starts, finds no boot file
// table and ends the run with 19.
const std::vector<std::string> kReachedBootStage = {
    "A:10:      ", "P:0:      ", "P:10:      ", "P:-19:      "};

// A RAID model on build 23000 whose system partition has room for any test package.
sim::ApplianceConfig Config(const std::string &packageDir, const KeyValues &package) {
    sim::ApplianceConfig c;
    c.version = SystemVersion(6, 2, 23000, "6.2");
    c.disks = {{"/dev/md0", 512 * sim::kMiB, sim::PartitionFs::None, {}, {}}};
    c.volumes = {{"/volume1", 64 * sim::kMiB, false}, {"/volume2", 64 * sim::kMiB, false}};
    if (!package.empty()) c.files = {PackageVersionFile(packageDir, package)};
    return c;
}

bool UpdateLogHas(const sim::Appliance &app, const std::string &line) {
    return ReadOr(app, sim::kUpdateLogFile).find("\t" + line + "\n") != std::string::npos;
}

TEST(UpgradeStart, BareNameTakesUpdAtTeOfTheHandOverDirectory) {
    E2E_APPLIANCE(app, Config("/volume2/upd@te", PackageVersion(6, 2, 23739)));
    // Started as a bare name from elsewhere: the package is /volume2/upd@te.
    sim::RunResult r = app->Run({"updater", "-v", "/volume2"}, "/");
    EXPECT_EQ(r.exitStatus, 19) << Fixed(r);
    EXPECT_TRUE(UpdateLogHas(*app, "Upgrade from version 6.2.23000 to version 6.2.23739"));
    EXPECT_TRUE(UpdateLogHas(*app, "Failed to accomplish the update! (errno = 19)"));
    EXPECT_EQ(r.progress, kReachedBootStage) << "admitted: the boot device stage started";
    EXPECT_EQ(app->PartitionFiles("/dev/keloboot2").size(), 0u);

    r = app->Run({"updater", "-v", "/volume1"}, "/");
    EXPECT_EQ(r.exitStatus, 3) << Fixed(r);
    EXPECT_TRUE(LoggedExactly(r, "fail to chdir, errno = 2, No such file or directory"));
    ASSERT_FALSE(r.progress.empty());
    EXPECT_EQ(r.progress.back(), "A:-3:      ");
    EXPECT_TRUE(UpdateLogHas(*app, "Failed to accomplish the update! (errno = 3)"));
}

TEST(UpgradeStart, RefusedAnalysisEndsInTheFailureTail) {
    sim::ApplianceConfig config = Config(kPackageDir, PackageVersion(6, 2, 23000));
    E2E_APPLIANCE(app, config);
    sim::RunResult r = app->Run({std::string(kPackageDir) + "/updater"}, kPackageDir);
    EXPECT_EQ(r.exitStatus, 10) << Fixed(r);
    EXPECT_TRUE(LoggedExactly(r, "fail to analyze, error = 10, Success")) << Fixed(r);
    EXPECT_TRUE(LoggedExactly(r, "No need to reset reason for v.23000 ")) << Fixed(r);
    EXPECT_TRUE(LoggedExactly(r, "Failed to accomplish the update! (errno = 10)")) << Fixed(r);
    EXPECT_EQ(r.progress, std::vector<std::string>{"A:-10:      "});
    EXPECT_TRUE(UpdateLogHas(*app, "Failed to accomplish the update! (errno = 10)"));
}

TEST(UpgradeStart, FailureOnBuild7135WantsTheServiceReasonReset) {
    sim::ApplianceConfig config = Config(kPackageDir, PackageVersion(6, 2, 7135));
    config.version = SystemVersion(6, 1, 7135, "6.1");
    E2E_APPLIANCE(app, config);
    sim::RunResult r = app->Run({std::string(kPackageDir) + "/updater"}, kPackageDir);
    EXPECT_EQ(r.exitStatus, 10) << Fixed(r);
    EXPECT_TRUE(r.LogsWith("No need to reset reason").empty()) << Fixed(r);
}

TEST(UpgradeStart, SmallUpdateChecksOnlyTheModel) {
    struct Case {
        const char *name;
        std::string version;  // the package's VERSION file
        int exit;
        std::string log;
    } cases[] = {
        {"empty VERSION", "", 12, "the file [/volume1/upd@te/VERSION] is not exist"},
        {"no unique", "buildnumber=\"1\"\n", 12, "Fail to Read Patch Unique"},
        {"another model", "unique=\"kelo_x86_ds918\"\n", 12,
         std::string("Org Unique = [") + kModel + "], New Unique=[kelo_x86_ds918]"},
        // Same build, no sizes: the analysis would refuse it, the small update does not ask.
        {"same model", std::string("unique=\"") + kModel + "\"\n", 19, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        sim::ApplianceConfig config = Config(kPackageDir, {});
        config.files = {{std::string(kPackageDir) + "/VERSION", c.version}};
        E2E_APPLIANCE(app, config);
        sim::RunResult r =
            app->Run({std::string(kPackageDir) + "/updater", "-r", "/volume1"}, kPackageDir);
        EXPECT_EQ(r.exitStatus, c.exit) << Fixed(r);
        if (c.exit == 19) {
            EXPECT_EQ(r.progress, kReachedBootStage) << Fixed(r);
        }
        if (c.exit == 12) {
            EXPECT_TRUE(LoggedExactly(r, c.log)) << Fixed(r);
            EXPECT_TRUE(LoggedExactly(r, "fail to analyze smallupdate Unique"));
            EXPECT_EQ(r.progress, std::vector<std::string>{"A:-12:      "});
        }
    }
}

TEST(UpgradeStart, GroupUpdateHasNoAdmission) {
    E2E_APPLIANCE(app, Config(kPackageDir, PackageVersion(6, 2, 23000)));
    sim::RunResult r = app->Run({std::string(kPackageDir) + "/updater", "-g"}, kPackageDir);
    EXPECT_EQ(r.exitStatus, 19) << Fixed(r);
    EXPECT_TRUE(r.LogsWith("orgBuildNumber").empty()) << "no version rules ran";
}

}  // namespace
