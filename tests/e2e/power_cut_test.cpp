// The simulated appliance's power cut: what the media hold afterwards (what the kernel
// had written, not what was still in its cache), the moments a run can be cut at, and
// kelo-sim's switch for rehearsing a cut with one's own package.
#include "sim/appliance/power_cut.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <string>

#include "internal/base/owners.h"
#include "internal/proc/spawn.h"
#include "upgrade_env.h"

namespace {

using namespace e2e;

constexpr const char *kBoot = "/dev/keloboot2";

// Writes two files on the boot partition and flushes only the first (and the directory
// that names it), then writes a progress record and unmounts. With "own" it mounts in a
// mount namespace of its own, as the tool does.
constexpr const char *kWriter = R"(#!/bin/sh
if [ "$1" = own ]; then exec unshare -m --propagation private /bin/sh "$0"; fi
mkdir -p /mnt/cut
mount -t ext2 /dev/keloboot2 /mnt/cut || exit 1
echo flushed > /mnt/cut/flushed
sync /mnt/cut/flushed /mnt/cut
echo cached > /mnt/cut/cached
echo 'P:50:      ' > /tmp/update.progress
umount /mnt/cut
)";

// The ext2 superblock's state flags: bit 0 set once the file system was cleanly
// unmounted (or checked), bit 1 when errors were found.
int SuperblockState(const sim::Appliance &app, const char *device) {
    kelo::UniqueFd dev(::open(app.LoopPath(device).c_str(), O_RDONLY | O_CLOEXEC));
    unsigned char state[2] = {0xff, 0xff};
    if (!dev.valid() || ::pread(dev.get(), state, 2, 1024 + 58) != 2) return -1;
    return state[0] | state[1] << 8;
}

