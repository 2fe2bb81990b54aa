// The hand-over stage: migration backup, then an earlier run's list removed for good,
// hda1.tgz into the hand-over directory (unpacked to KeloUpgrade.tar or moved as
// KeloUpgrade.tar.gz), the companions, one flush of the hand-over volume, and only then
// the archive's checksum list. A failure with the archive removes every hand-over file
// again, so the next boot never finds half an archive, nor a list that vouches for what a
// power cut could still take away.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <string>

#include "internal/base/log.h"
#include "internal/base/owners.h"
#include "internal/base/sys_paths.h"
#include "internal/files/durable_replace.h"
#include "internal/proc/spawn.h"
#include "kelo/checksum.h"
#include "kelo/report.h"
#include "updater/admission/space_rules.h"
#include "updater/boot_device/boot_patch.h"
#include "updater/common/execute.h"
#include "updater/handover/handover.h"
#include "updater/handover/move_whole.h"
#include "updater/common/interrupted.h"
#include "updater/common/journal.h"
#include "updater/common/settings.h"

namespace {

constexpr int kHandoverFailed = 26;

struct Moved {
    const char *source;  // in the package directory
    const char *target;  // in the hand-over directory
};
constexpr Moved kPackedArchive = {"hda1.tgz", "KeloUpgrade.tar.gz"};
constexpr Moved kCompanions[] = {
    {"packages", "KeloUpgradePackages"},
    {"indexdb.txz", "KeloUpgradeIndexdb.txz"},
    {"kelohdpack_img.txz", "KeloUpgradeKelohdpackImg.txz"},
};

// What this run did in the hand-over directory, so that a failed run gives back exactly
// that: a name it moved out of the package goes back there, a name it made there (the
// unpacked archive, a link whose package name still stands, the list) is removed, and
// what an earlier run handed over is no business of this run's take-back.
enum class Took { Nothing, Created, Moved, Held };
struct Ledger {
    Took archive = Took::Nothing;  // KeloUpgrade.tar or KeloUpgrade.tar.gz
    std::string archiveName;
    Moved archiveMove{};
    Took companions[std::size(kCompanions)] = {};
    bool listWritten = false;
};
Ledger &TheLedger() {
    static Ledger ledger;
    return ledger;
}

std::string HandoverPath(const char *name) {
    return std::string(UPDTSettings().szHandoverDir) + "/" + name;
}

// A list an earlier run left (its unit never booted it) vouches for that run's archive.
// It goes, and its removal is on the volume, before this run truncates or replaces any
// hand-over name: a cut while the new archive is written must not leave the old list
// beside half of it. False when it cannot be removed: then nothing may be touched.
bool RetireEarlierList() {
    return updt::RetireHandoverList() == 0;
}

// Whether the package brings a companion, which this run will put in the hand-over.
bool HasCompanions() {
    for (const Moved &c : kCompanions) {
        std::string from = std::string(UPDTSettings().szPackageDir) + "/" + c.source;
        if (::access(from.c_str(), F_OK) == 0) return true;
    }
    return false;
}

// Gives the package's archive a second name in the hand-over directory (replacing what
// is there). False when the two are on different file systems or linking fails.
bool LinkInto(const std::string &source, const std::string &archive) {
    if (::unlink(archive.c_str()) != 0 && errno != ENOENT) return false;
    return ::link(source.c_str(), archive.c_str()) == 0;
}

// Puts the archive into the hand-over directory: unpacked, or moved. *linked is set when
// the move is a second name for the package's archive, whose package name goes only once
// the list is written. False on failure.
bool PlaceArchive(const UPDT_PATCH_INFO *patchInfo, const std::string &source, std::string *archive,
                  bool *linked) {
    const UPDT_SETTINGS &s = UPDTSettings();
    Ledger &ledger = TheLedger();
    *linked = false;
    if (s.decompress || UPDTCheckDecompressSpace(s.szHandoverDir, patchInfo) == 1) {
        KELO_ERR("Decompress hda1.tgz to KeloUpgrade.tar");
        *archive = std::string(s.szHandoverDir) + "/KeloUpgrade.tar";
        ledger.archive = Took::Created;
        ledger.archiveName = "KeloUpgrade.tar";
        return updt::UnpackArchive(source.c_str(), archive->c_str(), patchInfo->extractSize);
    }
    KELO_ERR("Move hda1.tgz to %s", kPackedArchive.target);
    *archive = std::string(s.szHandoverDir) + "/" + kPackedArchive.target;
    ledger.archiveName = kPackedArchive.target;
    // On one file system the move is a link now and the package's name goes only once
    // the list is written: a run killed or failing in between leaves the package whole.
    *linked = LinkInto(source, *archive);
    if (*linked) {
        ledger.archive = Took::Created;
        return true;
    }
    const bool moved = updt::MoveWhole(source, *archive) == updt::MoveResult::Moved;
    // What a move that failed left at the name is this run's to remove: the package
    // still has its archive.
    ledger.archive = moved ? Took::Moved : Took::Created;
    if (!moved) {
        KELO_ERR("UPDTExecute(%s -f %s %s) fail.", kelo::SysPathGet(kelo::SysPath::BinMv),
                 source.c_str(), archive->c_str());
        return false;
    }
    return true;
}

// Writes the archive's list, then lets the package's name of a linked archive go.
bool ListArchive(const std::string &source, const std::string &archive, bool linked) {
    Ledger &ledger = TheLedger();
    (void)updt::AdvanceJournal(updt::UpgradePhase::Handover);
    ledger.listWritten = true;
    if (updt::WriteArchiveChecksum(archive.c_str()) != 0) return false;
    if (linked) {
        if (::unlink(source.c_str()) != 0) {
            KELO_ERR("unlink %s fail [%m]", source.c_str());
        } else {
            ledger.archive = Took::Moved;
            (void)kelo::SyncDir(source);
        }
    }
    return true;
}

void MoveCompanions() {
    const UPDT_SETTINGS &s = UPDTSettings();
    for (size_t i = 0; i < std::size(kCompanions); ++i) {
        const Moved &c = kCompanions[i];
        std::string from = std::string(s.szPackageDir) + "/" + c.source;
        if (::access(from.c_str(), F_OK) != 0) continue;
        std::string to = std::string(s.szHandoverDir) + "/" + c.target;
        if (updt::MoveWhole(from, to) == updt::MoveResult::Moved)
            TheLedger().companions[i] = Took::Moved;
        else
            KELO_ERR("mv %s to %s/%s fail.", c.source, s.szHandoverDir, c.target);
    }
}

// Puts what was handed over on the volume before the list vouches for it: the archive's
// tail (xz's output was written back while it was written), the companions' data when
// mv had to copy them, and the new names in the hand-over directory.
bool FlushHandover() {
    const char *dir = UPDTSettings().szHandoverDir;
    kelo::UniqueFd fd(::open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd.valid() || ::syncfs(fd.get()) != 0) {
        KELO_ERR("failed to flush %s [%m]", dir);
        return false;
    }
    return true;
}

// Gives one name back to the package (Moved) or removes what this run made (Created).
// A name that cannot go back stays where it is, held from every removal: it may be the
// only copy left.
void GiveBack(Took &took, const Moved &m) {
    const UPDT_SETTINGS &s = UPDTSettings();
    std::string from = HandoverPath(m.target);
    if (took == Took::Created) {
        struct stat st;
        if (::lstat(from.c_str(), &st) == 0 && ::unlink(from.c_str()) != 0) {
            KELO_ERR("unlink %s fail [%m]", from.c_str());
            return;
        }
        took = Took::Nothing;
        return;
    }
    if (took != Took::Moved) return;
    std::string to = std::string(s.szPackageDir) + "/" + m.source;
    struct stat st;
    if (s.szPackageDir[0] != '\0' && ::lstat(to.c_str(), &st) != 0 && errno == ENOENT) {
        KELO_ERR("move %s back to %s", from.c_str(), to.c_str());
        if (updt::MoveWhole(from, to) == updt::MoveResult::Moved) {
            took = Took::Nothing;
            return;
        }
    }
    took = Took::Held;
    KELO_ERR("%s could not be moved back to the package and is kept", from.c_str());
}

}  // namespace

