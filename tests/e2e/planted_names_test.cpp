// Another local user plants names in the shared /tmp before the tool writes the files the
// front end reads: a FIFO, a symbolic link or a hard link to a file of root's, a second
// name of a file of their own, a directory, a sparse 3 GiB file, a small file of their
// own, or a lock held on root's progress file. Every run ends in bounded time with its
// usual verdict; the front end then reads the tool's own record, message and verdict (a
// directory is moved aside whole to a name of the run's own); nothing is written through
// a link, and the log says why.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "appliance_env.h"
#include "eligibility_env.h"
#include "sim/appliance/appliance.h"

namespace {

using namespace e2e;

constexpr const char *kProbe = "/.kelo-sim/bin/probe";
constexpr const char *kVictim = "/etc/kelo-victim";
constexpr const char *kVictimText = "root's own\n";

struct Plant {
    const char *kind;     // as the probe names it
    bool replaced;        // replaced by a new file of root's (else the write fails)
    const char *logText;  // what the log says about the name
};

const Plant kPlants[] = {
    {"fifo", true, " is not a regular file, replaced by a new file"},
    {"symlink", true, " is a symbolic link, replaced by a new file"},
    {"hardlink", true, " has more than one link, replaced by a new file"},
    {"ownlink", true, " has more than one link, replaced by a new file"},
    {"dir", true, " is a directory, moved aside to "},
    {"sparse", true, " belongs to uid 65534 or others may write it, replaced by a new file"},
    {"other", true, " belongs to uid 65534 or others may write it, replaced by a new file"},
};

struct Name {
    const char *path;
    std::vector<std::string> args;  // the run that writes it
    int exitStatus;                 // that run's verdict, planted name or not
    std::string content;            // what the name holds when the tool made it
    // The precheck removes its verdict file first: the user plants it again while the
    // precheck runs, as fast as they can, whenever the name is free.
    bool race;
    const char *logPrefix = "";  // what comes before the path in the log line
};

const Name kNames[] = {
    {sim::kProgressFile,
     {std::string(kPackageDir) + "/updater", "-k", "Pre"},
     255,
     "A:-21:      ",
     false},
    // The system partition's device is missing here: the first refusal with a message.
    {sim::kMessageFile,
     {std::string(kPackageDir) + "/updater"},
     16,
     ExtraMsg("System volume is insufficient to extract upgrade patch, please backup all "
              "files and restore to factory default."),
     false},
    {kReasonFile,
     {std::string(kPackageDir) + "/updater", "-p"},
     62,
     "can_continue=no\nreason=Too old: KOS 5.2-5565\n",
     true,
     "Failed to set key value: "},
};

struct Stat {
    std::string text;  // "TYPE UID MODE LINKS SIZE INODE", or "missing"
    [[nodiscard]] std::string Field(int i) const {
        std::istringstream in(text);
        std::string f;
        for (int k = 0; k <= i; ++k) in >> f;
        return f;
    }
};

sim::RunResult Probe(sim::Appliance &app, std::vector<std::string> args) {
    sim::RunOptions o;
    o.program = kProbe;
    o.args = {"probe"};
    o.args.insert(o.args.end(), args.begin(), args.end());
    o.trace = false;
    return app.Run(o);
}

Stat StatOf(sim::Appliance &app, const std::string &path) {
    return {Probe(app, {"stat", path}).out};
}

// Runs the updater, stopping the appliance if it has not ended within the deadline.
sim::RunResult RunBounded(sim::Appliance &app, const Plant &plant, const Name &name,
                          std::chrono::seconds *took) {
    std::atomic<bool> cancel{false};
    auto start = std::chrono::steady_clock::now();
    sim::RunOptions o;
    o.args = name.args;
    if (name.race) {
        o.program = kProbe;
        o.args = {"probe", "race", plant.kind, name.path, kVictim, sim::kUpdaterPath};
        o.args.insert(o.args.end(), name.args.begin(), name.args.end());
    }
    o.cwd = kPackageDir;
    o.tickMs = 200;
    o.onTick = [&] {
        if (std::chrono::steady_clock::now() - start > std::chrono::seconds(30)) cancel = true;
    };
    o.cancel = &cancel;
    sim::RunResult r = app.Run(o);
    *took =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start);
    return r;
}

