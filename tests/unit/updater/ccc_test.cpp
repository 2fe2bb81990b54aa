/*
 * Tests the cluster-compatibility chores against a scratch root directory supplied by the RootTest
 * fixture. Each test writes a VERSION file, optional override and force files and small
 * shell-script tools, then calls the Ccc* functions and checks their results, the log and the
 * calls file. Running sets the installed build, Tool plants a script that appends its own
 * invocation to that calls file, and Calls reads it back, so a test can assert which external
 * tools ran and in what order. Planted files and the calls file outlive a loop iteration, so loops
 * delete them at the start of each case.
 */
#include "updater/chores/ccc.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "unit/root_test.h"

namespace {

namespace fs = std::filesystem;
using kelo::testing::ReadFile;

// Paths are relative to the fixture root, which Root and dir.Write prepend. The prepare tool has
// two locations and the running build picks one: in the cases below, build 7144 uses the system
// path and 7145 uses the package path.
constexpr const char *kPrepareSystem = "usr/kelo/bin/kelocccupgradeprepare";
constexpr const char *kPreparePackage =
    "var/packages/Virtualization/target/bin/kelocccupgradeprepare";
constexpr const char *kGuest = "var/packages/Virtualization/target/bin/kelocccguest";
constexpr const char *kClusterTool = "var/packages/Virtualization/target/bin/keloccctool";
// Both tmp files are only taken into account when their ownership and mode pass the checks
// exercised in TmpFilesCountOnlyWhenRootOwnedAndPrivate.
constexpr const char *kOverride = "tmp/ccc.compatibility.record.overwrite.qc";
constexpr const char *kForce = "tmp/.ccc.force.incompatible.upgrade";

class Ccc : public kelo::testing::RootTest {
  protected:
    // For example, Running("7333", "2") writes buildnumber="7333" and smallfixnumber="2" on two
    // lines, replacing any earlier VERSION file.
    void Running(const std::string &build, const std::string &smallFix = "0") {
        dir.Write("etc.defaults/VERSION",
                  "buildnumber=\"" + build + "\"\nsmallfixnumber=\"" + smallFix + "\"\n");
    }
    // A tool that records its name and arguments and exits with the given status.
    void Tool(const std::string &rel, int status = 0) {
        // The script echoes its file name and "$*" into the calls file, so kGuest run with -S
        // records "kelocccguest -S", while a tool run with no arguments records its name followed
        // by a trailing space.
        std::string path =
            dir.Write(rel, "#!/bin/sh\necho \"" + fs::path(rel).filename().string() + " $*\" >> " +
                               Root("calls") + "\nexit " + std::to_string(status) + "\n");
        // Without the execute bit the code under test could not run the script; a failed ASSERT
        // here returns only from Tool, not from the test.
        ASSERT_EQ(::chmod(path.c_str(), 0755), 0);
    }
    [[nodiscard]] std::string Calls() const { return ReadFile(Root("calls")); }
    // Both outputs start at -1, so an output the function never writes stays visible in the
    // returned pair.
    std::pair<int, int> Compatible() {
        int build = -1, crit = -1;
        EXPECT_EQ(CccGetCompatibleVersion(&build, &crit), 0);
        return {build, crit};
    }
};

// With no override the built-in record applies: 7333.0 and 7334.0 pass and 7332.9 fails. An
// override naming 7333 with crit 2 fails 7333.1 but passes 7333.2, and an override naming 6000
// with an empty crit passes build 7000.
TEST_F(Ccc, VerdictByBuildAndSmallFix) {
    const struct {
        const char *build;
        const char *smallFix;
        const char *override;  // null: no override record
        int verdict;
    } cases[] = {
        {"7333", "0", nullptr, CCC_COMPATIBLE},
        {"7332", "9", nullptr, CCC_INCOMPATIBLE},
        {"7334", "0", nullptr, CCC_COMPATIBLE},
        {"7333", "1", "vernum_compatible=\"7333\"\ncritnum_compatible=\"2\"\n", CCC_INCOMPATIBLE},
        {"7333", "2", "vernum_compatible=\"7333\"\ncritnum_compatible=\"2\"\n", CCC_COMPATIBLE},
        {"7000", "0", "vernum_compatible=\"6000\"\ncritnum_compatible=\"\"\n", CCC_COMPATIBLE},
        // One key missing: the built-in record holds.
        {"7000", "0", "vernum_compatible=\"6000\"\n", CCC_INCOMPATIBLE},
    };
    for (const auto &c : cases) {
        Running(c.build, c.smallFix);
        // The previous case's override is removed first, so a case without one really runs against
        // the built-in record.
        fs::remove(Root(kOverride));
        if (c.override != nullptr) dir.Write(kOverride, c.override);
        EXPECT_EQ(CccCheckCompatible(), c.verdict)
            << c.build << "." << c.smallFix << " " << (c.override ? c.override : "");
    }
    // Once VERSION is gone the installed build is unknown, so the verdict is undecided rather than
    // a guess.
    fs::remove(Root("etc.defaults/VERSION"));
    EXPECT_EQ(CccCheckCompatible(), CCC_UNDECIDED);
    int b, s;
    // Each getter returns -1 when one of its output pointers is null, and that failure is logged
    // as "error parameter".
    EXPECT_EQ(CccGetVersion(&b, nullptr), -1);
    EXPECT_EQ(CccGetCompatibleVersion(nullptr, &s), -1);
    EXPECT_TRUE(Logged("error parameter"));
}

// The override record and the force marker lie in the shared /tmp: only a regular file
// owned by root and writable by nobody else is believed.
TEST_F(Ccc, TmpFilesCountOnlyWhenRootOwnedAndPrivate) {
    // The record names 100/5, which differs from the built-in 7333/0, so the pair Compatible
    // returns shows whether the record was read.
    const std::string record = "vernum_compatible=\"100\"\ncritnum_compatible=\"5\"\n";
    const struct {
        const char *fault;
        // The same plant function is applied to the override record and then to the force marker,
        // so every fault is tried on both files.
        std::function<void(const std::string &)> plant;
        bool trusted;
    } cases[] = {
        {"root, 0644", [&](const std::string &p) { dir.Write(p, record); }, true},
        {"writable by others",
         [&](const std::string &p) { ASSERT_EQ(::chmod(dir.Write(p, record).c_str(), 0666), 0); },
         false},
        {"writable by the group",
         [&](const std::string &p) { ASSERT_EQ(::chmod(dir.Write(p, record).c_str(), 0664), 0); },
         false},
        {"owned by another user",
         [&](const std::string &p) {
             // uid 65534 with group 0: the content is unchanged and only the owner differs from
             // the accepted case.
             ASSERT_EQ(::chown(dir.Write(p, record).c_str(), 65534, 0), 0);
         },
         false},
        {"link to a good file",
         [&](const std::string &p) { fs::create_symlink(dir.Write("etc/good", record), Root(p)); },
         false},
        {"FIFO (must not block)",
         [&](const std::string &p) { ASSERT_EQ(::mkfifo(Root(p).c_str(), 0600), 0); }, false},
    };
    // Giving files away with chown needs root, so the whole table is skipped for other users.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give files away";
    // Build 7400 already passes the built-in record, so the prepare tool runs only when the force
    // marker is honoured; finding its name in the calls file shows that the marker was accepted.
    Running("7400");
    Tool(kPreparePackage);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.fault);
        // Both tmp files and the call record are reset, so each fault case starts clean.
        fs::remove(Root(kOverride));
        fs::remove(Root(kForce));
        fs::remove(Root("calls"));
        c.plant(kOverride);
        EXPECT_EQ(Compatible(), c.trusted ? std::make_pair(100, 5) : std::make_pair(7333, 0));
        c.plant(kForce);
        // Prepare reports OK either way: the forced tool exits 0, and otherwise the compatible
        // path is taken.
        EXPECT_EQ(CccUpgradePrepare(), CCC_PREPARE_OK);
        EXPECT_EQ(Calls().find("kelocccupgradeprepare") != std::string::npos, c.trusted);
        if (!c.trusted) {
            EXPECT_TRUE(LoggedPart("ignore " + Root(kForce)));
        }
    }
}

