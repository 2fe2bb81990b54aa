// "updater -b <dir>": the BIOS flashed from a package directory, as the upgrade
// framework sees it: exit status, syslog, the calls of the module tools and the flash
// tool in order, the modules and device nodes left behind.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "appliance_env.h"
#include "eligibility_env.h"

namespace {

using namespace e2e;

// The package directory that every BiosMode test hands to the updater, unless a test passes
// another directory to RunBios.
constexpr const char *kDir = "/volume1/upd@te";
// The exact syslog line expected whenever the flash tool's exit status counts as a failure,
// including the case where the image is missing.
constexpr const char *kFlashLine = "./H2OFFT-Lx64 bios.ROM -BIOS -ALL -N failed!";

// A package holding the flash tool (a recording stand-in), its configuration, the image
// and both builds of both modules, each module file naming itself.
sim::ApplianceConfig BiosConfig(const std::string &release = "5.10.55+") {
    sim::ApplianceConfig c;
    c.kernelRelease = release;
    c.standins.push_back(std::string(kDir) + "/H2OFFT-Lx64");
    for (const char *name : {"platform.ini", "bios.ROM", "isfl_drv_x64.ko", "lfdd_drv.ko",
                             "isfl_drv_x64_3_2_40.ko", "lfdd_drv_3_2_40.ko"}) {
        c.files.push_back({std::string(kDir) + "/" + name, name});
    }
    return c;
}

// Plans go into the appliance's plan file rather than the config, so one appliance can be rerun
// with a different plan for each case.
void SetPlans(sim::Appliance &app, const std::vector<sim::StandinPlan> &plans) {
    app.WriteFile(sim::kStandinPlanFile, sim::FormatPlans(plans));
}

// Status 0 yields a plan that never fails; any other status fails every call with that status,
// e.g. ExitWith("insmod", 1) makes each insmod return 1.
sim::StandinPlan ExitWith(const std::string &program, int status) {
    sim::StandinPlan p;
    p.program = program;
    p.failAlways = status != 0;
    p.failStatus = status;
    return p;
}

// The module and flash tool calls of a run, as "program arg..." lines.
std::vector<std::string> ToolCalls(const sim::RunResult &r) {
    // Joins each recorded call's program and arguments with single spaces, e.g. program "rmmod"
    // with args {"isfl_drv"} gives "rmmod isfl_drv".
    std::vector<std::string> out;
    for (const auto &c : r.calls) {
        std::string line = c.program;
        for (const auto &a : c.args) line += " " + a;
        out.push_back(line);
    }
    return out;
}

// Both modules are inserted from /lib/modules, the tool flashes, then both are removed by module
// name, in this order.
const std::vector<std::string> kFullRun = {
    "insmod /lib/modules/isfl_drv_x64.ko", "insmod /lib/modules/lfdd_drv.ko",
    "H2OFFT-Lx64 bios.ROM -BIOS -ALL -N", "rmmod isfl_drv", "rmmod lfdd_drv"};
// What a failure before any insertion still leaves: both modules unloaded.
const std::vector<std::string> kUnloadOnly = {"rmmod isfl_drv", "rmmod lfdd_drv"};

sim::RunResult RunBios(sim::Appliance &app, const std::string &dir = kDir) {
    return app.Run({sim::kUpdaterPath, "-b", dir});
}

TEST(BiosMode, FlashToolExitCodesDecideTheOutcome) {
    E2E_APPLIANCE(app, BiosConfig());
    struct Case {
        int toolExit;
        int status;
    } cases[] = {{0, 0}, {5, 0}, {7, 0}, {1, 21}, {6, 21}};
    for (const Case &c : cases) {
        SCOPED_TRACE("flash tool exit " + std::to_string(c.toolExit));
        // The plan is set anew on every case because all cases share one appliance.
        SetPlans(*app, {ExitWith("H2OFFT-Lx64", c.toolExit)});
        sim::RunResult r = RunBios(*app);
        EXPECT_EQ(r.exitStatus, c.status) << Fixed(r);
        EXPECT_EQ(ToolCalls(r), kFullRun);
        // The flash line and the final failure line are logged only when the run fails.
        EXPECT_EQ(LoggedExactly(r, kFlashLine), c.status != 0) << Fixed(r);
        EXPECT_EQ(LoggedExactly(r, "fail to upgrade BIOS"), c.status != 0);
        EXPECT_TRUE(r.progress.empty()) << "-b writes no progress record";
    }
}

TEST(BiosMode, ModulesAreChosenByKernelReleaseAndReusedWhenInstalled) {
    struct Case {
        const char *release;
        std::vector<std::string> installedBefore;  // module files already in /lib/modules
        std::string isfl, lfdd;                    // their content afterwards
        bool genericLine;
    } cases[] = {
        {"3.2.40", {}, "isfl_drv_x64_3_2_40.ko", "lfdd_drv_3_2_40.ko", false},
        {"3.2.40-kelo #1", {}, "isfl_drv_x64_3_2_40.ko", "lfdd_drv_3_2_40.ko", false},
        {"5.10.55+", {}, "isfl_drv_x64.ko", "lfdd_drv.ko", true},
        // Both present: reused whatever the release.
        {"3.2.40",
         {"isfl_drv_x64.ko", "lfdd_drv.ko"},
         "old isfl_drv_x64.ko",
         "old lfdd_drv.ko",
         false},
        // Only one present: both copied again.
        {"3.2.40", {"lfdd_drv.ko"}, "isfl_drv_x64_3_2_40.ko", "lfdd_drv_3_2_40.ko", false},
    };
    // Each case builds its own appliance, since the preinstalled modules are part of the config.
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.release) + " with " + std::to_string(c.installedBefore.size()) +
                     " installed");
        sim::ApplianceConfig config = BiosConfig(c.release);
        for (const auto &m : c.installedBefore)
            config.files.push_back({"/lib/modules/" + m, "old " + m});
        E2E_APPLIANCE(app, config);
        sim::RunResult r = RunBios(*app);
        EXPECT_EQ(r.exitStatus, 0) << Fixed(r);
        EXPECT_EQ(ReadOr(*app, "/lib/modules/isfl_drv_x64.ko"), c.isfl);
        EXPECT_EQ(ReadOr(*app, "/lib/modules/lfdd_drv.ko"), c.lfdd);
        // Only the release that does not match 3.2.40 logs the fallback line; when both modules
        // are reused, nothing is logged.
        EXPECT_EQ(LoggedExactly(
                      r, "Can't find correct isfl and lfdd driver, insert current isfl and lfdd"),
                  c.genericLine);
        EXPECT_EQ(ToolCalls(r), kFullRun);
    }
}

