// The hand-over stage: migration backup, then hda1.tgz into the hand-over directory
// (unpacked to KeloUpgrade.tar or moved as KeloUpgrade.tar.gz) with its checksum list,
// then the companions. A failure with the archive removes every hand-over file again, so
// the next boot never finds half an archive.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <string>

#include "internal/base/log.h"
#include "internal/base/sys_paths.h"
#include "internal/proc/spawn.h"
#include "kelo/checksum.h"
#include "kelo/report.h"
#include "updater/boot_patch.h"
#include "updater/execute.h"
#include "updater/handover.h"
#include "updater/interrupted.h"
#include "updater/settings.h"
#include "updater/space_rules.h"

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

kelo::Command MoveCommand(const std::string &from, const std::string &to) {
    kelo::Command mv;
    mv.argv = {kelo::SysPathGet(kelo::SysPath::BinMv), "-f", from, to};
    return mv;
}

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

// Gives the package's archive a second name in the hand-over directory (replacing what
// is there). False when the two are on different file systems or linking fails.
bool LinkInto(const std::string &source, const std::string &archive) {
    if (::unlink(archive.c_str()) != 0 && errno != ENOENT) return false;
    return ::link(source.c_str(), archive.c_str()) == 0;
}

// Puts the archive into the hand-over directory and writes its checksum list. False when
// either failed.
bool HandOverArchive(const UPDT_PATCH_INFO *patchInfo, const std::string &source) {
    const UPDT_SETTINGS &s = UPDTSettings();
    Ledger &ledger = TheLedger();
    std::string archive;
    if (s.decompress || UPDTCheckDecompressSpace(s.szHandoverDir, patchInfo) == 1) {
        KELO_ERR("Decompress hda1.tgz to KeloUpgrade.tar");
        archive = std::string(s.szHandoverDir) + "/KeloUpgrade.tar";
        ledger.archive = Took::Created;
        ledger.archiveName = "KeloUpgrade.tar";
        if (!updt::UnpackArchive(source.c_str(), archive.c_str(), patchInfo->extractSize)) {
            return false;
        }
        ledger.listWritten = true;
        return updt::WriteArchiveChecksum(archive.c_str()) == 0;
    }
    KELO_ERR("Move hda1.tgz to %s", kPackedArchive.target);
    archive = std::string(s.szHandoverDir) + "/" + kPackedArchive.target;
    ledger.archiveName = kPackedArchive.target;
    // On one file system the move is a link now and the package's name goes only once
    // the list is written: a run killed or failing in between leaves the package whole.
    bool linked = LinkInto(source, archive);
    if (linked) {
        ledger.archive = Took::Created;
    } else {
        kelo::Command mv = MoveCommand(source, archive);
        int moved = UPDTExecute(mv);
        // A copy that failed half way is this run's to remove while the package still
        // has its archive; without it, the copy is all there is.
        ledger.archive = ::access(source.c_str(), F_OK) == 0 ? Took::Created : Took::Moved;
        if (moved != 0) {
            KELO_ERR("UPDTExecute(%s) fail.", mv.Text().c_str());
            return false;
        }
    }
    ledger.listWritten = true;
    if (updt::WriteArchiveChecksum(archive.c_str()) != 0) return false;
    if (linked) {
        if (::unlink(source.c_str()) != 0)
            KELO_ERR("unlink %s fail [%m]", source.c_str());
        else
            ledger.archive = Took::Moved;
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
        int moved = UPDTExecute(MoveCommand(from, to));
        if (::access(from.c_str(), F_OK) != 0) TheLedger().companions[i] = Took::Moved;
        if (moved != 0) KELO_ERR("mv %s to %s/%s fail.", c.source, s.szHandoverDir, c.target);
    }
}

std::string HandoverPath(const char *name) {
    return std::string(UPDTSettings().szHandoverDir) + "/" + name;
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
        if (UPDTExecute(MoveCommand(from, to)) == 0) {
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
    if (ledger.archive != Took::Nothing) {
        Moved archive = {kPackedArchive.source, ledger.archiveName.c_str()};
        GiveBack(ledger.archive, archive);
    }
    for (size_t i = 0; i < std::size(kCompanions); ++i)
        GiveBack(ledger.companions[i], kCompanions[i]);
    if (cleanUp) UPDTCleanUpgradeFiles();
    // The list would vouch for an archive that is gone, or for one kept only because it
    // could not go back: either way the next boot must find no hand-over.
    if (ledger.listWritten || cleanUp) {
        std::string list = HandoverPath(KELO_CHECKSUM_LIST_NAME);
        if (::unlink(list.c_str()) != 0 && errno != ENOENT)
            KELO_ERR("unlink %s fail [%m]", list.c_str());
        ledger.listWritten = false;
    }
}

int UPDTSystemArchiveHandover(const UPDT_PATCH_INFO *patchInfo) {
    TheLedger() = Ledger{};
    if (int err = updt::MigrationBackup(); err != 0) return err;

    const UPDT_SETTINGS &s = UPDTSettings();
    std::string source = std::string(s.szPackageDir) + "/hda1.tgz";
    if (::access(source.c_str(), F_OK) == 0) {
        UPDT_PATCH_INFO none{};
        if (!HandOverArchive(patchInfo != nullptr ? patchInfo : &none, source)) {
            UPDTFinishWayOut();  // what is given back is given back whole
            UPDTTakeBackHandover(true);
            KELO_ERR("Fail to move/extract hda1 and packages!!");
            return kHandoverFailed;
        }
    }
    UPDTSetProgress('C', 70);
    MoveCompanions();
    return 0;
}