// The value is compared without regard to case ("YES" enables), while another key or a missing
// file leaves CCC disabled.
TEST_F(Ccc, EnabledOnlyByRunCccYes) {
    const struct {
        const char *conf;  // null: no file
        int enabled;
    } cases[] = {{"runccc=\"yes\"\n", 1},
                 {"runccc=\"YES\"\n", 1},
                 {"runccc=\"no\"\n", 0},
                 {"other=\"yes\"\n", 0},
                 {nullptr, 0}};
    // An incompatible cluster with every tool in place: a hook that looked at it
    // would leave calls behind.
    Running("7000");
    Tool(kGuest);
    Tool(kClusterTool);
    // Exit status 2 would make a prepare run visible as a non-OK result if a disabled hook ever
    // went ahead.
    Tool(kPreparePackage, 2);
    for (const auto &c : cases) {
        // The conf file is deleted each round so that the "no file" case really has none.
        fs::remove(Root("usr/kelo/etc/ccc/cccinfo.conf"));
        if (c.conf != nullptr) dir.Write("usr/kelo/etc/ccc/cccinfo.conf", c.conf);
        EXPECT_EQ(CccIsEnabled(), c.enabled) << (c.conf ? c.conf : "no file");
        // Disabled: the hook says 0 without looking at the cluster.
        if (c.enabled == 0) {
            // Only disabled cases call the hook, so the empty calls file at the end shows that
            // none of the tools ran.
            EXPECT_EQ(CccPreHook(), 0);
        }
    }
    EXPECT_EQ(Calls(), "");
}

