// kelo-sim's disk errors as package authors use them: the option's text, the rehearsal of
// one failing call with the updater of this build, and the sweep's exit status when a run
// ends neither completed nor failed with the old boot files.
#include <gtest/gtest.h>
#include <unistd.h>

#include "internal/proc/spawn.h"
#include "sim/rehearsal/rehearse_disk_error.h"
#include "sim/sweeps/parallel_runs.h"
#include "unit/temp_dir.h"
#include "upgrade_env.h"

namespace {

using namespace e2e;

TEST(DiskErrorText, ReadsCallCountAndErrno) {
    struct Row {
        const char *text;
        bool ok;
        const char *call;
        int nth;
        int error;
        int last = 0;
    };
    const Row rows[] = {
        {"fsync:2:EIO", true, "fsync", 2, EIO},
        {"umount2:1:EBUSY", true, "umount2", 1, EBUSY},
        {"read:7:5", true, "read", 7, 5},  // a number: read back as EIO
        {"renameat2:3:ENOSPC", true, "renameat2", 3, ENOSPC},
        {"mount:5+:EIO", true, "mount", 5, EIO, sim::DiskError::kNoEnd},
        {"mount:5..7:EIO", true, "mount", 5, EIO, 7},
        {"mount:5..5:EIO", false, "", 0, 0},  // a range ends above its start
        {"mount:7..5:EIO", false, "", 0, 0},
        {"mount:..5:EIO", false, "", 0, 0},
        {"fsync:0:EIO", false, "", 0, 0},        // N counts from 1
        {"fsync:-1:EIO", false, "", 0, 0},       // no sign
        {"fsync:1:EWHAT", false, "", 0, 0},      // no such errno
        {"fsync:1:0", false, "", 0, 0},          // no error at all
        {"fsync:1:4096", false, "", 0, 0},       // beyond what a call returns
        {"frobnicate:1:EIO", false, "", 0, 0},   // no such call
        {"fsync:2", false, "", 0, 0},            // a field missing
        {"fsync:1:EIO:extra", false, "", 0, 0},  // a field too many
    };
    for (const Row &row : rows) {
        sim::DiskError e;
        std::string error;
        bool ok = sim::ParseDiskError(row.text, &e, &error);
        EXPECT_EQ(ok, row.ok) << row.text << ": " << error;
        EXPECT_EQ(e.call, row.call) << row.text;
        EXPECT_EQ(e.nth, row.nth) << row.text;
        EXPECT_EQ(e.error, row.error) << row.text;
        EXPECT_EQ(e.last, row.last) << row.text;
        if (ok) {
            // A number comes back as its name.
            EXPECT_EQ(e.Text(), std::string(row.text) == "read:7:5" ? "read:7:EIO" : row.text);
            EXPECT_GE(sim::DiskErrorCallNr(e.call), 0) << row.text;
        }
    }
}

TEST(DiskErrorText, ReadsAShard) {
    struct Row {
        const char *text;
        bool ok;
        int shard, shards;
    };
    const Row rows[] = {{"1/1", true, 1, 1},  {"2/3", true, 2, 3},   {"0/3", false, 0, 0},
                        {"4/3", false, 0, 0}, {"2", false, 0, 0},    {"/3", false, 0, 0},
                        {"1/", false, 0, 0},  {"1/2/3", false, 0, 0}};
    for (const Row &row : rows) {
        int shard = 0, shards = 0;
        bool ok = sim::ParseShard(row.text, &shard, &shards);
        EXPECT_EQ(ok, row.ok) << row.text;
        if (ok) {
            EXPECT_EQ(std::make_pair(shard, shards), std::make_pair(row.shard, row.shards));
        }
    }
}

struct Cli {
    int status = -1;
    std::string out;
};

Cli RunCli(std::vector<std::string> argv) {
    kelo::Command cli;
    cli.argv = std::move(argv);
    Cli r;
    kelo::ChildStatus st = kelo::RunCapture(cli, &r.out);
    r.status = st.exitStatus;
    return r;
}

TEST(DiskErrorCli, TheRemountForTheVerificationFailingOnceStillCompletes) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    UpgradeSetup u(64 * 1024);
    u.Place();
    std::string desc = DescriptionOf(u);
    // The i211 tool files, the stage, then the remount before the verification.
    desc += "disk_error = mount:5:EIO\n";
    Cli r = RunCli({KELO_SIM_CLI, u.tmp.Write("unit.desc", desc)});
    if (r.status == 2 && r.out.find("sound disk") == std::string::npos)
        GTEST_SKIP() << "no simulated appliance on this machine: " << r.out;
    EXPECT_EQ(r.status, 0) << r.out;
    for (const char *text :
         {"the tool's call mount 5 fails with EIO\n",
          "On a second appliance with a sound disk: exit 0",
          "The disk: mount 5 (/dev/keloboot2 on ", ") failed with EIO\n", "exit 0 (",
          "fail to mount boot partition, retry 1", "Outcome: sound (completed)"}) {
        EXPECT_NE(r.out.find(text), std::string::npos) << text << "\n" << r.out;
    }
}

