// kelo-sim --power-cut all: a slice of the sweep of the typical full upgrade is sound, and
// a planted fault (a boot file written in place in two pieces) fails it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "internal/proc/spawn.h"
#include "sim/standin/posix_cksum.h"
#include "unit/temp_dir.h"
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

// Planted faults, each a program the sweep must find not sound at some cut:
// - a boot file written in place in two pieces: the default boot partition carries its
//   list, and the half-written kernel breaks both;
// - the hand-over list written and flushed before its archive: a cut between the two leaves
//   a list the next boot would apply to an archive that is not there. The next run writes
//   both again, so only the look at the data volume after the cut finds it.
TEST(PowerCutSweep, APlantedFaultIsNotSound) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    kelo::testing::TempDir tmp;
    const std::string archive = "the system archive";
    sim::PosixCksum sum;
    sum.Update(archive.data(), archive.size());
    const std::string list = std::to_string(sum.Finish()) + " " + std::to_string(archive.size()) +
                             " KeloUpgrade.tar 0 0";
    struct Planted {
        const char *name;
        std::string script;  // the value of "file /plant.sh", \\n between its lines
        const char *verdict;
    };
    const Planted planted[] = {
        {"a file written in place",
         "mkdir -p /mnt/p && mount /dev/keloboot2 /mnt/p || exit 1\\n"
         "printf half > /mnt/p/zImage; sync; printf more >> /mnt/p/zImage; sync\\n"
         "umount /mnt/p\\n",
         "NOT SOUND: keloboot2: checksum.kelo does not verify; keloboot2: zImage - "
         "neither old nor new"},
        {"a hand-over list before its archive",
         "printf '" + list +
             "\\n' > /volume1/checksum.kelo && sync /volume1/checksum.kelo /volume1\\n"
             "printf '" +
             archive + "' > /volume1/KeloUpgrade.tar && sync /volume1/KeloUpgrade.tar\\n",
         "NOT SOUND: /volume1/checksum.kelo does not vouch for its archive "
         "(KeloUpgrade.tar missing)"},
    };
    for (const Planted &p : planted) {
        SCOPED_TRACE(p.name);
        const std::string desc =
            "file /plant.sh = " + p.script + "\nrun = /bin/sh /plant.sh\ncwd = /\n";
        Cli r = RunSweep(tmp.Write("planted.desc", desc), "1/1");
        if (r.status == 2 && r.out.find("Power-cut sweep") == std::string::npos)
            GTEST_SKIP() << "no simulated appliance on this machine: " << r.out;
        EXPECT_EQ(r.status, 1) << r.out;
        EXPECT_NE(r.out.find(p.verdict), std::string::npos) << r.out;
    }
}

// What a run that judged nothing says: a sweep whose sound run failed (its rows would be
// held to a failure), a shard that holds no run, a single cut whose moment never came.
TEST(JudgedNothing, IsNeverSound) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    kelo::testing::TempDir tmp;
    const std::string probe = std::string("copy /probe = ") + KELO_SIM_PROBE + "\ncwd = /\n";
    const std::string failing = tmp.Write("failing.desc", "run = /bin/false\ncwd = /\n");
    const std::string twoRecords = tmp.Write("two.desc", probe + "run = /probe progress 2\n");
    struct Case {
        const char *name;
        std::vector<std::string> args;
        int status;
        const char *says;
    };
    const Case cases[] = {
        {"power-cut sweep, the uncut run fails",
         {"--power-cut", "all", failing},
         1,
         "\nNOT SOUND: the uncut run failed (exit 1 ("},
        {"disk-error sweep, the sound run fails",
         {"--disk-error", "all", failing},
         1,
         "\nNOT SOUND: the run with a sound disk failed (exit 1 ("},
        {"a shard past the runs",
         {"--power-cut", "all", "--shard", "3/3", twoRecords},
         1,
         "\nNOT SOUND: shard 3/3 holds none of the 2 runs: nothing was judged\n"},
        {"a cut after the run's last record",
         {"--power-cut", "progress:3", twoRecords},
         2,
         "\nNOT REHEARSED: the run ended before that moment (exit 0 ("},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        kelo::Command cli;
        cli.argv = {KELO_SIM_CLI};
        cli.argv.insert(cli.argv.end(), c.args.begin(), c.args.end());
        cli.err = kelo::Redirect::ToStdout();
        std::string out;
        const int status = kelo::RunCapture(cli, &out).exitStatus;
        if (status == 2 && out.find("Appliance built") == std::string::npos)
            GTEST_SKIP() << "no simulated appliance on this machine: " << out;
        EXPECT_EQ(status, c.status) << out;
        EXPECT_NE(out.find(c.says), std::string::npos) << c.says << "\n" << out;
        EXPECT_EQ(out.find("\n1 "), std::string::npos) << "a row was run\n" << out;
    }
}

// A sweep row whose cut never comes (the run no longer reaches the moment the uncut run
// reached) judged nothing: not sound. The run here writes as many records as a file of
// this machine says, and the file changes once the uncut run's appliance is built.
TEST(JudgedNothing, ACutThatNeverCameIsNotSound) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    kelo::testing::TempDir tmp;
    const std::string flag = tmp.Write("records", "2");
    const std::string desc =
        tmp.Write("shrinking.desc",
                  std::string("copy /probe = ") + KELO_SIM_PROBE + "\ncopy /records = " + flag +
                      "\nfile /run.sh = sleep 2; exec /probe progress $(cat /records)\n"
                      "run = /bin/sh /run.sh\ncwd = /\n");
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    kelo::Command cli;
    cli.argv = {KELO_SIM_CLI, "--power-cut", "all", "-j", "1", desc};
    cli.out = kelo::Redirect::Fd(fds[1]);
    cli.err = kelo::Redirect::Fd(fds[1]);
    const pid_t pid = kelo::SpawnCommand(cli);
    ::close(fds[1]);
    std::string out;
    bool changed = false;
    char buf[4096];
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) {
        out.append(buf, static_cast<size_t>(n));
        if (!changed && out.find("Appliance built in") != std::string::npos) {
            tmp.Write("records", "1");
            changed = true;
        }
    }
    ::close(fds[0]);
    const int status = kelo::WaitChild(pid).exitStatus;
    if (status == 2 && !changed) GTEST_SKIP() << "no simulated appliance on this machine: " << out;
    EXPECT_EQ(status, 1) << out;
    EXPECT_NE(out.find("progress:1 "), std::string::npos) << out;
    EXPECT_NE(out.find("the run ended first"), std::string::npos) << out;
    EXPECT_NE(out.find("NOT SOUND: the cut never came: the run ended before its moment"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("2 runs, 1 not sound"), std::string::npos) << out;
}

}  // namespace
