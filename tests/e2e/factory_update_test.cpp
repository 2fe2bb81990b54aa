// "updater -f <dir>": the factory partition's EFI loader replaced when the model table,
// the build threshold or the GRUB versions ask for it, verified, and retried.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "boot_stage_env.h"

namespace {

using namespace e2e;
using kelo::testing::TempDir;

constexpr const char *kNewLoader = "package loader\n";
constexpr const char *kOldModelLoader = "old model loader\n";

struct FactoryCase {
    const char *name;
    std::string model;      // the kernel's hardware model text
    std::string build;      // the running system's build
    std::string installed;  // GRUB_VERSION on the partition; "": no GRUB_VER there
    std::string package;    // GRUB_VERSION of the package; "": no GRUB_VER
    bool packageLoader;     // the package holds KeloBootLoader.efi
    int exit;
    std::string loaderAfter;   // EFI/boot/KeloBootLoader.efi afterwards
    std::string grubVerAfter;  // GRUB_VERSION on the partition afterwards; "": none
};

sim::ApplianceConfig FactoryConfig(const FactoryCase &c, const TempDir &tmp,
                                   const std::string &newLoader = kNewLoader) {
    sim::ApplianceConfig config;
    config.hwVersion = c.model;
    config.version = SystemVersion(6, 1, std::stoi(c.build));
    config.factory.files = FactoryFiles(c.installed);
    sim::PackageRecipe recipe;
    recipe.dir = tmp / "pkg";
    recipe.texts["KeloBootLoader.efi"] = newLoader;
    recipe.texts["grub.oldmodel"] = kOldModelLoader;
    recipe.grubVersion = c.package;
    PlacePackage(recipe, config);
    // A package that lost its loader still lists it.
    if (!c.packageLoader) std::filesystem::remove(tmp / "pkg/KeloBootLoader.efi");
    return config;
}

std::string GrubVersionOf(const std::map<std::string, std::string> &files) {
    auto it = files.find("GRUB_VER");
    if (it == files.end()) return "";
    std::string v = it->second;
    auto q = v.find('"');
    return v.substr(q + 1, v.find('"', q + 1) - q - 1);
}

class FactoryRules : public ::testing::TestWithParam<FactoryCase> {};

TEST_P(FactoryRules, ReplaceOnlyWhatTheRulesAskFor) {
    const FactoryCase &c = GetParam();
    TempDir tmp;
    sim::ApplianceConfig config = FactoryConfig(c, tmp);
    if (HasFatalFailure()) return;
    E2E_APPLIANCE(app, config);
    sim::RunResult r = app->Run({sim::kUpdaterPath, "-f", kPkg});
    EXPECT_EQ(r.exitStatus, c.exit) << Fixed(r);
    auto files = app->PartitionFiles(kFactory);
    EXPECT_EQ(files["EFI/boot/KeloBootLoader.efi"], c.loaderAfter);
    EXPECT_EQ(GrubVersionOf(files), c.grubVerAfter);
    bool replaced = c.loaderAfter != "factory loader\n";
    if (replaced) {
        // The list that vouches for the loader names it by its installed name.
        const std::string &list = files["EFI/boot/checksum.kelo"];
        EXPECT_NE(list.find(" KeloBootLoader.efi "), std::string::npos) << list;
        EXPECT_EQ(list.find("grub.oldmodel"), std::string::npos) << list;
        EXPECT_EQ(std::count(list.begin(), list.end(), '\n'), 1) << list;
        for (const auto &[name, content] : files)
            EXPECT_EQ(name.find(".kelo-new"), std::string::npos) << name;
    } else {
        EXPECT_EQ(files["EFI/boot/checksum.kelo"], "factory list\n");
    }
    EXPECT_TRUE(LockBalanced(r));
    EXPECT_FALSE(BootMountLeft(*app));
}

INSTANTIATE_TEST_SUITE_P(
    Factory, FactoryRules,
    ::testing::Values(
        FactoryCase{"OldModelQN480OnBuild7000", "QN480+", "7000", "3", "3", true, 0,
                    kOldModelLoader, "3"},
        FactoryCase{"OldModelQR7720OnBuild7000", "QR7720zz+", "7000", "3", "3", true, 0,
                    kOldModelLoader, "3"},
        FactoryCase{"OldModelAtItsThreshold", "QN480+", "7173", "3", "3", true, 0,
                    "factory loader\n", "3"},
        FactoryCase{"CurrentModelSameVersion", "KS1621+", "7135", "3", "3", true, 0,
                    "factory loader\n", "3"},
        FactoryCase{"CurrentModelNewerVersion", "KS1621+", "7135", "3", "4", true, 0, kNewLoader,
                    "4"},
        FactoryCase{"CurrentModelBelowThreshold", "KS1621+", "5000", "3", "3", true, 0, kNewLoader,
                    "3"},
        FactoryCase{"PackageVersion0CountsAsMissing", "KS1621+", "7135", "3", "0", true, 0,
                    "factory loader\n", "3"},
        FactoryCase{"PackageVersion100CountsAsMissing", "KS1621+", "7135", "3", "100", true, 0,
                    "factory loader\n", "3"},
        FactoryCase{"InvalidInstalledVersionNeverOlder", "KS1621+", "7135", "0", "4", true, 0,
                    "factory loader\n", "0"},
        FactoryCase{"ModelCutAtDashJ", "QN480+-j2", "7000", "3", "3", true, 0, kOldModelLoader,
                    "3"},
        FactoryCase{"ModelWithLineEndMatchesNoOldModel", "QN480+\n", "7000", "3", "3", true, 0,
                    "factory loader\n", "3"},
        // A first run records the package's version and leaves the loader to the build rule.
        FactoryCase{"PartitionWithoutGrubVer", "KS1621+", "7135", "", "4", true, 0,
                    "factory loader\n", "4"},
        FactoryCase{"NeitherHasGrubVer", "KS1621+", "7135", "", "", true, 0, "factory loader\n",
                    ""},
        // Without a package loader the version rule never fires...
        FactoryCase{"NoPackageLoaderNoVersionRule", "KS1621+", "7135", "3", "4", false, 0,
                    "factory loader\n", "3"}),
    [](const ::testing::TestParamInfo<FactoryCase> &info) { return info.param.name; });

// Without a package loader the build rule still fires, and the copy of the missing loader
// fails five times: the last failure is the result.
TEST(FactoryMode, NoLoaderBelowThresholdRetriesFiveTimes) {
    FactoryCase c{"", "KS1621+", "5000", "3", "4", false, 255, "", ""};
    TempDir tmp;
    sim::ApplianceConfig config = FactoryConfig(c, tmp);
    if (HasFatalFailure()) return;
    E2E_APPLIANCE(app, config);
    sim::RunResult r = app->Run({sim::kUpdaterPath, "-f", kPkg});
    EXPECT_EQ(r.exitStatus, 255) << Fixed(r);
    for (int i = 0; i < 5; ++i)
        EXPECT_TRUE(
            LoggedExactly(r, "failed to update factory partition, retry " + std::to_string(i)))
            << Fixed(r);
    EXPECT_EQ(CountLogs(r, "Failed to update GRUB, Error["), 5);
    EXPECT_EQ(app->PartitionFiles(kFactory)["EFI/boot/KeloBootLoader.efi"], "factory loader\n");
    EXPECT_TRUE(LockBalanced(r));
}

// Each retry replaces the loader again, even though the first replacement already
// brought the package's GRUB version: a loader that never verified is not a success.
TEST(FactoryMode, FailedVerificationIsRetriedFiveTimes) {
    struct Case {
        const char *fault;
        std::set<int> failingCksumCalls;
        int exit;
        int retryLines;
    } cases[] = {
        {"fails twice, then verifies", {1, 2}, 0, 2},
        {"fails five times", {1, 2, 3, 4, 5}, 21, 5},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.fault);
        FactoryCase fc{"", "KS1621+", "7135", "3", "4", true, 0, "", ""};
        TempDir tmp;
        sim::ApplianceConfig config = FactoryConfig(fc, tmp);
        if (HasFatalFailure()) return;
        config.plans = {FailCalls("cksum", c.failingCksumCalls)};
        E2E_APPLIANCE(app, config);
        sim::RunResult r = app->Run({sim::kUpdaterPath, "-f", kPkg});
        EXPECT_EQ(r.exitStatus, c.exit) << Fixed(r);
        for (int i = 0; i < 5; ++i)
            EXPECT_EQ(LoggedExactly(r, "failed to verify images, retry " + std::to_string(i)),
                      i < c.retryLines)
                << i << "\n"
                << Fixed(r);
        EXPECT_EQ(CountLogs(r, "Failed to get checksum"), 0);
        EXPECT_EQ(app->PartitionFiles(kFactory)["EFI/boot/KeloBootLoader.efi"], kNewLoader);
        EXPECT_TRUE(LockBalanced(r));
        EXPECT_FALSE(BootMountLeft(*app));
    }
}

