// kelo-sim --power-cut all: a slice of the sweep of the typical full upgrade is sound, and
// a planted fault (a boot file written in place in two pieces) fails it.
#include <gtest/gtest.h>
#include <unistd.h>

#include "internal/proc/spawn.h"
#include "upgrade_env.h"

namespace {

using namespace e2e;

struct Cli {
    int status = -1;
    std::string out;
};

Cli RunSweep(const std::string &description, const std::string &shard) {
    kelo::Command cli;
    cli.argv = {KELO_SIM_CLI, "--power-cut", "all", "-j", "2", "--shard", shard, description};
    Cli r;
    r.status = kelo::RunCapture(cli, &r.out).exitStatus;
    return r;
}

TEST(PowerCutSweep, ASliceOfTheTypicalUpgradeIsSound) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    UpgradeSetup u(64 * 1024);
    u.Place();
    Cli r = RunSweep(u.tmp.Write("unit.desc", DescriptionOf(u)), "3/80");
    if (r.status == 2 && r.out.find("Power-cut sweep") == std::string::npos)
        GTEST_SKIP() << "no simulated appliance on this machine: " << r.out;
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find(" of them in shard 3/80, 2 at a time"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\n3    write:2 "), std::string::npos) << "the shard's first run\n"
                                                                << r.out;
    EXPECT_NE(r.out.find(" not sound; wall time "), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("NOT SOUND"), std::string::npos) << r.out;
}

TEST(PowerCutSweep, AFileWrittenInPlaceIsNotSound) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    kelo::testing::TempDir tmp;
    const std::string desc =
        "file /plant.sh = mkdir -p /mnt/p && mount /dev/keloboot2 /mnt/p || exit 1\\n"
        "printf half > /mnt/p/zImage; sync; printf more >> /mnt/p/zImage; sync\\n"
        "umount /mnt/p\\n\n"
        "run = /bin/sh /plant.sh\ncwd = /\n";
    Cli r = RunSweep(tmp.Write("planted.desc", desc), "1/1");
    if (r.status == 2 && r.out.find("Power-cut sweep") == std::string::npos)
        GTEST_SKIP() << "no simulated appliance on this machine: " << r.out;
    EXPECT_EQ(r.status, 1) << r.out;
    // The default boot partition carries its list: the half-written kernel breaks both.
    EXPECT_NE(r.out.find("NOT SOUND: keloboot2: checksum.kelo does not verify; keloboot2: zImage - "
                         "neither old nor new"),
              std::string::npos)
        << r.out;
}

}  // namespace