TEST_F(Ccc, ResultsMapToExitStatuses) {
    // 0 and 1 give exit status 0, 2 gives 56, 3 gives 58, and every other value shown, including
    // 4, 5, negatives and 127 and 255, gives 57.
    const std::pair<int, int> cases[] = {{0, 0},  {1, 0},   {2, 56},   {3, 58},  {4, 57},
                                         {5, 57}, {-1, 57}, {127, 57}, {255, 57}};
    for (auto [result, status] : cases) EXPECT_EQ(CccResultToExitCode(result), status) << result;
}

TEST_F(Ccc, CompatibleHostShutsGuestsDownAndClearsTheBootUpFlag) {
    Running("7400");
    // The guest tool runs first with -S; its exit status 9 does not change the result.
    Tool(kGuest, 9);  // its status is not looked at
    // The cluster tool's failing status 1 also leaves the result at OK.
    Tool(kClusterTool, 1);
    Tool(kPreparePackage);
    EXPECT_EQ(CccUpgradePrepare(), CCC_PREPARE_OK);
    EXPECT_EQ(Calls(), "kelocccguest -S\nkeloccctool --bootup-init-flag-remove\n");
    EXPECT_TRUE(Logged("New version KOS is compatible with current cluster"));

    // Without the guest tool the flag is still cleared.
    fs::remove(Root(kGuest));
    // The call record is cleared so that only the second run's calls are compared.
    fs::remove(Root("calls"));
    EXPECT_EQ(CccUpgradePrepare(), CCC_PREPARE_OK);
    EXPECT_EQ(Calls(), "keloccctool --bootup-init-flag-remove\n");
    EXPECT_TRUE(
        Logged("Failed to exec /var/packages/Virtualization/target/bin/kelocccguest, file "
               "not exist"));
}

// Builds up to 7144 use the system prepare tool and builds from 7145 use the package one. Exit
// status 0 gives OK and then the bootup flag is cleared; any other status is returned as the
// result and the cluster tool is not run.
TEST_F(Ccc, IncompatibleHostRunsThePrepareToolOfItsBuild) {
    const struct {
        const char *build;
        const char *tool;
        int status;
        int result;
        bool flagCleared;
    } cases[] = {
        {"7144", kPrepareSystem, 0, CCC_PREPARE_OK, true},
        {"7145", kPreparePackage, 0, CCC_PREPARE_OK, true},
        {"7144", kPrepareSystem, 1, 1, false},
        {"7200", kPreparePackage, 2, 2, false},
        {"7200", kPreparePackage, 3, 3, false},
        {"7200", kPreparePackage, 5, 5, false},
    };
    Tool(kClusterTool);
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.build) + " status " + std::to_string(c.status));
        // Both prepare tools are deleted so only the one planted for this case exists.
        fs::remove(Root(kPrepareSystem));
        fs::remove(Root(kPreparePackage));
        fs::remove(Root("calls"));
        Running(c.build);
        Tool(c.tool, c.status);
        EXPECT_EQ(CccUpgradePrepare(), c.result);
        // The prepare tool is called with no arguments, which is why its recorded line ends with a
        // space.
        EXPECT_EQ(Calls(), std::string("kelocccupgradeprepare \n") +
                               (c.flagCleared ? "keloccctool --bootup-init-flag-remove\n" : ""));
        EXPECT_TRUE(Logged("New version KOS is INCOMPATIBLE"));
        EXPECT_TRUE(Logged("CCC upgrade prepare result[" + std::to_string(c.status) + "]"));
    }
    // The tool of the other build is not taken instead.
    fs::remove(Root(kPreparePackage));
    // Build 7145 looks only at the package path; with nothing there the result is undecided, even
    // though the system tool exists.
    Running("7145");
    Tool(kPrepareSystem);
    EXPECT_EQ(CccUpgradePrepare(), CCC_PREPARE_UNDECIDED);
    EXPECT_TRUE(LoggedPart("Failed to exec " + Root(kPreparePackage) + ", file not exist"));
}

// Without VERSION the tool location cannot be chosen from the build, so prepare is undecided
// before any tool runs.
TEST_F(Ccc, MarkerOfIncompatibleUpgradingAndUnreadableVersions) {
    Tool(kPreparePackage);
    fs::remove(Root("etc.defaults/VERSION"));
    EXPECT_EQ(CccUpgradePrepare(), CCC_PREPARE_UNDECIDED);
    EXPECT_TRUE(Logged("Failed to get kelocccupdateprepare location"));

    // The marker only has to exist; while it is present, prepare reports ALREADY whether VERSION
    // is readable or not and runs no tool, as the empty call record shows.
    dir.Write("usr/kelo/etc/ccc/incompatible.upgrading", "");
    EXPECT_EQ(CccUpgradePrepare(), CCC_PREPARE_ALREADY);
    Running("7000");
    EXPECT_EQ(CccUpgradePrepare(), CCC_PREPARE_ALREADY);
    EXPECT_TRUE(Logged("Cluster is already under incompatible upgrading..."));
    EXPECT_EQ(Calls(), "");
}

}  // namespace
