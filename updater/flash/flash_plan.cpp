/*
 * Defines the flash run's shared state and the small helpers that name its files, devices and
 * commands. The globals start empty and are filled by the caller and the plan builders. The path
 * helpers all build on the package directory from the settings, and the dd builder is what backup,
 * patch and roll-back use to move partition images.
 */
#include "updater/flash/flash_plan.h"

#include <cstring>

#include "internal/base/log.h"
#include "internal/base/sys_paths.h"
#include "kelo/report.h"
#include "updater/common/settings.h"

UPDTPatchInfo *gPatchInfo = nullptr;
int gPatchInfoCount = 0;
const UPDTPartitionDevice *gPartitionDevices = nullptr;
uint32_t gEraseBlockSize = 0;
int64_t gCopyDoneBytes = 0;
int64_t gCopyTotalBytes = 0;

namespace {
constexpr const char *kDumpDirName = "b@ckup";
}

std::string UPDTRecordName(const UPDTFisRecord &record) {
    // strnlen stops at 16 bytes when the name fills the field with no terminator.
    return std::string(record.szName, strnlen(record.szName, sizeof record.szName));
}

int UPDTPatchInfoUsed() {
    int n = 0;
    // An unset table counts 0. Otherwise counting stops at the first null name or at
    // gPatchInfoCount, whichever comes first.
    while (gPatchInfo != nullptr && n < gPatchInfoCount && gPatchInfo[n].szPartName != nullptr) {
        ++n;
    }
    return n;
}

int64_t UPDTEraseBlocks(int64_t length, uint32_t eraseBlockSize) {
    if (eraseBlockSize == 0 || length <= 0) return 0;
    // Rounds up: 0x20001 bytes with 0x20000-byte blocks gives 2. A zero block size or a length of
    // 0 or less gives 0.
    return (length + eraseBlockSize - 1) / eraseBlockSize;
}

std::string UPDTPackagePath(const char *name) {
    // A null name yields the directory followed by a slash.
    return std::string(UPDTSettings().szPackageDir) + "/" + (name != nullptr ? name : "");
}

std::string UPDTDumpDir() {
    return UPDTPackagePath(kDumpDirName);
}

std::string UPDTDumpPath(const char *partitionName) {
    // Partition names come from the flash itself; one with a slash would place the dump
    // outside the dump directory.
    if (partitionName == nullptr || std::strchr(partitionName, '/') != nullptr) return {};
    return UPDTDumpDir() + "/mtd_" + partitionName;
}

std::string UPDTMtdDevice(int index) {
    return std::string(kelo::SysPathGet(kelo::SysPath::DevMtdPrefix)) + std::to_string(index);
}

kelo::Command UPDTDdCommand(const std::string &from, const std::string &to, int64_t blocks) {
    kelo::Command dd;
    dd.argv = {kelo::SysPathGet(kelo::SysPath::BinDd), "if=" + from, "of=" + to, "bs=16384"};
    // Without count, dd copies until the input ends; with it, at most blocks times 16384 bytes.
    if (blocks > 0) dd.argv.push_back("count=" + std::to_string(blocks));
    dd.mustFinish = true;  // a flash partition written halfway is neither old nor new
    return dd;
}

void UPDTFlashStepDone(int value, const char *who, const char *name) {
    UPDTSetProgress('P', value);
    kelo::LogPrintf(LOG_ERR, "%s: Finish updating [%s]", who, name);
}
