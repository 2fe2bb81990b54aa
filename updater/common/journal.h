// The upgrade's own record of how far it got, read by every decision a later run (or this
// run's way out) takes about what an earlier step left: whether the backup of the old
// boot files is the old set, whether the factory files in it are, whether they may go.
// Which files happen to exist says nothing once a copy or a removal can be cut halfway.
//
// One small key=value file at a fixed place on the first data volume, whatever volume
// the hand-over goes to, replaced whole (staged, flushed, renamed, directory flushed) at
// each change; removing it is what ends an upgrade for good.
#pragma once

#include <string>

namespace updt {

// The run's error when a restore of the old boot set did not read back: the boot
// partition holds neither set whole, the backup and the journal stay for the next run.
inline constexpr int kRestoreNotReadBack = 22;

enum class UpgradePhase {
    BackupMade,     // the backup and its manifest are whole; the boot partition is untouched
    BootSwap,       // boot files are being put on the partition: it may hold any mix
    BootInstalled,  // the new boot set is on the partition and verified
    Factory,        // the factory files are in the backup; the loader may be replaced
    Handover,       // the hand-over list may be on the volume
    RollingBack,    // the old set is being put back
};

struct UpgradeJournal {
    UpgradePhase phase = UpgradePhase::BackupMade;
    std::string backupDir;     // the backup of the old boot set, an absolute path
    bool factoryCopy = false;  // the backup holds the factory files from before the run
};

// The journal's text and its reading back: false (with *why) for anything that is not
// a journal this tool wrote.
[[nodiscard]] std::string JournalText(const UpgradeJournal &j);
[[nodiscard]] bool ParseJournal(const std::string &text, UpgradeJournal *out, std::string *why);

// Reads the journal at its place: true when there is one that parses and is a regular
// file of root's own that nobody else may write (a journal planted on a shared volume is
// none); false otherwise, with *why empty when there simply is none.
[[nodiscard]] bool ReadJournal(UpgradeJournal *out, std::string *why);

// The run's hold of the journal. A run holds it once it made or kept the backup; only a
// run that holds it writes or removes it, so a run that left the boot set alone (a group
// update, a package without boot files) never disturbs what an interrupted run recorded.
void HoldJournal(const UpgradeJournal &j);
[[nodiscard]] bool JournalHeld();
[[nodiscard]] const UpgradeJournal &HeldJournal();

// Records a new phase (and the rest of the held journal) durably: 0, or errno (logged).
// Without a hold, nothing is written and 0 returned.
[[nodiscard]] int AdvanceJournal(UpgradePhase phase);
// The same after a change of the held journal's other fields.
[[nodiscard]] int UpdateJournal(const UpgradeJournal &j);

// Ends the hold and removes the journal durably: from then on the backup is no one's
// and the next run makes its own. 0 or errno (logged). Without a hold, 0.
[[nodiscard]] int ReleaseJournal();

// The hand-over list in the hand-over directory, removed and its removal flushed: it
// vouches for a new system, and must not outlive a boot partition that goes back to (or
// is about to be written over) the old one. 0 or errno (logged).
[[nodiscard]] int RetireHandoverList();

}  // namespace updt
