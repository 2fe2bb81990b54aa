// kelo-sim's disk-error rehearsal: the same run on two appliances built from one
// description, one whose disk never fails (what "as an uncut run" means, and the tool's
// calls, numbered as a disk error counts them) and one where the tool's Nth call of a
// system call fails; then whether what the failing disk left is sound.
//
// Sound is one of two outcomes: exit 0 with every partition and hand-over file as the
// run with a sound disk leaves them; or a non-zero exit status, a failure record, the
// boot partition's files as before the run (with their list, when they had one), no
// hand-over for the next boot that was not there before, nothing of the run mounted and
// the install flag lowered as often as it was raised.
#pragma once

#include <atomic>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "sim/appliance/appliance.h"
#include "sim/rehearsal/cut_report.h"
#include "sim/rehearsal/description.h"

namespace sim {

// What the unit holds, as far as the judgement needs it.
struct UnitLook {
    std::map<std::string, FileMap> partitions;  // every ext2 partition, by device
    FileMap handover;  // the hand-over files on every data volume ("/volume1/KeloUpgrade.tar")
    std::string mounts;
};

[[nodiscard]] UnitLook LookAtUnit(Appliance &app);

// One faulty run, judged.
struct FaultRow {
    std::string fault;   // "fsync:3:EIO"
    std::string moment;  // the call that failed, or why none did
    int exitStatus = -1;
    std::string lastRecord;  // "P:-21"
    std::string boot;        // "old", "new", "mixed: ..."
    std::string bootList;    // "verifies", "none", "does not verify: ..."
    std::string handover;    // "none", "new", "old", "other: ..."
    std::string residue;     // "-", or what was left mounted or raised
    bool sound = false;
    std::string verdict;  // "failed soundly", "completed", or what is wrong
};

// before: the faulty unit before its run; uncut: the other unit after its sound run.
[[nodiscard]] FaultRow JudgeFaultRun(const RunResult &r, const UnitLook &before,
                                     const UnitLook &uncut, const UnitLook &now,
                                     const std::string &bootDevice);

// The hand-over files with what differs between two sound runs left out (the list's
// sample of the archive is taken at a random place).
[[nodiscard]] FileMap ComparableHandover(FileMap handover);

// The exit status as a shell gives it: 128 + the signal that killed the run.
[[nodiscard]] int RunStatus(const RunResult &r);

// "exit N (what it means)", or "killed by signal N".
[[nodiscard]] std::string RunOutcome(const RunResult &r);

// The run a description asks for.
[[nodiscard]] RunOptions RunOfDescription(const Description &d,
                                          const std::atomic<bool> *cancel = nullptr);

// Prints the rehearsal of one disk error to out; returns 0 when its outcome is sound, 1
// when not. Throws as Appliance does.
[[nodiscard]] int RehearseDiskError(const Description &d, const DiskError &fault, std::FILE *out,
                                    const std::atomic<bool> *cancel = nullptr);

}  // namespace sim
