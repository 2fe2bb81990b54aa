// The version hooks as the upgrade framework runs them (-k pre, -k post): the cluster
// check with the virtualization package's tools as recording stand-ins, and the NCQ
// step of the installer environment.
#include <gtest/gtest.h>

#include <csignal>
#include <optional>
#include <string>

#include "eligibility_env.h"

namespace {

using namespace e2e;

// Every hook run starts this installed updater by its full path, with -k naming the hook.
constexpr const char *kUpdater = "/usr/kelo/sbin/updater";
// A runccc line here turns the cluster check on; with no file, or with runccc="no", the pre hook
// does nothing (see DisabledCheckTouchesNothing).
constexpr const char *kCccInfo = "/usr/kelo/etc/ccc/cccinfo.conf";
// The running system's prepare tool, which PrepareToolByRunningBuild shows is used only on builds
// before 7145.
constexpr const char *kPrepareSystem = "/usr/kelo/bin/kelocccupgradeprepare";
constexpr const char *kPreparePackage =
    "/var/packages/Virtualization/target/bin/kelocccupgradeprepare";
constexpr const char *kGuestTool = "/var/packages/Virtualization/target/bin/kelocccguest";
constexpr const char *kClusterTool = "/var/packages/Virtualization/target/bin/keloccctool";
// This marker and the override record below count only when not writable by all: mode 0644 or 0600
// is honoured, 0666 is ignored and logged as "ignore <path>".
constexpr const char *kForceMarker = "/tmp/.ccc.force.incompatible.upgrade";
constexpr const char *kOverride = "/tmp/ccc.compatibility.record.overwrite.qc";

// A host of a cluster on the given build with the check on and every tool in place.
sim::ApplianceConfig ClusterHost(int build, bool enabled = true) {
    // Builds 6.2 with the given build number; a caller that wants its own cccinfo text passes
    // enabled false and adds the file itself.
    sim::ApplianceConfig c;
    c.version = SystemVersion(6, 2, build, "6.2");
    if (enabled) c.files.push_back({kCccInfo, "runccc=\"yes\"\n"});
    for (const char *tool : {kPreparePackage, kGuestTool, kClusterTool}) c.standins.push_back(tool);
    return c;
}

sim::StandinPlan PreparePlan(int status, int signal = 0) {
    sim::StandinPlan p;
    p.program = "kelocccupgradeprepare";
    p.failAlways = true;
    p.failStatus = status;
    p.killSignal = signal;
    return p;
}

// One argument list per recorded call of program, in the order CallsOf gives them, so a test can
// check the exact calls with a single equality.
std::vector<std::vector<std::string>> ArgsOf(const sim::RunResult &r, const std::string &program) {
    std::vector<std::vector<std::string>> out;
    for (const auto &c : r.CallsOf(program)) out.push_back(c.args);
    return out;
}

TEST(PreHook, DisabledCheckTouchesNothing) {
    // The empty string stands for no cccinfo file at all; both forms must give exit 0, no tool
    // call, no preparing log and no progress record.
    for (const char *conf : {"", "runccc=\"no\"\n"}) {
        sim::ApplianceConfig c = ClusterHost(7200, false);
        if (conf[0] != '\0') c.files.push_back({kCccInfo, conf});
        E2E_APPLIANCE(app, c);
        sim::RunResult r = app->Run({kUpdater, "-k", "pre"});
        EXPECT_EQ(r.exitStatus, 0) << Fixed(r);
        EXPECT_TRUE(r.calls.empty());
        EXPECT_TRUE(r.LogsWith("CCC host upgrade preparing...").empty());
        EXPECT_TRUE(r.progress.empty());
    }
}

// Build 7400 counts as compatible: the guest tool is called once with -S, the cluster tool once
// with --bootup-init-flag-remove, and the prepare tool never.
TEST(PreHook, CompatibleHostShutsItsGuestsDown) {
    sim::ApplianceConfig c = ClusterHost(7400);
    c.files.push_back({kCccInfo, "runccc=\"YES\"\n"});
    E2E_APPLIANCE(app, c);
    sim::RunResult r = app->Run({kUpdater, "-k", "pre"});
    EXPECT_EQ(r.exitStatus, 0) << Fixed(r);
    EXPECT_EQ(ArgsOf(r, "kelocccguest"), (std::vector<std::vector<std::string>>{{"-S"}}));
    EXPECT_EQ(ArgsOf(r, "keloccctool"),
              (std::vector<std::vector<std::string>>{{"--bootup-init-flag-remove"}}));
    EXPECT_TRUE(r.CallsOf("kelocccupgradeprepare").empty());
    EXPECT_TRUE(LoggedExactly(r, "New version KOS is compatible with current cluster"));
}

// An incompatible host: the prepare tool's verdict becomes the exit status.
struct PrepareCase {
    // Names the case in traces and, stripped to letters and digits, in the generated test name.
    const char *fault;
    std::optional<sim::StandinPlan> plan;  // nullopt: the tool exits 0
    bool present;
    int exitStatus;
    // Whether keloccctool is called once, clearing the boot-up flag; only a prepare tool that
    // exits 0 leads there.
    bool flagCleared;
};

void PrintTo(const PrepareCase &c, std::ostream *os) {
    *os << c.fault;
}

class IncompatibleHost : public ::testing::TestWithParam<PrepareCase> {};

TEST_P(IncompatibleHost, PrepareToolDecides) {
    const PrepareCase &p = GetParam();
    sim::ApplianceConfig c = ClusterHost(7200);
    if (!p.present) std::erase(c.standins, std::string(kPreparePackage));
    if (p.plan) c.plans.push_back(*p.plan);
    E2E_APPLIANCE(app, c);
    sim::RunResult r = app->Run({kUpdater, "-k", "pre"});
    EXPECT_EQ(r.exitStatus, p.exitStatus) << Fixed(r);
    if (p.plan && p.plan->killSignal != 0) {
        EXPECT_TRUE(LoggedExactly(r, "CCC upgrade prepare failed")) << Fixed(r);
    }
    EXPECT_EQ(r.CallsOf("kelocccupgradeprepare").size(), p.present ? 1u : 0u);
    EXPECT_TRUE(LoggedExactly(r, "New version KOS is INCOMPATIBLE")) << Fixed(r);
    EXPECT_EQ(r.CallsOf("keloccctool").size(), p.flagCleared ? 1u : 0u);
    EXPECT_TRUE(r.CallsOf("kelocccguest").empty());
    // The hard pre-hook line must appear exactly when the exit status is nonzero, and must be
    // absent for the cases that end in 0.
    EXPECT_EQ(LoggedExactly(r, "upgrade flow is interruptted by hard type pre-hook, err=" +
                                   std::to_string(r.exitStatus)),
              r.exitStatus != 0)
        << Fixed(r);
}

// Traced from the table: tool exit 0 gives 0 with the flag cleared, status 1 gives 0 with the flag
// kept, 2 gives 56, 3 gives 58, 5 gives 57, and a missing or killed tool gives 57.
INSTANTIATE_TEST_SUITE_P(
    Cluster, IncompatibleHost,
    ::testing::Values(PrepareCase{"prepared", std::nullopt, true, 0, true},
                      PrepareCase{"already incompatible upgrading", PreparePlan(1), true, 0, false},
                      PrepareCase{"refused with 2", PreparePlan(2), true, 56, false},
                      PrepareCase{"refused with 3", PreparePlan(3), true, 58, false},
                      PrepareCase{"refused with 5", PreparePlan(5), true, 57, false},
                      PrepareCase{"tool missing", std::nullopt, false, 57, false},
                      PrepareCase{"tool killed", PreparePlan(1, SIGKILL), true, 57, false}),
    [](const ::testing::TestParamInfo<PrepareCase> &info) {
        // Keeps only letters and digits, since gtest parameter names allow no spaces; "refused
        // with 2" becomes "refusedwith2".
        std::string name;
        for (const char *p = info.param.fault; *p != '\0'; ++p)
            if (std::isalnum(static_cast<unsigned char>(*p))) name += *p;
        return name;
    });

TEST(PreHook, ClusterAlreadyUnderIncompatibleUpgrading) {
    sim::ApplianceConfig c = ClusterHost(7200);
    // The empty file's presence alone is enough: the hook exits 0 and calls no tool at all.
    c.files.push_back({"/usr/kelo/etc/ccc/incompatible.upgrading", ""});
    E2E_APPLIANCE(app, c);
    sim::RunResult r = app->Run({kUpdater, "-k", "pre"});
    EXPECT_EQ(r.exitStatus, 0) << Fixed(r);
    EXPECT_TRUE(LoggedExactly(r, "Cluster is already under incompatible upgrading..."));
    EXPECT_TRUE(r.calls.empty());
}

// The force marker and the override record in /tmp steer the check only when root
// made them and nobody else can write them.
TEST(PreHook, ForceMarkerAndOverrideRecordFromRootOnly) {
    const struct {
        const char *fault;
        const char *path;
        const char *content;
        mode_t mode;
        bool honoured;
    } cases[] = {
        {"force marker", kForceMarker, "", 0644, true},
        {"force marker writable by all", kForceMarker, "", 0666, false},
        {"override record", kOverride, "vernum_compatible=\"7500\"\ncritnum_compatible=\"0\"\n",
         0600, true},
        {"override record writable by all", kOverride,
         "vernum_compatible=\"7500\"\ncritnum_compatible=\"0\"\n", 0666, false},
    };
    // Each case runs on compatible build 7400, so an honoured marker or record is what diverts the
    // run from the guest shutdown to the prepare tool.
    for (const auto &k : cases) {
        SCOPED_TRACE(k.fault);
        sim::ApplianceConfig c = ClusterHost(7400);
        c.files.push_back({k.path, k.content, k.mode});
        E2E_APPLIANCE(app, c);
        sim::RunResult r = app->Run({kUpdater, "-k", "pre"});
        EXPECT_EQ(r.exitStatus, 0) << Fixed(r);
        EXPECT_EQ(r.CallsOf("kelocccupgradeprepare").size(), k.honoured ? 1u : 0u) << Fixed(r);
        EXPECT_EQ(r.CallsOf("kelocccguest").size(), k.honoured ? 0u : 1u);
        EXPECT_EQ(r.LogsWith(std::string("ignore ") + k.path).size(), k.honoured ? 0u : 1u)
            << Fixed(r);
        // Only the override record logs the values it read, 7500 and 0, from its vernum_compatible
        // and critnum_compatible lines.
        if (std::string(k.path) == kOverride) {
            EXPECT_EQ(LoggedExactly(r, "use compatibility.record.overwrite.qc 7500:0"), k.honoured);
        }
    }
}

// Before build 7145 the prepare tool is the system's own; from 7145 on, the package's.
TEST(PreHook, PrepareToolByRunningBuild) {
    for (int build : {7144, 7145}) {
        SCOPED_TRACE(build);
        sim::ApplianceConfig c = ClusterHost(build);
        std::erase(c.standins, std::string(kPreparePackage));
        c.standins.push_back(kPrepareSystem);
        E2E_APPLIANCE(app, c);
        sim::RunResult r = app->Run({kUpdater, "-k", "pre"});
        if (build == 7144) {
            EXPECT_EQ(r.exitStatus, 0) << Fixed(r);
            EXPECT_EQ(r.CallsOf("kelocccupgradeprepare").size(), 1u);
        } else {
            EXPECT_EQ(r.exitStatus, 57) << Fixed(r);
            EXPECT_TRUE(r.CallsOf("kelocccupgradeprepare").empty());
            EXPECT_TRUE(LoggedExactly(
                r, std::string("Failed to exec ") + kPreparePackage + ", file not exist"));
        }
    }
}

TEST(PostHook, AlwaysSucceedsAndNeverTouchesTheCluster) {
    sim::ApplianceConfig c = ClusterHost(7200);
    // The plan would make any prepare call refuse with 2, so the empty call list proves post never
    // reaches the cluster tools.
    c.plans.push_back(PreparePlan(2));
    E2E_APPLIANCE(app, c);
    sim::RunResult r = app->Run({kUpdater, "-k", "post"});
    EXPECT_EQ(r.exitStatus, 0) << Fixed(r);
    EXPECT_TRUE(r.calls.empty());
    // pre wins over post.
    r = app->Run({kUpdater, "-k", "post", "-k", "pre"});
    EXPECT_EQ(r.exitStatus, 56) << Fixed(r);
}

// The installer environment has no hooks; it turns NCQ off through the installed
// system's script before anything else.
TEST(InstallerEnvironment, HooksIgnoredNcqScriptRun) {
    const struct {
        const char *script;  // null: none
        bool done;
    } cases[] = {{"#!/bin/sh\nexit 0\n", true}, {"#!/bin/sh\nexit 1\n", false}, {nullptr, false}};
    for (const auto &k : cases) {
        SCOPED_TRACE(k.script ? k.script : "no script");
        sim::ApplianceConfig c = ClusterHost(7200);
        c.installerEnvironment = true;
        // The refusing plan is kept so that any cluster call or hard pre-hook interruption would
        // show up in the checks below.
        c.plans.push_back(PreparePlan(2));
        if (k.script != nullptr) {
            c.files.push_back({"/usr/kelo/etc/rc.d/J30DisableNCQ.sh", k.script, 0755});
        }
        E2E_APPLIANCE(app, c);
        sim::RunResult r = app->Run({kUpdater, "-k", "pre"});
        EXPECT_EQ(LoggedExactly(r, "Disable NCQ done"), k.done) << Fixed(r);
        EXPECT_TRUE(r.calls.empty()) << "no cluster tool";
        EXPECT_TRUE(r.LogsWith("CCC host upgrade preparing...").empty());
        EXPECT_TRUE(r.LogsWith("interruptted").empty());
    }
}

}  // namespace