std::string ReadBytesOf(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST(PowerCut, TheMediaHoldWhatTheKernelHadWrittenAndOnlyTheBootCheckTouchesThem) {
    struct Case {
        bool flushed;
        bool ownNamespace;  // the writer's mount is in a mount namespace of its own
        sim::BootCheck check;
        bool cachedKept;  // the file written but never flushed is on the medium
    };
    for (const Case &c : {Case{false, false, sim::BootCheck::None, false},
                          Case{true, false, sim::BootCheck::None, true},
                          Case{true, true, sim::BootCheck::None, true},
                          Case{false, false, sim::BootCheck::Preen, false}}) {
        SCOPED_TRACE(std::string(c.flushed ? "cache written first" : "cache lost") +
                     (c.ownNamespace ? ", mounted in a namespace of its own" : "") +
                     ", boot check " + sim::BootCheckText(c.check));
        sim::ApplianceConfig config;
        config.bootCheck = c.check;
        config.boot.files = {{"old", "old\n"}};
        config.files.push_back({"/usr/bin/cut-writer", kWriter, 0755});
        E2E_APPLIANCE(app, config);
        sim::RunOptions o;
        o.args = {"cut-writer"};
        if (c.ownNamespace) o.args.push_back("own");
        o.program = "/usr/bin/cut-writer";
        o.powerCut.atProgress = 1;
        o.powerCut.flushed = c.flushed;
        sim::RunResult r = app->Run(o);
        ASSERT_TRUE(r.cut.happened) << r.err;
        EXPECT_EQ(r.cut.moment, "after progress record 1 \"P:50:\"");
        EXPECT_EQ(r.termSignal, SIGKILL) << "the run is ended by the cut";
        // The unmount that would have written the rest never came.
        for (const auto &w : r.cut.writes) EXPECT_NE(w.call, "umount2") << w.path;
        ASSERT_FALSE(r.cut.media.empty());
        EXPECT_EQ(r.cut.media[0].medium, kBoot);
        // A boot without a check leaves the partition marked in use, as the cut left it;
        // e2fsck -p checks it (it was in use) and marks it clean.
        if (c.check == sim::BootCheck::None) {
            EXPECT_EQ(r.cut.media[0].fsckStatus, -1);
            EXPECT_EQ(SuperblockState(*app, kBoot) & 1, 0) << "repaired though nothing checks it";
        } else {
            EXPECT_GE(r.cut.media[0].fsckStatus, 0) << "never checked";
            EXPECT_LE(r.cut.media[0].fsckStatus, 1) << "e2fsck -p left the copy unrepaired";
            EXPECT_EQ(SuperblockState(*app, kBoot) & 3, 1) << "not clean after the check";
        }

        // The appliance runs on the copy.
        auto files = app->PartitionFiles(kBoot);
        EXPECT_EQ(files["old"], "old\n");
        EXPECT_EQ(files["flushed"], "flushed\n");
        EXPECT_EQ(files.count("cached") == 1 && files["cached"] == "cached\n", c.cachedKept);
        EXPECT_EQ(ReadOr(*app, sim::kInstallFlagFile), "0") << "a started unit's flag is down";
    }
}

// The flushed bound writes back the appliance's own file systems only: a neighbour's (here
// another appliance's, as another sweep worker's would be) keeps what only its page cache
// holds, so a cut there still finds it lost.
TEST(PowerCut, AFlushedCutLeavesOtherFileSystemsAlone) {
    const std::string unflushed = "the neighbour's bytes, only in its page cache";
    sim::ApplianceConfig neighbourConfig;
    neighbourConfig.files.push_back(
        {"/usr/bin/neighbour",
         "#!/bin/sh\n[ \"$1\" = sync ] && exec sync -f /mnt/n/dirty\n"
         "mkdir -p /mnt/n && mount -t ext2 /dev/keloboot2 /mnt/n || exit 1\n"
         "echo \"" +
             unflushed + "\" > /mnt/n/dirty\n",
         0755});
    E2E_APPLIANCE(neighbour, neighbourConfig);
    sim::RunOptions write;
    write.args = {"neighbour"};
    write.program = "/usr/bin/neighbour";
    ASSERT_EQ(neighbour->Run(write).exitStatus, 0);
    const std::string image = neighbour->BaseDir() + "/images/keloboot2.img";

    sim::ApplianceConfig config;
    config.files.push_back({"/usr/bin/cut-writer", kWriter, 0755});
    E2E_APPLIANCE(app, config);
    sim::RunOptions o;
    o.args = {"cut-writer"};
    o.program = "/usr/bin/cut-writer";
    o.powerCut.atProgress = 1;
    o.powerCut.flushed = true;
    ASSERT_TRUE(app->Run(o).cut.happened);
    EXPECT_EQ(app->PartitionFiles(kBoot)["cached"], "cached\n") << "its own cache written back";
    EXPECT_EQ(ReadBytesOf(image).find(unflushed), std::string::npos)
        << "the cut wrote back another appliance's cache";

    // What the neighbour's flush gives its device: the bytes were there to be written.
    write.args = {"neighbour", "sync"};
    ASSERT_EQ(neighbour->Run(write).exitStatus, 0);
    EXPECT_NE(ReadBytesOf(image).find(unflushed), std::string::npos);
}

// Cut just after a syslog message of the upgrade: nothing after it reached the boot
// partition, and the same upgrade then completes on the repaired unit.
TEST(PowerCut, AtASyslogMessageOfTheUpgrade) {
    UpgradeSetup u(64 * 1024);
    u.Place();
    E2E_APPLIANCE(app, u.config);
    auto before = app->PartitionFiles(kBoot);
    sim::RunOptions o = UpdaterRun();
    o.powerCut.atSyslog = "is being copied to";
    sim::RunResult r = app->Run(o);
    ASSERT_TRUE(r.cut.happened) << Fixed(r);
    EXPECT_EQ(r.cut.moment.rfind("after syslog \"", 0), 0u) << r.cut.moment;
    EXPECT_NE(r.cut.moment.find("file [zImage] is being copied to"), std::string::npos)
        << r.cut.moment;
    for (const auto &w : r.cut.writes) EXPECT_EQ(w.path.find("zImage.kelo-new"), std::string::npos);
    EXPECT_EQ(app->PartitionFiles(kBoot), before);

    sim::RunResult again = RunUpdater(*app);
    EXPECT_EQ(again.exitStatus, 0) << Fixed(again);
    EXPECT_EQ(app->PartitionFiles(kBoot)["zImage"], u.recipe.texts["zImage"]);
}

TEST(PowerCut, ReadsItsMoment) {
    struct Case {
        const char *text;
        bool ok;
        std::string syslog;
        int progress, write;
        bool flushed;
    };
    const Case cases[] = {
        {"write:40", true, "", 0, 40, false},
        {"progress:3,flushed", true, "", 3, 0, true},
        {"syslog:a: b,flushed", true, "a: b,flushed", 0, 0, false},
        {"write:0", false, "", 0, 0, false},
        {"write:", false, "", 0, 0, false},
        {"write:4x", false, "", 0, 0, false},
        {"progress:-1", false, "", 0, 0, false},
        {"syslog:", false, "", 0, 0, false},
        {"reboot:1", false, "", 0, 0, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        sim::PowerCut cut;
        std::string error;
        EXPECT_EQ(sim::ParsePowerCut(c.text, &cut, &error), c.ok);
        EXPECT_EQ(cut.atSyslog, c.syslog);
        EXPECT_EQ(cut.atProgress, c.progress);
        EXPECT_EQ(cut.atWrite, c.write);
        EXPECT_EQ(cut.flushed, c.flushed);
        if (c.ok)
            EXPECT_EQ(cut.Text(), c.text);
        else
            EXPECT_NE(error.find(c.text), std::string::npos) << error;
    }
}

// A person rehearsing a package: the same switch as the tests, from the command line.
TEST(PowerCut, KeloSimRehearsesACutAndTheRerun) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    UpgradeSetup u(64 * 1024);
    u.Place();
    std::string desc = DescriptionOf(u);
    desc += "power_cut = progress:4\n";
    kelo::Command cli;
    cli.argv = {KELO_SIM_CLI, "--power-cut", "progress:5", u.tmp.Write("unit.desc", desc)};
    std::string out;
    kelo::ChildStatus st = kelo::RunCapture(cli, &out);
    if (st.exitStatus == 2 && out.find("Uncut run") == std::string::npos)
        GTEST_SKIP() << "no simulated appliance on this machine: " << out;
    EXPECT_EQ(st.exitStatus, 0) << desc << out;
    for (const char *text : {"the power goes at progress:5; boot check: none\n",  // the option wins
                             "Uncut run on a second appliance: exit 0",
                             "The power went after progress record 5 \"P:40:\"",
                             "Partition /dev/keloboot2, not checked at boot (boot check none): "
                             "as the cut left it\n",
                             "  old:        grub_cksum.kelo rd.gz vendor zImage\n",
                             "Partition /dev/md0, checked at boot by e2fsck -p: status ",
                             "Data volume /volume1, not checked: its journal is replayed when it "
                             "is mounted\n",
                             "  exit 0 (", "  /dev/keloboot2 as after the uncut run\n"}) {
        EXPECT_NE(out.find(text), std::string::npos) << text << "\n" << out;
    }
}

}  // namespace
