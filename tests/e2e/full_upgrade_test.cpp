// The full upgrade stopped before the boot device: the cluster check, and the service
// reason reset of the failure tail on the one build that needs it.
#include <gtest/gtest.h>

#include <map>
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

// A failure on build 7135 resets the service reasons before the failure message.
TEST(FullUpgrade, FailureOnBuild7135ResetsServiceReasons) {
    UpgradeSetup u;
    u.config.version = SystemVersion(6, 1, 7135, "6.1");
    u.config.files.push_back({"/usr/kelo/etc/ccc/cccinfo.conf", "runccc=\"yes\"\n"});
    u.Place();
    WithProbe(u.config);
    E2E_APPLIANCE(app, u.config);
    sim::RunResult r = RunUpdater(*app);
    EXPECT_EQ(r.exitStatus, 57) << Fixed(r);
    EXPECT_TRUE(LoggedExactly(r, "Start reset reason for v.7135 ")) << Fixed(r);
    size_t reset = 0, failed = 0;
    for (size_t i = 0; i < r.syslog.size(); ++i) {
        if (r.syslog[i].text.find("Start reset reason") != std::string::npos) reset = i;
        if (r.syslog[i].text.find("Failed to accomplish the update!") != std::string::npos)
            failed = i;
    }
    EXPECT_LT(reset, failed);
    EXPECT_EQ(Residue(*app), "");
}

}  // namespace
