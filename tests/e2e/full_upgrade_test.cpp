// The full upgrade stopped before the boot device: the cluster check, and the service
// reason reset of the failure tail on the one build that needs it.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "upgrade_env.h"

namespace {

using namespace e2e;

// The cluster check stops the run before anything is written to the boot device.
TEST(FullUpgrade, ClusterCheckRefuses) {
    UpgradeSetup u;
    u.config.files.push_back({"/usr/kelo/etc/ccc/cccinfo.conf", "runccc=\"yes\"\n"});
    u.config.files.push_back({"/var/packages/Virtualization/target/bin/kelocccupgradeprepare",
                              "#!/bin/sh\nexit 2\n", 0755});
    u.Place();
    WithProbe(u.config);
    E2E_APPLIANCE(app, u.config);
    sim::RunResult r = RunUpdater(*app);
    EXPECT_EQ(r.exitStatus, 56) << Fixed(r);
    EXPECT_EQ(Fields(r), std::vector<std::string>{"A:-56"});
    EXPECT_TRUE(LoggedExactly(r, "fail to analyze ccc, error = 56")) << Fixed(r);
    EXPECT_EQ(app->PartitionFiles("/dev/keloboot2"), OldBootFiles());
    EXPECT_EQ(Residue(*app), "");
}

// Build 7135, and a cluster check that cannot run: the run fails with 57 and resets the
// service reasons.
sim::RunResult FailOnBuild7135(UpgradeSetup &u, std::unique_ptr<sim::Appliance> &app) {
    u.config.version = SystemVersion(6, 1, 7135, "6.1");
    u.config.files.push_back({"/usr/kelo/etc/ccc/cccinfo.conf", "runccc=\"yes\"\n"});
    u.Place();
    WithProbe(u.config);
    MakeAppliance(u.config, &app);
    if (!app) return {};
    sim::RunResult r = RunUpdater(*app);
    EXPECT_EQ(r.exitStatus, 57) << Fixed(r);
    EXPECT_TRUE(LoggedExactly(r, "Start reset reason for v.7135 ")) << Fixed(r);
    return r;
}

// A failure on build 7135 resets the service reasons before the failure message.
TEST(FullUpgrade, FailureOnBuild7135ResetsServiceReasons) {
    UpgradeSetup u;
    std::unique_ptr<sim::Appliance> app;
    sim::RunResult r = FailOnBuild7135(u, app);
    if (!app) return;
    size_t reset = 0, failed = 0;
    for (size_t i = 0; i < r.syslog.size(); ++i) {
        if (r.syslog[i].text.find("Start reset reason") != std::string::npos) reset = i;
        if (r.syslog[i].text.find("Failed to accomplish the update!") != std::string::npos)
            failed = i;
    }
    EXPECT_LT(reset, failed);
    EXPECT_EQ(Residue(*app), "");
}

// The store files the reset reads are taken as json-c takes them: a base file with text
// after its object and bytes that are no UTF-8 is a service like any other, and stays
// where it is, byte for byte; a runtime file that is no JSON at all is never rewritten.
TEST(FullUpgrade, ReasonResetTakesStoreFilesAsJsonCDoes) {
    const std::string base = "/usr/kelo/etc/keloservice.d/";
    const std::string runtime = "/run/keloservice/service/";
    const std::string odd =
        "{\"auto_start\":\"yes\",\"is_package\":\"yes\",\"display_name\":\"caf\xe9\","
        "\"init_job_map\":{\"upstart\":[\"j\"]}}\n# written by hand\n";
    const std::string plain =
        R"({"auto_start":"yes","is_package":"yes","custom":["kos-upgrade"],)"
        R"("init_job_map":{"upstart":["j"]}})";
    const std::string broken = R"({"custom":["kos-upgrade"],"state":"on")";
    UpgradeSetup u;
    u.config.files.push_back({base + "untouched.cfg", odd});
    u.config.files.push_back({base + "reasoned.cfg", odd});
    u.config.files.push_back({runtime + "reasoned.cfg", R"({"custom":["kos-upgrade","keep"],"state":"on"})"});
    u.config.files.push_back({base + "brokenlayer.cfg", plain});
    u.config.files.push_back({runtime + "brokenlayer.cfg", broken});
    std::unique_ptr<sim::Appliance> app;
    sim::RunResult r = FailOnBuild7135(u, app);
    if (!app) return;
    EXPECT_TRUE(ReadOr(*app, base + "untouched.cfg") == odd);
    EXPECT_TRUE(ReadOr(*app, base + "reasoned.cfg") == odd);
    EXPECT_FALSE(app->Exists(base + "error"));
    std::string reasons = ReadOr(*app, runtime + "reasoned.cfg");
    EXPECT_EQ(reasons.find("kos-upgrade"), std::string::npos) << reasons;
    EXPECT_NE(reasons.find("\"keep\""), std::string::npos) << reasons;
    EXPECT_NE(reasons.find("\"state\""), std::string::npos) << reasons;
    EXPECT_EQ(ReadOr(*app, runtime + "brokenlayer.cfg"), broken);
    EXPECT_FALSE(r.LogsWith("Failed to reset brokenlayer").empty()) << Fixed(r);
    EXPECT_EQ(Residue(*app), "");
}

// From the installer environment: the run works in a mount namespace of its own, yet
// the /tmpRoot its caller mounted is unmounted where the caller sees it, as the run
// unmounts it, and what the package's manufacturing utility mounts stays for the system.
TEST(FullUpgrade, InstallerEnvironmentMountsAsTheCallerSeesThem) {
    UpgradeSetup u;
    u.recipe.texts["noflashupdate"] = "";
    u.config.installerEnvironment = true;
    u.config.files.push_back(
        {std::string(kPackageDir) + "/updater_manutil",
         "#!/bin/sh\n/bin/mkdir -p /volume1/manutil && "
         "/bin/mount -t tmpfs manutil /volume1/manutil\n",
         0755});
    u.Place();
    WithProbe(u.config);
    E2E_APPLIANCE(app, u.config);
    (void)RunInside(*app, "/bin/mkdir", {"mkdir", "-p", "/tmpRoot"});
    (void)RunInside(*app, kUpgradeProbe, {"probe", "mount", "/dev/md0", "/tmpRoot"});
    ASSERT_TRUE(TmpRootMounted(*app)) << Mounts(*app);
    sim::RunResult r = RunUpdater(*app);
    ASSERT_EQ(r.exitStatus, 0) << Fixed(r);
    EXPECT_TRUE(LoggedExactly(r, "already mounted. dev=/dev/md0, path=/tmpRoot")) << Fixed(r);
    std::string mounts = Mounts(*app);
    EXPECT_EQ(mounts.find(" /tmpRoot "), std::string::npos) << mounts;
    EXPECT_NE(mounts.find(" /volume1/manutil "), std::string::npos) << mounts;
    EXPECT_TRUE(r.LogsWith("mount namespace").empty()) << Fixed(r);
    (void)RunInside(*app, kUpgradeProbe, {"probe", "umount", "/volume1/manutil"});
}

}  // namespace
