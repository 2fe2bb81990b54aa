// The hand-over stage: migration backup, then hda1.tgz into the hand-over directory
// (unpacked to KeloUpgrade.tar or moved as KeloUpgrade.tar.gz) with its checksum list,
// then the companions. A failure with the archive removes every hand-over file again, so
// the next boot never finds half an archive.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "internal/log.h"
#include "internal/spawn.h"
#include "internal/sys_paths.h"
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
    std::string archive;
    if (s.decompress || UPDTCheckDecompressSpace(s.szHandoverDir, patchInfo) == 1) {
        KELO_ERR("Decompress hda1.tgz to KeloUpgrade.tar");
        archive = std::string(s.szHandoverDir) + "/KeloUpgrade.tar";
        if (!updt::UnpackArchive(source.c_str(), archive.c_str(), patchInfo->extractSize)) {
            return false;
        }
        return updt::WriteArchiveChecksum(archive.c_str()) == 0;
    }
    KELO_ERR("Move hda1.tgz to %s", kPackedArchive.target);
    archive = std::string(s.szHandoverDir) + "/" + kPackedArchive.target;
    // On one file system the move is a link now and the package's name goes only once
    // the list is written: a run killed or failing in between leaves the package whole.
    bool linked = LinkInto(source, archive);
    if (!linked) {
        kelo::Command mv = MoveCommand(source, archive);
        if (UPDTExecute(mv) != 0) {
            KELO_ERR("UPDTExecute(%s) fail.", mv.Text().c_str());
            return false;
        }
    }
    if (updt::WriteArchiveChecksum(archive.c_str()) != 0) return false;
    if (linked && ::unlink(source.c_str()) != 0) KELO_ERR("unlink %s fail [%m]", source.c_str());
    return true;
}

void MoveCompanions() {
    const UPDT_SETTINGS &s = UPDTSettings();
    for (const Moved &c : kCompanions) {
        std::string from = std::string(s.szPackageDir) + "/" + c.source;
        if (::access(from.c_str(), F_OK) != 0) continue;
        std::string to = std::string(s.szHandoverDir) + "/" + c.target;
        if (UPDTExecute(MoveCommand(from, to)) != 0) {
            KELO_ERR("mv %s to %s/%s fail.", c.source, s.szHandoverDir, c.target);
        }
    }
}

void MoveBack(const Moved &m) {
    const UPDT_SETTINGS &s = UPDTSettings();
    std::string from = std::string(s.szHandoverDir) + "/" + m.target;
    std::string to = std::string(s.szPackageDir) + "/" + m.source;
    struct stat st;
    if (::lstat(from.c_str(), &st) != 0 || ::lstat(to.c_str(), &st) == 0 || errno != ENOENT) return;
    KELO_ERR("move %s back to %s", from.c_str(), to.c_str());
    if (UPDTExecute(MoveCommand(from, to)) != 0) KELO_ERR("mv %s back fail.", m.target);
}

}  // namespace

void UPDTTakeBackHandover() {
    const UPDT_SETTINGS &s = UPDTSettings();
    if (s.szPackageDir[0] != '\0') {
        MoveBack(kPackedArchive);
        for (const Moved &c : kCompanions) MoveBack(c);
    }
    UPDTCleanUpgradeFiles();
    std::string list = std::string(s.szHandoverDir) + "/" + KELO_CHECKSUM_LIST_NAME;
    if (::unlink(list.c_str()) != 0 && errno != ENOENT)
        KELO_ERR("unlink %s fail [%m]", list.c_str());
}

int UPDTSystemArchiveHandover(const UPDT_PATCH_INFO *patchInfo) {
    if (int err = updt::MigrationBackup(); err != 0) return err;

    const UPDT_SETTINGS &s = UPDTSettings();
    std::string source = std::string(s.szPackageDir) + "/hda1.tgz";
    if (::access(source.c_str(), F_OK) == 0) {
        UPDT_PATCH_INFO none{};
        if (!HandOverArchive(patchInfo != nullptr ? patchInfo : &none, source)) {
            UPDTFinishWayOut();  // what is given back is given back whole
            UPDTTakeBackHandover();
            KELO_ERR("Fail to move/extract hda1 and packages!!");
            return kHandoverFailed;
        }
    }
    UPDTSetProgress('C', 70);
    MoveCompanions();
    return 0;
}
