// Interrupted upgrades: the real updater killed (SIGKILL) or asked to terminate (SIGTERM)
// at every progress record of the typical full upgrade, the unpacking included. After each
// interruption nothing of the run is left mounted, held or running, every boot file is
// whole (old or new), and running the same upgrade again ends exactly as a run that was
// never interrupted. A SIGTERM ends in the failure path of the step that was running,
// with error 4, and puts the boot partition back as it was before the run.
//
// Every case prints one line "CAMPAIGN<TAB>step<TAB>signal<TAB>outcome<TAB>rerun" for
// bench/interrupt_campaign.sh.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <iostream>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "upgrade_env.h"

namespace {

using namespace e2e;
using Files = std::map<std::string, std::string>;

// The records of an uninterrupted run. The unpacking writes exactly one record of its
// own (the second C:0) while xz runs.
const std::vector<std::string> kSteps = {"A:10", "P:0",  "P:10",  "P:30",  "P:40",
                                         "P:60", "P:70", "P:80",  "P:100", "C:0",
                                         "C:0",  "C:70", "C:100", "R:0",   "R:0"};
// What a finished upgrade leaves for the next boot: the boot partition, the recovery
// copy on the installed system and the hand-over files. The hand-over list samples the
// archive at a random place, so only its cksum part (CRC, size, name) is compared.
struct Outcome {
    Files boot;
    Files recovery;
    Files handover;
};

std::string CksumPart(const std::string &list) {
    std::string line = list.substr(0, list.find('\n'));
    for (int field = 0; field < 2; ++field) line = line.substr(0, line.rfind(' '));
    return line;
}

Outcome Collect(sim::Appliance &app) {
    Outcome o;
    o.boot = app.PartitionFiles("/dev/keloboot2");
    for (const auto &[path, content] : app.PartitionFiles("/dev/md0")) {
        if (path.rfind(".kelo/patch/", 0) == 0) o.recovery[path] = content;
    }
    for (const char *name :
         {"KeloUpgrade.tar", "KeloUpgrade.tar.gz", "checksum.kelo", "KeloUpgradePackages/a.spk",
          "KeloUpgradeKelohdpackImg.txz", "kelob@ckup"}) {
        std::string path = std::string("/volume1/") + name;
        if (!app.Exists(path)) continue;
        std::string content = ReadOr(app, path);
        o.handover[name] = std::string(name) == "checksum.kelo" ? CksumPart(content) : content;
    }
    return o;
}

// The sample package, with a companion of each kind so that their moves are part of the
// run, on a KS1621+ with a boot partition of old files.
void Prepare(UpgradeSetup &u) {
    u.recipe.copies["packages"] = u.tmp / "spk";
    u.tmp.Write("spk/a.spk", "spk");
    u.recipe.texts["kelohdpack_img.txz"] = "hdpack";
    u.Place();
    WithProbe(u.config);
    UseBriefXz(u.config);
}

// Files of the boot partition that are neither as before the run nor as the package
// makes them. Names the boot partition did not have and the package does not bring
// are leftovers of their own.
std::string HalfWritten(const Files &now, const Files &before, const Files &after) {
    std::string out;
    for (const auto &[name, content] : now) {
        auto was = before.find(name);
        auto will = after.find(name);
        bool whole = (was != before.end() && was->second == content) ||
                     (will != after.end() && will->second == content);
        if (!whole) out += name + " ";
    }
    return out;
}

// The names whose content differs between two sets of files, or that only one has.
std::string Differences(const Files &got, const Files &want) {
    std::string out;
    for (const auto &[name, content] : got) {
        auto it = want.find(name);
        if (it == want.end()) {
            out += "+" + name + " ";
        } else if (it->second != content) {
            out += "~" + name + " ";
        }
    }
    for (const auto &[name, content] : want) {
        if (got.count(name) == 0) out += "-" + name + " ";
    }
    return out;
}

struct Case {
    int step;  // index into kSteps
    int sig;
};

void PrintTo(const Case &c, std::ostream *os) {
    *os << (c.sig == SIGKILL ? "SIGKILL" : "SIGTERM") << " at "
        << kSteps[static_cast<size_t>(c.step)];
}

std::string CaseName(const ::testing::TestParamInfo<Case> &info) {
    std::string step = kSteps[static_cast<size_t>(info.param.step)];
    for (char &ch : step) {
        if (ch == ':') ch = '_';
    }
    return std::to_string(info.param.step + 1) + "_" + step + "_" +
           (info.param.sig == SIGKILL ? "SIGKILL" : "SIGTERM");
}

std::vector<Case> AllCases() {
    std::vector<Case> cases;
    for (int step = 0; step < static_cast<int>(kSteps.size()); ++step) {
        for (int sig : {SIGKILL, SIGTERM}) cases.push_back({step, sig});
    }
    return cases;
}

class InterruptCampaign : public ::testing::TestWithParam<Case> {};

TEST_P(InterruptCampaign, LeavesNothingHalfDoneAndTheRerunCompletes) {
    const Case &c = GetParam();
    const std::string step = kSteps[static_cast<size_t>(c.step)];
    UpgradeSetup u(64 * 1024);
    Prepare(u);
    E2E_APPLIANCE(app, u.config);

    // The reference: the same package on a fresh appliance of the same kind, never
    // interrupted.
    Outcome reference;
    {
        sim::Appliance fresh(u.config);
        sim::RunResult r = RunUpdater(fresh);
        ASSERT_EQ(r.exitStatus, 0) << Fixed(r);
        ASSERT_EQ(Fields(r), kSteps) << "uninterrupted run: " << Joined(Fields(r));
        reference = Collect(fresh);
    }
    Files before = app->PartitionFiles("/dev/keloboot2");

    sim::RunOptions o = UpdaterRun({}, c.sig);
    o.interrupt.atProgressWrite = c.step + 1;
    sim::RunResult r = app->Run(o);
    ASSERT_TRUE(r.interrupted) << Joined(Fields(r)) << Fixed(r);
    std::vector<std::string> fields = Fields(r);
    std::vector<std::string> upTo(kSteps.begin(), kSteps.begin() + c.step);
    if (c.sig == SIGTERM) upTo.push_back(step);
    ASSERT_GE(fields.size(), upTo.size()) << Joined(fields);
    EXPECT_EQ(std::vector<std::string>(fields.begin(), fields.begin() + upTo.size()), upTo)
        << "the signal came at another record: " << Joined(fields);

    std::string outcome;
    EXPECT_EQ(Residue(*app, c.sig != SIGKILL), "");
    Files now = app->PartitionFiles("/dev/keloboot2");
    EXPECT_EQ(HalfWritten(now, before, reference.boot), "");
    if (c.sig == SIGKILL) {
        EXPECT_EQ(r.termSignal, SIGKILL);
        outcome = now == before           ? "killed, boot partition old"
                  : now == reference.boot ? "killed, boot partition new"
                                          : "killed, boot files each old or new";
    } else if (step == "R:0") {
        // The completion record is out: the run has succeeded and finishes its chores.
        EXPECT_EQ(r.exitStatus, 0) << Fixed(r);
        EXPECT_EQ(Differences(now, reference.boot), "");
        outcome = "completed, exit 0";
    } else {
        EXPECT_EQ(r.exitStatus, 4) << Fixed(r);
        ASSERT_FALSE(fields.empty());
        std::string last = fields.back();
        EXPECT_EQ(last.substr(1), ":-4") << Joined(fields);
        // The run leaves at the next step boundary: nothing more is written or recorded
        // first, except where the step runs on into the next record before one.
        static const std::map<std::string, std::string> kOnTo = {{"A:10", "P:0"}, {"P:70", "P:80"}};
        std::vector<std::string> expected = upTo;
        if (auto on = kOnTo.find(step); on != kOnTo.end()) expected.push_back(on->second);
        expected.push_back(last);
        EXPECT_EQ(Joined(fields), Joined(expected)) << "the run went on after the request";
        // A request before the install is met before the install starts: it never reads
        // as a failed install.
        EXPECT_TRUE(r.LogsWith("failed to install images").empty()) << Fixed(r);
        EXPECT_TRUE(UpdateLogHas(*app, "Failed to accomplish the update! (errno = 4)"));
        EXPECT_TRUE(r.Logged("termination requested by signal 15")) << Fixed(r);
        EXPECT_EQ(Differences(now, before), "") << "the boot partition is as before the run";
        EXPECT_FALSE(app->Exists("/volume1/KeloUpgrade.tar") &&
                     !app->Exists("/volume1/checksum.kelo"))
            << "an archive without its list";
        outcome = "failed " + last + ", exit 4, boot partition as before";
    }

    sim::RunResult again = RunUpdater(*app);
    EXPECT_EQ(again.exitStatus, 0) << Joined(Fields(again)) << Fixed(again);
    Outcome after = Collect(*app);
    EXPECT_EQ(Differences(after.boot, reference.boot), "") << "boot partition";
    EXPECT_EQ(Differences(after.recovery, reference.recovery), "") << "recovery copy";
    EXPECT_EQ(Differences(after.handover, reference.handover), "") << "hand-over files";
    EXPECT_EQ(Residue(*app, c.sig != SIGKILL), "");
    bool rerunOk = again.exitStatus == 0 && after.boot == reference.boot &&
                   after.recovery == reference.recovery && after.handover == reference.handover;
    std::cout << "CAMPAIGN\t" << c.step + 1 << " " << step << "\t"
              << (c.sig == SIGKILL ? "SIGKILL" : "SIGTERM") << "\t" << outcome << "\t"
              << (rerunOk ? "yes" : "NO") << std::endl;
}

// SIGINT and SIGHUP are requests like SIGTERM: once the new boot files are written and
// verified (P 60) the run puts the old ones back and leaves with error 4.
TEST(InterruptRequests, EverySignalOfTheKindRollsBack) {
    for (int sig : {SIGINT, SIGHUP}) {
        SCOPED_TRACE(sig);
        UpgradeSetup u(64 * 1024);
        Prepare(u);
        E2E_APPLIANCE(app, u.config);
        sim::RunOptions o = UpdaterRun({}, sig);
        o.interrupt.atProgressWrite = 6;
        sim::RunResult r = app->Run(o);
        ASSERT_TRUE(r.interrupted);
        EXPECT_EQ(r.exitStatus, 4) << Fixed(r);
        EXPECT_EQ(Joined(Fields(r)), "A:10 P:0 P:10 P:30 P:40 P:60 P:-4 ");
        EXPECT_TRUE(r.Logged("termination requested by signal " + std::to_string(sig)));
        EXPECT_EQ(app->PartitionFiles("/dev/keloboot2"), OldBootFiles());
        EXPECT_FALSE(app->Exists("/volume1/kelob@ckup"));
        EXPECT_EQ(Residue(*app), "");
    }
}

// A request while the BIOS flash tool writes the firmware: the tool is left to finish
// (cut off halfway, the unit would not start again), then the run rolls back the boot
// partition and leaves with error 4.
TEST(InterruptRequests, TheFirmwareWriteRunsToItsEnd) {
    UpgradeSetup u(64 * 1024);
    u.flashTool = u.tmp.Write("flash-tool",
                              "#!/bin/sh\n"
                              ": > /tmp/flash.started\n"
                              "sleep 1\n"
                              "echo \"$@\" > /tmp/flash.done\n");
    ::chmod(u.flashTool.c_str(), 0755);
    Prepare(u);
    E2E_APPLIANCE(app, u.config);
    sim::RunOptions o = UpdaterRun({}, SIGTERM);
    o.interrupt.when = [&app]() { return app->Exists("/tmp/flash.started"); };
    sim::RunResult r = app->Run(o);
    ASSERT_TRUE(r.interrupted) << "exit " << r.exitStatus << ", signal " << r.termSignal << ", "
                               << Joined(Fields(r)) << "\n"
                               << Fixed(r) << r.err;
    EXPECT_EQ(ReadOr(*app, "/tmp/flash.done"), "bios.ROM -BIOS -ALL -N\n") << Fixed(r);
    EXPECT_EQ(r.exitStatus, 4) << Fixed(r);
    ASSERT_FALSE(r.progress.empty());
    EXPECT_EQ(Field(r.progress.back()), "P:-4") << Joined(Fields(r));
    EXPECT_EQ(app->PartitionFiles("/dev/keloboot2"), OldBootFiles());
    EXPECT_EQ(Residue(*app), "");
}

INSTANTIATE_TEST_SUITE_P(EveryStep, InterruptCampaign, ::testing::ValuesIn(AllCases()), CaseName);

}  // namespace