sim::ApplianceConfig TooOldSystem() {
    sim::ApplianceConfig c;
    c.version = SystemVersion(5, 2, 5000, "5.2");
    c.files = {
        PackageVersionFile(kPackageDir, PackageVersion(6, 2, 23739)),
        {std::string(kPackageDir) + "/texts/enu/strings", "not_enough_version=\"Too old: %s\"\n"},
        {kVictim, kVictimText, 0600}};
    c.copies.push_back({KELO_SIM_PROBE, kProbe});
    return c;
}

class PlantedInTmp : public ::testing::TestWithParam<Plant> {};

void PrintTo(const Plant &p, std::ostream *os) {
    *os << p.kind;
}

TEST_P(PlantedInTmp, EveryFixedNameEndsInBoundedTimeWithoutWritingThrough) {
    const Plant &plant = GetParam();
    for (const Name &name : kNames) {
        SCOPED_TRACE(name.path);
        // A fresh appliance per name: each run also writes the other names.
        E2E_APPLIANCE(app, TooOldSystem());
        Stat before;
        if (!name.race) {
            ASSERT_EQ(Probe(*app, {"plant", plant.kind, name.path, kVictim}).exitStatus, 0);
            before = StatOf(*app, name.path);
        }

        std::chrono::seconds took{};
        sim::RunResult r = RunBounded(*app, plant, name, &took);
        EXPECT_LT(took.count(), 30) << "the run did not end: it blocked on the name";
        EXPECT_EQ(r.exitStatus, name.exitStatus) << Fixed(r);
        const std::string logged = std::string(name.logPrefix) + name.path + plant.logText;
        Stat after = StatOf(*app, name.path);
        // The verdict is written whole over whatever the racing user put at the name; a
        // directory they make again after the write is theirs to keep.
        const bool replaced = plant.replaced || (name.race && after.Field(0) != "d");
        if (!name.race || !replaced) {
            EXPECT_TRUE(r.Logged(logged)) << logged << Fixed(r);
        }
        if (replaced) {
            if (!name.race) {
                EXPECT_NE(after.Field(5), before.Field(5)) << "not the planted one";
            }
            EXPECT_EQ(after.Field(0) + " " + after.Field(1) + " " + after.Field(2) + " " +
                          after.Field(3),
                      "f 0 644 1")
                << "root's own private file with one name";
            EXPECT_EQ(ReadOr(*app, name.path), name.content);
        } else {
            EXPECT_EQ(after.Field(0), "d");
            if (!name.race) {
                EXPECT_EQ(after.text, before.text) << "the directory stays as it was";
            }
        }
        if (name.race) {
            std::printf("[ race     ] %s at %s: %s\n", plant.kind, name.path,
                        replaced ? "the tool's own verdict" : "directory kept, write failed");
        }
        EXPECT_EQ(ReadOr(*app, kVictim), kVictimText) << "nothing written through a link";
        Stat victim = StatOf(*app, kVictim);
        EXPECT_EQ(victim.Field(1), "0");
        EXPECT_EQ(victim.Field(2), "600") << "the victim's mode is not copied or changed";
    }
}

INSTANTIATE_TEST_SUITE_P(Kinds, PlantedInTmp, ::testing::ValuesIn(kPlants),
                         [](const auto &info) { return std::string(info.param.kind); });

