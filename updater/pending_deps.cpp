// TEMPORARY, NOT FOR MAIN: local versions of two boot file operations so the hand-over
// can be built and tried before the boot file module lands. Replaced by that module.
#include "updater/pending_deps.h"

#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "internal/log.h"
#include "internal/spawn.h"
#include "internal/sys_paths.h"
#include "internal/text_copy.h"
#include "updater/settings.h"

int KELOSystemPatchFileGet(const char *szDir, char (*rgszPathInfo)[64], int cbCapacity,
                           int *pnCount) {
    if (szDir == nullptr || rgszPathInfo == nullptr || pnCount == nullptr || cbCapacity == 0) {
        KELO_ERR("parameter cannot be NULL");
        return -1;
    }
    DIR *d = ::opendir(szDir);
    if (d == nullptr) {
        KELO_ERR("failed to open %s directory", szDir);
        return -5;
    }
    *pnCount = 0;
    static const char *kExcluded[] = {"hda1.tgz", "indexdb.txz", "kelohdpack_img.txz",
                                      "checksum.kelo", "RedBoot.msys"};
    while (dirent *e = ::readdir(d)) {
        if (e->d_type != DT_REG) continue;
        bool skip = false;
        for (const char *x : kExcluded) skip = skip || std::strcmp(x, e->d_name) == 0;
        if (skip) continue;
        if (cbCapacity <= *pnCount * 64) {
            KELO_ERR("not enough space for rgszPathInfo[][]");
            ::closedir(d);
            return -7;
        }
        kelo::CopyCut(rgszPathInfo[*pnCount], 64, e->d_name);
        rgszPathInfo[*pnCount][63] = '\0';
        ++*pnCount;
    }
    ::closedir(d);
    return 0;
}

void UPDTCleanUpgradeFiles() {
    const char *dir = UPDTSettings().szHandoverDir;
    for (const char *name : {"KeloUpgrade.tar", "KeloUpgrade.tar.gz", "KeloUpgradePackages",
                             "KeloUpgradeIndexdb.txz", "KeloUpgradeKelohdpackImg.txz"}) {
        std::string path = std::string(dir) + "/" + name;
        if (::access(path.c_str(), F_OK) != 0) continue;
        if (std::strcmp(name, "KeloUpgradePackages") == 0) {
            kelo::Command rm;
            rm.argv = {kelo::SysPathGet(kelo::SysPath::BinRm), "-rf", path};
            if (!kelo::RunCommand(rm).Succeeded()) KELO_ERR("remove %s fail [%m]", path.c_str());
        } else if (::unlink(path.c_str()) != 0) {
            KELO_ERR("unlink %s fail [%m]", path.c_str());
        }
    }
}

#include "kelo/file.h"
#include "updater/modes.h"

BootStageEnd UPDTBootDeviceStage(updt::UpgradeRun &run) {
    run.error = UPDTNotInThisBuild("the boot device stage");
    return BootStageEnd::FailureTail;
}
int UPDTBootRestoreKeloBoot() {
    return -1;
}
int CccIsEnabled() {
    return KLIBCFileCheckKeyValue("/usr/kelo/etc/ccc/cccinfo.conf", "runccc", "yes") == 1;
}
int CccUpgradePrepare() {
    return -1;
}
void UPDTPgsqlDump() {}
void UPDTResetServiceReason() {
    char build[16] = {};
    if (KLIBCFileGetKeyValue("/etc.defaults/VERSION", "buildnumber", build, sizeof build, 0) < 0) {
        KELO_ERR("Failed to get build number");
    }
    if (std::strcmp(build, "7135") != 0) {
        KELO_ERR("No need to reset reason for v.%s ", build);
        return;
    }
    (void)UPDTNotInThisBuild("resetting the service reasons");
}
