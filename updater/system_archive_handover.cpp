// The hand-over stage: migration backup, then hda1.tgz into the hand-over directory
// (unpacked to KeloUpgrade.tar or moved as KeloUpgrade.tar.gz) with its checksum list,
// then the companions. A failure with the archive removes every hand-over file again, so
// the next boot never finds half an archive.
#include <unistd.h>

#include <cstdio>
#include <string>

#include "internal/log.h"
#include "internal/spawn.h"
#include "internal/sys_paths.h"
#include "kelo/report.h"
#include "updater/boot_patch.h"
#include "updater/execute.h"
#include "updater/handover.h"
#include "updater/settings.h"
#include "updater/space_rules.h"

namespace {

constexpr int kHandoverFailed = 26;

struct Companion {
    const char *source;  // in the package directory
    const char *target;  // in the hand-over directory
};
constexpr Companion kCompanions[] = {
    {"packages", "KeloUpgradePackages"},
    {"indexdb.txz", "KeloUpgradeIndexdb.txz"},
    {"kelohdpack_img.txz", "KeloUpgradeKelohdpackImg.txz"},
};

kelo::Command MoveCommand(const std::string &from, const std::string &to) {
    kelo::Command mv;
    mv.argv = {kelo::SysPathGet(kelo::SysPath::BinMv), "-f", from, to};
    return mv;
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
    } else {
        KELO_ERR("Move hda1.tgz to %s", "KeloUpgrade.tar.gz");
        archive = std::string(s.szHandoverDir) + "/KeloUpgrade.tar.gz";
        kelo::Command mv = MoveCommand(source, archive);
        if (UPDTExecute(mv) != 0) {
            KELO_ERR("UPDTExecute(%s) fail.", mv.Text().c_str());
            return false;
        }
    }
    return updt::WriteArchiveChecksum(archive.c_str()) == 0;
}

void MoveCompanions() {
    const UPDT_SETTINGS &s = UPDTSettings();
    for (const Companion &c : kCompanions) {
        std::string from = std::string(s.szPackageDir) + "/" + c.source;
        if (::access(from.c_str(), F_OK) != 0) continue;
        std::string to = std::string(s.szHandoverDir) + "/" + c.target;
        if (UPDTExecute(MoveCommand(from, to)) != 0) {
            KELO_ERR("mv %s to %s/%s fail.", c.source, s.szHandoverDir, c.target);
        }
    }
}

}  // namespace

int UPDTSystemArchiveHandover(const UPDT_PATCH_INFO *patchInfo) {
    if (int err = updt::MigrationBackup(); err != 0) return err;

    const UPDT_SETTINGS &s = UPDTSettings();
    std::string source = std::string(s.szPackageDir) + "/hda1.tgz";
    if (::access(source.c_str(), F_OK) == 0) {
        UPDT_PATCH_INFO none{};
        if (!HandOverArchive(patchInfo != nullptr ? patchInfo : &none, source)) {
            UPDTCleanUpgradeFiles();
            KELO_ERR("Fail to move/extract hda1 and packages!!");
            return kHandoverFailed;
        }
    }
    UPDTSetProgress('C', 70);
    MoveCompanions();
    return 0;
}
