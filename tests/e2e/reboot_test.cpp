// The updater started under the name "reboot", as it is once it stands in for
// /sbin/reboot: it schedules the next power-on and powers off, and never upgrades.
#include <gtest/gtest.h>

#include "appliance_env.h"

namespace {

TEST(StartedAsReboot, NeverUpgradesAndStaysOnWithoutASchedule) {
    sim::ApplianceConfig config;
    config.standins.push_back("/sbin/poweroff");
    config.files.push_back({"/volume1/upd@te/VERSION", "buildnumber=\"7200\"\n"});
    E2E_APPLIANCE(app, config);

    for (const char *name : {"/sbin/reboot", "reboot"}) {
        sim::RunOptions run;
        run.args = {name, "-v", "/volume1"};
        run.cwd = "/volume1/upd@te";
        sim::RunResult r = app->Run(run);
        EXPECT_EQ(r.exitStatus, 0) << name;
        // The appliance has no BIOS device: no power-on can be scheduled, so the unit
        // must not be powered off.
        EXPECT_TRUE(r.Logged("Failed to set next power-on. please do it manually.")) << name;
        EXPECT_TRUE(r.CallsOf("poweroff").empty()) << name;
        EXPECT_FALSE(r.Logged("Start of the updater...")) << name;
        EXPECT_TRUE(r.progress.empty()) << name;
    }
    EXPECT_FALSE(app->Exists("/var/log/keloupdate.log")) << "no upgrade was started";
}

}  // namespace
