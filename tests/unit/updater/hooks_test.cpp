#include "updater/chores/hooks.h"

#include <csignal>
#include <string>

#include "unit/root_test.h"

namespace {

int g_touched = 0;

int Succeed() {
    return 0;
}
int Fail7() {
    return 7;
}
int Touch() {
    g_touched = 1;
    return 0;
}
int KilledBySignal() {
    ::raise(SIGKILL);
    return 0;
}
int Terminated() {
    ::raise(SIGTERM);
    return 0;
}
int Returns300() {
    return 300;
}

class Hooks : public kelo::testing::RootTest {};

// A hook applies to builds up to its version; version 0 to every build.
TEST_F(Hooks, HookAppliesUpToItsVersion) {
    const struct {
        uint32_t version;
        uint32_t build;
        bool runs;
    } cases[] = {{7000, 7000, true},
                 {7000, 6999, true},
                 {7000, 0, true},
                 {7000, 7001, false},
                 {0, 99999, true}};
    for (const auto &c : cases) {
        HOOK_ENTRY entry{c.version, Fail7, UPDT_HOOK_HARD};
        EXPECT_EQ(UPDTRunHook(&entry, c.build), c.runs ? 7 : 0) << c.version << " on " << c.build;
    }
    EXPECT_TRUE(Logged("execute hook action for version: 7000"));
    EXPECT_TRUE(Logged("failed to execute action: 7000"));
    EXPECT_EQ(UPDTRunHook(nullptr, 0), -1);
    EXPECT_TRUE(Logged("bad parameter"));
}

TEST_F(Hooks, ActionRunsInAChildAndItsEndIsItsResult) {
    HOOK_ENTRY touch{0, Touch, UPDT_HOOK_SOFT};
    EXPECT_EQ(UPDTRunHookAction(&touch), 0);
    EXPECT_EQ(g_touched, 0) << "the hook ran in a copy of the process";

    HOOK_ENTRY wide{0, Returns300, UPDT_HOOK_SOFT};
    EXPECT_EQ(UPDTRunHookAction(&wide), 300 & 0xff);

    // A hook that dies has not succeeded, and says so with the status of a hook that
    // could not be run: the framework knows no other failure of -k pre.
    HOOK_ENTRY killed{0, KilledBySignal, UPDT_HOOK_HARD};
    EXPECT_EQ(UPDTRunHookAction(&killed), -1);
    HOOK_ENTRY crashed{0, Terminated, UPDT_HOOK_HARD};
    EXPECT_EQ(UPDTRunHookAction(&crashed), -1);
    EXPECT_TRUE(Logged("hook action ended by signal 9"));
}

TEST_F(Hooks, HardPreHookFailureStopsTheRunSoftOnesDoNot) {
    const HOOK_ENTRY softThenHard[] = {{0, Fail7, UPDT_HOOK_SOFT},
                                       {0, Succeed, UPDT_HOOK_HARD},
                                       {0, KilledBySignal, UPDT_HOOK_HARD},
                                       {0, Fail7, UPDT_HOOK_HARD},
                                       {0, nullptr, 0}};
    EXPECT_EQ(updt::RunHookTable(softThenHard, true, 7000), -1);
    EXPECT_TRUE(Logged("upgrade flow is interruptted by hard type pre-hook, err=-1"));

    const HOOK_ENTRY onlySoft[] = {{0, Fail7, UPDT_HOOK_SOFT}, {0, nullptr, 0}};
    logs.clear();
    EXPECT_EQ(updt::RunHookTable(onlySoft, true, 7000), 0);
    EXPECT_FALSE(LoggedPart("interruptted"));

    // After the upgrade nothing can be stopped any more: failures are logged only.
    const HOOK_ENTRY post[] = {
        {7000, Fail7, UPDT_HOOK_HARD}, {0, Terminated, UPDT_HOOK_HARD}, {0, nullptr, 0}};
    EXPECT_EQ(updt::RunHookTable(post, false, 6000), 0);
    EXPECT_TRUE(Logged("post-hook of version 7000 failed, err=7"));
    EXPECT_TRUE(Logged("post-hook of version 0 failed, err=-1"));
}

// The real tables: the pre-upgrade one holds the cluster check, which is off here; the
// post-upgrade one is empty. Without a version file every hook applies.
TEST_F(Hooks, VersionHookTablesOfTheTool) {
    EXPECT_EQ(UPDTRunVersionHooks(1), 0);
    EXPECT_TRUE(LoggedPart("Failed to get buildnum from " + Root("etc.defaults/VERSION")));
    EXPECT_EQ(UPDTRunVersionHooks(0), 0);
}

}  // namespace
