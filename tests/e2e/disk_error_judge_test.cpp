// The judgement of a run on a failing disk, on made-up units: each row plants one thing a
// sound outcome must not have and is found not sound; the two sound outcomes pass.
#include <gtest/gtest.h>

#include "sim/rehearsal/rehearse_disk_error.h"

namespace {

// The boot partition's device, used both as the key of the made-up partitions and as the partition
// JudgeFaultRun is told to compare.
constexpr const char *kBoot = "/dev/keloboot2";

// recovery: the recovery copy's kernel on the system partition ("": none).
sim::UnitLook Unit(const std::string &kernel, bool handover, const std::string &recovery = "") {
    sim::UnitLook u;
    u.partitions[kBoot] = {{"zImage", kernel}};
    u.partitions["/dev/md0"] = {{"etc/VERSION", "system"}};
    if (!recovery.empty()) u.partitions["/dev/md0"][".kelo/patch/zImage"] = recovery;
    // The hand-over archive is recorded only for a unit that should boot into it next, as the
    // sound run leaves it.
    if (handover) u.handover["/volume1/KeloUpgrade.tar"] = "system";
    return u;
}

// One made-up run: its exit status, last progress record, what the unit holds afterwards (kernel,
// hand-over, recovery copy, mount table), the install flag's writes in order, and the expected
// verdict.
struct Row {
    const char *name;
    int exit;
    const char *lastRecord;
    const char *kernelAfter;
    bool handoverAfter;
    std::vector<std::string> flagWrites;
    const char *mounts;
    bool sound;
    const char *recoveryAfter = "new";
    bool faultMade = true;  // the disk failed a call
};

TEST(DiskErrorJudgement, OnlyTheTwoSoundOutcomesPass) {
    // before is the unit ahead of the run (old kernel and recovery copy, no hand-over); uncut is
    // what the sound run leaves (all new, hand-over present).
    const sim::UnitLook before = Unit("old", false, "old");
    const sim::UnitLook uncut = Unit("new", true, "new");
    const Row rows[] = {
        {"completed as a sound disk", 0, "R:0:", "new", true, {"1", "0"}, "", true},
        {"failed with the old boot set", 21, "P:-21:", "old", false, {"1", "0"}, "", true},
        {"failed, new boot files left", 21, "P:-21:", "new", false, {"1", "0"}, "", false},
        {"failed, hand-over left", 26, "C:-26:", "old", true, {"1", "0"}, "", false},
        {"failed without a failure record", 21, "P:60:", "old", false, {}, "", false},
        {"failed, install flag left raised", 21, "P:-21:", "old", false, {"1"}, "", false},
        {"failed, boot partition left mounted",
         21,
         "P:-21:",
         "old",
         false,
         {"1", "0"},
         "/dev/loop3 /tmp/.kelo-run.x/bootmnt ext2 rw 0 0\n",
         false},
        {"exit 0 with the old boot files", 0, "R:0:", "old", true, {}, "", false},
        {"exit 0 without the hand-over", 0, "R:0:", "new", false, {}, "", false},
        {"as a sound disk, which it was: the call never came",
         0,
         "R:0:",
         "new",
         true,
         {"1", "0"},
         "",
         false,
         "new",
         false},
        {"exit 0, the recovery copy kept as before", 0, "R:0:", "new", true, {}, "", true, "old"},
        {"exit 0, the recovery copy gone", 0, "R:0:", "new", true, {}, "", false, ""},
        {"exit 0, the recovery copy neither old nor new",
         0,
         "R:0:",
         "new",
         true,
         {},
         "",
         false,
         "half"},
    };
    for (const Row &row : rows) {
        sim::RunResult r;
        r.exitStatus = row.exit;
        // The progress records are padded with spaces; the second one is the run's last record,
        // the one the verdict reads.
        r.progress = {"A:10:      ", std::string(row.lastRecord) + "      "};
        r.installFlagWrites = row.flagWrites;
        // Without a fault the row matches the completed one exactly, yet the second-to-last row
        // expects it not sound: a rehearsal whose call never came proves nothing.
        if (row.faultMade) r.cut.fault = "fsync 1 (x) failed with EIO";
        // An empty recoveryAfter yields a unit with no recovery copy at all, as in the "gone" row.
        sim::UnitLook now = Unit(row.kernelAfter, row.handoverAfter, row.recoveryAfter);
        now.mounts = row.mounts;
        sim::FaultRow judged = sim::JudgeFaultRun(r, before, uncut, now, kBoot);
        EXPECT_EQ(judged.sound, row.sound) << row.name << ": " << judged.verdict;
    }
}

}  // namespace