bool updt::HandoverHeld(const char *name) {
    const Ledger &ledger = TheLedger();
    if (ledger.archive == Took::Held && ledger.archiveName == name) return true;
    for (size_t i = 0; i < std::size(kCompanions); ++i) {
        if (ledger.companions[i] == Took::Held && std::strcmp(kCompanions[i].target, name) == 0)
            return true;
    }
    return false;
}

void UPDTTakeBackHandover(bool cleanUp) {
    Ledger &ledger = TheLedger();
    // The list would vouch for an archive that is about to go, or for one kept only
    // because it could not go back: either way the next boot must find no hand-over. It
    // goes first, for good, so that a cut during the take-back never leaves it beside an
    // archive that is gone or half moved.
    if (ledger.listWritten || cleanUp) {
        std::string list = HandoverPath(KELO_CHECKSUM_LIST_NAME);
        if (int err = kelo::RemoveFileDurably(list.c_str()); err != 0)
            KELO_ERR("unlink %s fail [%s]", list.c_str(), std::strerror(err));
        ledger.listWritten = false;
    }
    if (ledger.archive != Took::Nothing) {
        Moved archive = {kPackedArchive.source, ledger.archiveName.c_str()};
        GiveBack(ledger.archive, archive);
    }
    for (size_t i = 0; i < std::size(kCompanions); ++i)
        GiveBack(ledger.companions[i], kCompanions[i]);
    if (cleanUp) UPDTCleanUpgradeFiles();
}

int UPDTSystemArchiveHandover(const UPDT_PATCH_INFO *patchInfo) {
    TheLedger() = Ledger{};
    if (int err = updt::MigrationBackup(); err != 0) return err;

    const UPDT_SETTINGS &s = UPDTSettings();
    std::string source = std::string(s.szPackageDir) + "/hda1.tgz";
    const bool hasArchive = ::access(source.c_str(), F_OK) == 0;
    UPDT_PATCH_INFO none{};
    std::string archive;
    bool linked = false;
    bool ok = !(hasArchive || HasCompanions()) || RetireEarlierList();
    ok = ok && (!hasArchive ||
                PlaceArchive(patchInfo != nullptr ? patchInfo : &none, source, &archive, &linked));
    // The companions go before the list, so that one flush puts everything the list
    // stands for on the volume before the list is written.
    if (ok) MoveCompanions();
    if (ok && hasArchive) ok = FlushHandover() && ListArchive(source, archive, linked);
    if (!ok) {
        UPDTFinishWayOut();  // what is given back is given back whole
        UPDTTakeBackHandover(true);
        KELO_ERR("Fail to move/extract hda1 and packages!!");
        return kHandoverFailed;
    }
    if (!hasArchive) (void)FlushHandover();
    UPDTSetProgress('C', 70);
    return 0;
}