// A planted fault: the "updater" is a shell line that writes a file on the data volume
// and reports nothing. Whatever call fails, the run is neither of the sound outcomes.
// The sound run's listing and the faulty run count the same calls: the Nth call listed is
// the Nth call failed, for a call the watch holds only when it writes (an open) and for
// one that only reads. The program's loader opens and closes files before it opens
// /volume1/x to write it.
TEST(DiskErrorCli, TheCallListedIsTheCallFailed) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    kelo::testing::TempDir tmp;
    const std::string desc =
        tmp.Write("probe.desc", std::string("copy /probe = ") + KELO_SIM_PROBE +
                                    "\nrun = /probe write /volume1/x hello\ncwd = /\n");
    struct Case {
        const char *call;
        const char *first;  // what is listed first; nullptr: whatever the loader does first
    };
    // The first open listed is the one that writes, not the loader's reads.
    for (const Case &c : {Case{"openat", "/volume1/x on /volume1"}, Case{"close", nullptr}}) {
        const char *call = c.call;
        SCOPED_TRACE(call);
        kelo::Command cli;
        cli.argv = {KELO_SIM_CLI, "--disk-error", std::string(call) + ":1:EIO", desc};
        std::string out;
        const int status = kelo::RunCapture(cli, &out).exitStatus;
        if (status == 2 && out.find("Disk-error rehearsal") == std::string::npos)
            GTEST_SKIP() << "no simulated appliance on this machine: " << out;
        const std::string head = std::string("; the tool's ") + call + " calls:\n     1 ";
        const size_t at = out.find(head);
        ASSERT_NE(at, std::string::npos) << out;
        const size_t from = at + head.size();
        const std::string listed = out.substr(from, out.find('\n', from) - from);
        EXPECT_NE(
            out.find(std::string("\nThe disk: ") + call + " 1 (" + listed + ") failed with EIO\n"),
            std::string::npos)
            << listed << "\n"
            << out;
        if (c.first != nullptr) {
            EXPECT_EQ(listed, c.first) << out;
        }
    }
}

TEST(DiskErrorCli, ARowThatIsNotSoundFailsTheSweep) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    kelo::testing::TempDir tmp;
    std::string desc =
        "file /plant.sh = echo planted > /volume1/planted\\n\nrun = /bin/sh /plant.sh\ncwd = /\n";
    std::string path = tmp.Write("planted.desc", desc);
    Cli all = RunCli({KELO_SIM_CLI, "--disk-error", "all", "-j", "2", path});
    if (all.status == 2 && all.out.find("sound disk") == std::string::npos)
        GTEST_SKIP() << "no simulated appliance on this machine: " << all.out;
    EXPECT_EQ(all.status, 1) << all.out;
    EXPECT_NE(all.out.find("write:1:ENOSPC"), std::string::npos) << all.out;
    EXPECT_NE(all.out.find("NOT SOUND: failed, but no failure record"), std::string::npos)
        << all.out;

    Cli one = RunCli({KELO_SIM_CLI, "--disk-error", "write:1:ENOSPC", path});
    EXPECT_EQ(one.status, 1) << one.out;
    EXPECT_NE(one.out.find("Outcome: NOT SOUND"), std::string::npos) << one.out;

    Cli json = RunCli({KELO_SIM_CLI, "--json", "--disk-error", "all", "--shard", "2/2", path});
    EXPECT_EQ(json.status, 1) << json.out;
    EXPECT_NE(json.out.find("\"sound\":false"), std::string::npos) << json.out;
    EXPECT_NE(json.out.find("\"shard\":\"2/2\""), std::string::npos) << json.out;
}

}  // namespace