TEST(BiosMode, DeviceNodesAreMadeOrAccepted) {
    E2E_APPLIANCE(app, BiosConfig());
    // The first run creates the nodes; the second finds them already present and must still
    // succeed with the same result.
    for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE(run == 0 ? "nodes made" : "nodes already there");
        sim::RunResult r = RunBios(*app);
        EXPECT_EQ(r.exitStatus, 0) << Fixed(r);
        sim::RunOptions o;
        // %t:%T prints each node's major and minor number in hex, and %a prints its permission
        // bits in octal.
        o.args = {"stat", "-c", "%n %F %t:%T %a", "/dev/mem", "/dev/isfl"};
        o.program = "/usr/bin/stat";
        o.trace = false;
        EXPECT_EQ(app->Run(o).out,
                  "/dev/mem character special file 1:1 640\n"
                  "/dev/isfl character special file 64:0 640\n");
    }
}

// Whatever fails, the modules are unloaded, and nothing later is tried.
TEST(BiosMode, FailuresUnloadTheModules) {
    struct Case {
        const char *fault;
        std::vector<std::string> removed;  // package files taken away
        std::vector<sim::StandinPlan> plans;
        std::string line;
        std::vector<std::string> calls;
    } cases[] = {
        {"no platform.ini",
         {"platform.ini"},
         {},
         "Bios upgrade needed file is not exist",
         kUnloadOnly},
        {"no flash tool",
         {"H2OFFT-Lx64"},
         {},
         "Bios upgrade needed file is not exist",
         kUnloadOnly},
        {"no module to copy", {"lfdd_drv.ko"}, {}, "driver module copy fail", kUnloadOnly},
        {"insmod fails",
         {},
         {ExitWith("insmod", 1)},
         "insert module failed!",
         {"insmod /lib/modules/isfl_drv_x64.ko", "rmmod isfl_drv", "rmmod lfdd_drv"}},
        // The tool decides about a missing image itself.
        {"no image", {"bios.ROM"}, {ExitWith("H2OFFT-Lx64", 1)}, kFlashLine, kFullRun},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.fault);
        sim::ApplianceConfig config = BiosConfig();
        // Drops from the package the files this case names as removed.
        std::erase_if(config.files, [&](const sim::FileSpec &f) {
            for (const auto &name : c.removed)
                if (f.path == std::string(kDir) + "/" + name) return true;
            return false;
        });
        if (c.removed == std::vector<std::string>{"H2OFFT-Lx64"}) config.standins.pop_back();
        config.plans = c.plans;
        E2E_APPLIANCE(app, config);
        sim::RunResult r = RunBios(*app);
        // Every fault listed here ends in exit status 21.
        EXPECT_EQ(r.exitStatus, 21) << Fixed(r);
        EXPECT_TRUE(LoggedExactly(r, c.line)) << Fixed(r);
        EXPECT_TRUE(LoggedExactly(r, "fail to upgrade BIOS")) << Fixed(r);
        EXPECT_EQ(ToolCalls(r), c.calls);
    }
}

TEST(BiosMode, DirectoryThatCannotBeEnteredExits3) {
    sim::ApplianceConfig config = BiosConfig();
    config.files.push_back({"/volume1/not-a-dir", "x"});
    E2E_APPLIANCE(app, config);
    for (const char *dir : {"/volume1/missing", "/volume1/not-a-dir"}) {
        // Both a missing path and a regular file fail chdir, exit 3 and load nothing.
        sim::RunResult r = RunBios(*app, dir);
        EXPECT_EQ(r.exitStatus, 3) << dir;
        EXPECT_TRUE(r.Logged("fail to chdir, errno = ")) << Fixed(r);
        EXPECT_TRUE(r.calls.empty()) << "nothing is loaded or unloaded";
    }
}

}  // namespace