// A directory, with a file inside, at the name the front end reads for a run's outcome:
// the record of a failed run, the refusal text of a system too old for the package, the
// precheck's hard-stop verdict. The front end reads the tool's own file; the user's
// directory is kept whole under a name the log gives.
TEST(PlantedDirectory, OutcomeReachesTheFrontEndAndTheDirectoryIsKept) {
    auto upgradeOf = [](const KeyValues &system, const KeyValues &package) {
        sim::ApplianceConfig c = TooOldSystem();
        c.version = system;
        c.keloinfo = {{"unique", kModel}, {"supportraid", "yes"}};
        c.files[0] = PackageVersionFile(kPackageDir, package);
        c.disks = {{"/dev/md0", 512 * sim::kMiB, sim::PartitionFs::None, {}, {}}};
        c.volumes = {{"/volume1", 256 * sim::kMiB, false}};
        return c;
    };
    const std::string updater = std::string(kPackageDir) + "/updater";
    struct Case {
        const char *what;
        sim::ApplianceConfig config;
        const char *path;
        std::vector<std::string> args;
        int exitStatus;
        std::string content;
    } cases[] = {
        {"failed run",
         upgradeOf(SystemVersion(6, 1, 15047),
                   PackageVersion(6, 2, 23739, 0, 400000, "kelo_x86_ds918")),
         sim::kProgressFile, {updater}, 12, "A:-12:      "},
        {"system too old",
         upgradeOf(SystemVersion(5, 2, 5564), PackageVersion(6, 2, 23739)),
         sim::kMessageFile, {updater}, 20, ExtraMsg("Please upgrade to KOS 5.2-5565 first.")},
        {"precheck hard stop", TooOldSystem(), kReasonFile, {updater, "-p"}, 62,
         "can_continue=no\nreason=Too old: KOS 5.2-5565\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        E2E_APPLIANCE(app, c.config);
        const std::string inside = std::string(c.path) + "/mine";
        ASSERT_EQ(Probe(*app, {"plant", "dir", c.path, kVictim}).exitStatus, 0);
        ASSERT_EQ(Probe(*app, {"write", inside, "the user's own\n"}).exitStatus, 0);
        Stat before = StatOf(*app, c.path);

        sim::RunOptions o;
        o.args = c.args;
        o.cwd = kPackageDir;
        sim::RunResult r = app->Run(o);
        EXPECT_EQ(r.exitStatus, c.exitStatus) << Fixed(r);
        EXPECT_EQ(ReadOr(*app, c.path), c.content) << Fixed(r);
        EXPECT_EQ(StatOf(*app, c.path).text.substr(0, 9), "f 0 644 1");

        const std::string said = std::string(c.path) + " is a directory, moved aside to ";
        std::vector<sim::SyslogMessage> lines = r.LogsWith(said);
        ASSERT_EQ(lines.size(), 1u) << Fixed(r);
        const std::string aside = lines[0].text.substr(lines[0].text.find(said) + said.size());
        EXPECT_EQ(aside.rfind(std::string(c.path) + ".", 0), 0u) << aside;
        EXPECT_EQ(StatOf(*app, aside).text, before.text) << "the same directory, as it was";
        EXPECT_EQ(ReadOr(*app, aside + "/mine"), "the user's own\n");
    }
}

// Any user may open root's progress file read-only and hold its lock for good: the run's
// record still reaches the front end, in a new file renamed over the name.
TEST(PlantedLock, HeldLockOnTheProgressFileDoesNotHideTheRecord) {
    E2E_APPLIANCE(app, TooOldSystem());
    ASSERT_EQ(Probe(*app, {"write", sim::kProgressFile, "R:0:      "}).exitStatus, 0);
    Stat before = StatOf(*app, sim::kProgressFile);
    sim::RunOptions o;
    o.program = kProbe;
    o.args = {"probe", "holding", sim::kProgressFile, sim::kUpdaterPath,
              std::string(kPackageDir) + "/updater", "-k", "Pre"};
    o.cwd = kPackageDir;
    auto start = std::chrono::steady_clock::now();
    sim::RunResult r = app->Run(o);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
    EXPECT_EQ(r.exitStatus, 255) << Fixed(r);
    EXPECT_TRUE(r.Logged(std::string(sim::kProgressFile) +
                         " is locked by another process, replaced by a new file"))
        << Fixed(r);
    EXPECT_EQ(ReadOr(*app, sim::kProgressFile), "A:-21:      ");
    Stat after = StatOf(*app, sim::kProgressFile);
    EXPECT_NE(after.Field(5), before.Field(5));
    EXPECT_EQ(after.Field(1), "0");
}

}  // namespace