// A retry after a failed verification that cannot read the build number any more never
// verified a loader: it fails like any other try, and the run does not end in success.
TEST(FactoryMode, RetryThatCannotReadTheBuildFails) {
    FactoryCase fc{"", "KS1621+", "7135", "3", "4", true, 0, "", ""};
    TempDir tmp;
    sim::ApplianceConfig config = FactoryConfig(fc, tmp);
    if (HasFatalFailure()) return;
    // The first checksum fails the verification and takes the build number away.
    std::erase(config.standins, "/usr/bin/cksum");
    config.files.push_back({"/usr/bin/cksum",
                            "#!/bin/sh\n/bin/mv /etc.defaults/VERSION /etc.defaults/VERSION.away\n"
                            "exit 1\n",
                            0755});
    E2E_APPLIANCE(app, config);
    sim::RunResult r = app->Run({sim::kUpdaterPath, "-f", kPkg});
    EXPECT_NE(r.exitStatus, 0) << Fixed(r);
    EXPECT_TRUE(LoggedExactly(r, "failed to verify images, retry 0")) << Fixed(r);
    EXPECT_TRUE(LoggedExactly(r, "Failed to get build number")) << Fixed(r);
    EXPECT_TRUE(LockBalanced(r));
}

// Whatever another user planted at the temporary list's old name in /tmp is never used:
// the list is gathered in the run's private directory and the update goes through.
TEST(FactoryMode, PlantedTemporaryListIsIgnored) {
    struct Case {
        const char *fault;
        std::vector<std::string> setup;  // a command run inside before the updater
    } cases[] = {
        {"symbolic link", {"/bin/ln", "-s", "/etc/passwd", "/tmp/checksum.kelo.boot1"}},
        {"FIFO", {"/usr/bin/mkfifo", "/tmp/checksum.kelo.boot1"}},
        {"file of another user",
         {"/usr/bin/install", "-o", "65534", "-m", "0644", "/dev/null", "/tmp/checksum.kelo.boot1"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.fault);
        FactoryCase fc{"", "KS1621+", "7135", "3", "4", true, 0, "", ""};
        TempDir tmp;
        sim::ApplianceConfig config = FactoryConfig(fc, tmp);
        if (HasFatalFailure()) return;
        E2E_APPLIANCE(app, config);
        std::string passwd = ReadOr(*app, "/etc/passwd");
        sim::RunOptions setup;
        setup.args = c.setup;
        setup.program = c.setup[0];
        setup.trace = false;
        ASSERT_EQ(app->Run(setup).exitStatus, 0);
        sim::RunResult r = app->Run({sim::kUpdaterPath, "-f", kPkg});
        EXPECT_EQ(r.exitStatus, 0) << Fixed(r);
        EXPECT_EQ(ReadOr(*app, "/etc/passwd"), passwd);
        EXPECT_EQ(app->PartitionFiles(kFactory)["EFI/boot/KeloBootLoader.efi"], kNewLoader);
        EXPECT_TRUE(LockBalanced(r));
    }
}

// The loader is staged beside the old one and put in place with its list and version
// record in one short pass; a partition without room for two loaders gets the new one
// in place, and says so.
TEST(FactoryMode, SwapPassOrRoomForOneLoaderOnly) {
    struct Case {
        const char *name;
        uint64_t partitionBytes;
        bool inPlace;
    } cases[] = {
        {"room for both", 16 * sim::kMiB, false},
        {"room for one loader only", 1 * sim::kMiB, true},
    };
    const std::string oldLoader(600 * 1024, 'o');
    const std::string newLoader(600 * 1024, 'n');
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        FactoryCase fc{"", "KS1621+", "7135", "3", "4", true, 0, "", ""};
        TempDir tmp;
        sim::ApplianceConfig config = FactoryConfig(fc, tmp, newLoader);
        if (HasFatalFailure()) return;
        config.factory.sizeBytes = c.partitionBytes;
        config.factory.files[0].content = oldLoader;
        E2E_APPLIANCE(app, config);
        sim::RunResult r = app->Run({sim::kUpdaterPath, "-f", kPkg});
        EXPECT_EQ(r.exitStatus, 0) << Fixed(r);
        auto files = app->PartitionFiles(kFactory);
        EXPECT_TRUE(files["EFI/boot/KeloBootLoader.efi"] == newLoader);
        EXPECT_EQ(GrubVersionOf(files), "4");
        EXPECT_NE(files["EFI/boot/checksum.kelo"].find(" KeloBootLoader.efi "), std::string::npos);
        EXPECT_EQ(CountLogs(r, "failed to update factory partition, retry"), 0) << Fixed(r);
        EXPECT_EQ(LoggedExactly(r, "no room to stage the loader beside the old one; replacing "
                                   "the factory files one by one"),
                  c.inPlace)
            << Fixed(r);
        EXPECT_EQ(CountLogs(r, "factory files staged; swapping"), c.inPlace ? 0 : 1);
        EXPECT_EQ(CountLogs(r, "factory files swapped ("), c.inPlace ? 0 : 1);
        for (const auto &[name, content] : files)
            EXPECT_EQ(name.find(".kelo-new"), std::string::npos) << name;
        EXPECT_TRUE(LockBalanced(r));
    }
}

TEST(FactoryMode, DirectoryThatCannotBeEnteredExits3) {
    sim::ApplianceConfig config;
    E2E_APPLIANCE(app, config);
    sim::RunResult r = app->Run({sim::kUpdaterPath, "-f", "/volume1/missing"});
    EXPECT_EQ(r.exitStatus, 3);
    EXPECT_TRUE(LoggedExactly(r, "fail to chdir, errno = 2, No such file or directory"))
        << Fixed(r);
    EXPECT_TRUE(r.installFlagWrites.empty()) << "the factory partition is never mounted";
}

}  // namespace
