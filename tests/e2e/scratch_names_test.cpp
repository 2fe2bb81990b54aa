// The tool's scratch files and the boot mount point live in a directory the run makes for
// itself, so nothing another local user puts at the names they once had in /tmp can stop
// an upgrade, make it skip a step while reporting success, or be written, read or mounted
// through. A run killed outright leaves its directory for the next run to clear.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <sstream>
#include <string>
#include <vector>

#include "upgrade_env.h"

namespace {

using namespace e2e;

constexpr const char *kVictim = "/etc/kelo-victim";
constexpr const char *kVictimText = "root's own\n";

// Every name the tool used in the shared /tmp before it had a directory of its own.
const std::vector<std::string> kOldScratchNames = {
    "/tmp/bootmnt",           "/tmp/cksum.tmp",          "/tmp/checksum.kelo.tmp",
    "/tmp/checksum.kelo.recover", "/tmp/checksum.kelo.boot1", "/tmp/.@DDPGDUMP.sh",
    "/tmp/imgbuff.tmp",
};

std::string Joined(const std::vector<std::string> &names, char sep) {
    std::string out;
    for (const std::string &n : names) out += (out.empty() ? "" : std::string(1, sep)) + n;
    return out;
}

enum class How {
    Planted,    // made once before the run
    Held,       // a file of the user's, locked by them for the whole run
    Recreated,  // made again whenever the name is free, all through the run
};

struct Plant {
    const char *name;
    const char *kind;  // as the probe names it
    How how;
};

const Plant kPlants[] = {
    {"symlink", "symlink", How::Planted},   {"fifo", "fifo", How::Planted},
    {"dir", "dir", How::Planted},           {"hardlink", "hardlink", How::Planted},
    {"ownlink", "ownlink", How::Planted},   {"other", "other", How::Planted},
    {"held_lock", "other", How::Held},      {"recreated_fifo", "fifo", How::Recreated},
    {"recreated_dir", "dir", How::Recreated},
};

void PrintTo(const Plant &p, std::ostream *os) {
    *os << p.name;
}

// "TYPE UID MODE INODE" of the name itself; the link count is left out, since the
// hard-link plant gives the victim a name per planted path.
std::string StatText(sim::Appliance &app, const std::string &path) {
    std::istringstream in(RunInside(app, kUpgradeProbe, {"probe", "stat", path}));
    std::string type, uid, mode, links, size, inode;
    in >> type >> uid >> mode >> links >> size >> inode;
    return type + " " + uid + " " + mode + " " + inode;
}

// The recovery copy the run left in the installed system passes the tool's own -a.
int RecoveryCopyCheck(sim::Appliance &app) {
    (void)RunInside(app, kUpgradeProbe, {"probe", "mount", "/dev/md0", "/tmpRoot"});
    int status = app.Run({"/usr/kelo/sbin/updater", "-a", "/tmpRoot"}, "/").exitStatus;
    (void)RunInside(app, kUpgradeProbe, {"probe", "umount", "/tmpRoot"});
    return status;
}

std::string ScratchDirsLeft(sim::Appliance &app) {
    std::istringstream names(RunInside(app, "/bin/ls", {"ls", "-a", "/tmp"}));
    std::string left;
    for (std::string n; names >> n;) {
        if (n.rfind(".kelo-run.", 0) == 0) left += n + " ";
    }
    return left;
}

class PlantedScratchName : public ::testing::TestWithParam<Plant> {};

TEST_P(PlantedScratchName, UpgradeCompletesWithEveryStepAndNothingGoesThrough) {
    const Plant &plant = GetParam();
    UpgradeSetup u;
    u.Place();
    WithProbe(u.config);
    u.config.files.push_back({kVictim, kVictimText, 0600});
    E2E_APPLIANCE(app, u.config);

    std::vector<std::string> before;
    if (plant.how != How::Recreated) {
        for (const std::string &name : kOldScratchNames) {
            sim::RunOptions p;
            p.program = kUpgradeProbe;
            p.args = {"probe", "plant", plant.kind, name, kVictim};
            p.trace = false;
            ASSERT_EQ(app->Run(p).exitStatus, 0) << name;
            before.push_back(StatText(*app, name));
        }
    }

    sim::RunOptions o = UpdaterRun();
    const std::string updater = o.args[0];
    if (plant.how == How::Held) {
        o.program = kUpgradeProbe;
        o.args = {"probe", "holding", Joined(kOldScratchNames, ','), sim::kUpdaterPath, updater};
    } else if (plant.how == How::Recreated) {
        o.program = kUpgradeProbe;
        o.args = {"probe",  "race",        plant.kind, Joined(kOldScratchNames, ','),
                  kVictim, sim::kUpdaterPath, updater};
    }
    std::atomic<bool> cancel{false};
    auto start = std::chrono::steady_clock::now();
    o.tickMs = 200;
    o.onTick = [&] {
        if (std::chrono::steady_clock::now() - start > std::chrono::seconds(120)) cancel = true;
    };
    o.cancel = &cancel;
    sim::RunResult r = app->Run(o);
    ASSERT_FALSE(cancel) << "the run did not end";

    EXPECT_EQ(r.exitStatus, 0) << Fixed(r);
    EXPECT_TRUE(UpdateLogHas(*app, "Congratulations!! The update has been completed!!"));
    EXPECT_TRUE(
        r.Logged("successfully backup image for System Migration in path (/tmpRoot/.kelo/patch)."))
        << "the recovery copy was made" << Fixed(r);
    std::map<std::string, std::string> boot = app->PartitionFiles("/dev/keloboot2");
    for (const char *name : {"zImage", "rd.gz", "grub_cksum.kelo"}) {
        EXPECT_EQ(boot[name], kelo::testing::ReadFile(u.recipe.dir + "/" + name)) << name;
    }
    EXPECT_TRUE(app->Exists("/volume1/KeloUpgrade.tar"));
    EXPECT_EQ(Residue(*app), "");
    EXPECT_EQ(RecoveryCopyCheck(*app), 0);

    for (size_t i = 0; i < before.size(); ++i) {
        EXPECT_EQ(StatText(*app, kOldScratchNames[i]), before[i])
            << kOldScratchNames[i] << ": the planted name is neither used nor removed";
    }
    EXPECT_EQ(ReadOr(*app, kVictim), kVictimText) << "nothing written through a link";
    EXPECT_EQ(StatText(*app, kVictim).substr(0, 8), "f 0 600 ");
    EXPECT_EQ(ScratchDirsLeft(*app), "") << "a finished run removes its directory";
}

INSTANTIATE_TEST_SUITE_P(Kinds, PlantedScratchName, ::testing::ValuesIn(kPlants),
                         [](const auto &info) { return std::string(info.param.name); });

// Another user watches /tmp and, as a run makes its scratch directory, puts a symbolic
// link at the live name it expects that directory to take. Every run still gets a
// directory of its own and completes: a full upgrade, then recover-patch checks.
TEST(ScratchDirectory, WatcherAtTheLiveNameStopsNoRun) {
    UpgradeSetup u;
    u.Place();
    WithProbe(u.config);
    E2E_APPLIANCE(app, u.config);

    auto watched = [&](int runs, std::vector<std::string> argv, const std::string &cwd) {
        sim::RunOptions o;
        o.program = kUpgradeProbe;
        o.args = {"probe", "watching", std::to_string(runs), sim::kUpdaterPath};
        o.args.insert(o.args.end(), argv.begin(), argv.end());
        o.cwd = cwd;
        return app->Run(o);
    };
    int planted = 0;
    auto plantedBy = [&](const sim::RunResult &r) {
        size_t at = r.out.find("planted ");
        if (at != std::string::npos) planted += std::stoi(r.out.substr(at + 8));
    };

    sim::RunResult upgrade = watched(1, {std::string(kPackageDir) + "/updater"}, kPackageDir);
    EXPECT_EQ(upgrade.out.substr(0, upgrade.out.find("planted")), "status 0\n") << Fixed(upgrade);
    EXPECT_TRUE(UpdateLogHas(*app, "Congratulations!! The update has been completed!!"));
    EXPECT_EQ(Residue(*app), "");
    plantedBy(upgrade);

    (void)RunInside(*app, kUpgradeProbe, {"probe", "mount", "/dev/md0", "/tmpRoot"});
    sim::RunResult checks = watched(4, {"updater", "-a", "/tmpRoot"}, "/");
    (void)RunInside(*app, kUpgradeProbe, {"probe", "umount", "/tmpRoot"});
    EXPECT_EQ(checks.out.substr(0, checks.out.find("planted")),
              "status 0\nstatus 0\nstatus 0\nstatus 0\n")
        << Fixed(checks);
    plantedBy(checks);
    EXPECT_GT(planted, 0) << "the watcher took the name it expected at least once";
    EXPECT_FALSE(upgrade.Logged("cannot make a private scratch directory")) << Fixed(upgrade);
}

// A run killed outright (SIGKILL with the boot partition mounted) cannot remove its
// scratch directory: the next run finds nobody holding it and clears it.
TEST(ScratchDirectory, KilledRunsDirectoryIsClearedByTheNextRun) {
    UpgradeSetup u;
    u.Place();
    WithProbe(u.config);
    E2E_APPLIANCE(app, u.config);

    sim::RunOptions killed = UpdaterRun({}, SIGKILL);
    killed.interrupt.atProgressWrite = 4;  // A 10, P 0, P 10: the boot partition is mounted
    sim::RunResult first = app->Run(killed);
    ASSERT_EQ(first.termSignal, SIGKILL) << Fixed(first);
    ASSERT_NE(ScratchDirsLeft(*app), "") << "the killed run's directory stays behind";

    sim::RunResult second = RunUpdater(*app);
    EXPECT_EQ(second.exitStatus, 0) << Fixed(second);
    EXPECT_EQ(ScratchDirsLeft(*app), "");
    EXPECT_EQ(Residue(*app, false), "");
}

}  // namespace
