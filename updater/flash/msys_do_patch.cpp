#include <unistd.h>

#include <cstring>
#include <string>

#include "internal/base/log.h"
#include "internal/dev/mtd_device.h"
#include "updater/common/execute.h"
#include "updater/flash/flash.h"
#include "updater/flash/flash_plan.h"
#include "updater/common/settings.h"

namespace {

// What partition k is written from: the package's file, or else the partition's dump.
std::string SourceOf(const UPDTFisRecord *records, int k) {
    const UPDTPatchInfo &p = gPatchInfo[k];
    std::string source = UPDTPackagePath(p.szFileName);
    if (p.szFileName == nullptr || ::access(source.c_str(), F_OK) != 0) {
        source = UPDTDumpPath(UPDTRecordName(records[k]).c_str());
    }
    return source;
}

// Erasing comes first in a re-partition, and every partition is written anew after it:
// a source missing then would leave a wiped partition the roll-back cannot restore.
bool EverySourceExists(const UPDTFisRecord *records, int used) {
    for (int k = 0; k < used; ++k) {
        std::string source = SourceOf(records, k);
        if (source.empty() || ::access(source.c_str(), F_OK) != 0) {
            KELO_LOG_OP(LOG_ERR, "failed to update. [%s] does not exist", source.c_str());
            return false;
        }
    }
    return true;
}

int Repartition(const UPDTFisRecord *records, int used) {
    KELO_LOG_OP(LOG_ERR, "NEED RE-PARTITION!!");
    if (UPDTSettings().groupUpdate) {
        for (int k = 0; k < used; ++k) {
            if (::access(UPDTPackagePath(gPatchInfo[k].szFileName).c_str(), F_OK) != 0) {
                KELO_LOG_OP(LOG_ERR, "failed to update. [%s] does not exist",
                            gPatchInfo[k].szFileName != nullptr ? gPatchInfo[k].szFileName : "");
                return -1;
            }
        }
    }
    if (!EverySourceExists(records, used)) return -1;
    if (used != kelo::kMsysPartitions || ErrUPDTAdjustPartitionSize(gPatchInfo, used) != 0) {
        KELO_LOG_OP(LOG_ERR, "fail to resize");
        return -1;
    }
    uint32_t blocks[kelo::kMsysPartitions];
    for (int k = 0; k < kelo::kMsysPartitions; ++k) {
        blocks[k] = static_cast<uint32_t>(UPDTEraseBlocks(gPatchInfo[k].ulSize, gEraseBlockSize));
    }
    if (UPDTMSysFormat(blocks, kelo::kMsysPartitions) != 0) {
        KELO_LOG_OP(LOG_ERR, "fail to resize");
        return -1;
    }
    return 0;
}

}  // namespace

int UPDTMSysDoPatch(const UPDTFisRecord *records, int count, int *repartitioned) {
    const int used = UPDTPatchInfoUsed();
    if (records == nullptr || count <= 0 || repartitioned == nullptr || used > count) {
        KELO_LOG_OP(LOG_ERR, "parameter error ");
        return -1;
    }
    if (used == 0) return 0;

    bool tooSmall = false;
    for (int k = 0; k < used; ++k) tooSmall = tooSmall || gPatchInfo[k].nBalance < 0;
    if (tooSmall) {
        if (Repartition(records, used) != 0) return -1;
        *repartitioned = 1;
    }

    for (int k = 0; k < used; ++k) {
        const UPDTPatchInfo &p = gPatchInfo[k];
        if (*repartitioned == 0 && p.fNeedUpdate == 0) {
            kelo::LogPrintf(LOG_ERR, "%s: skip updating [%s]", __func__, p.szPartName);
            continue;
        }
        // After a re-partition every partition sits somewhere new: those the package
        // has no file for are written back from their dumps.
        std::string source = SourceOf(records, k);
        // A dump holds the partition's old size; one that shrank takes only what fits
        // (its data does, or the plan would not have given the blocks away).
        kelo::Command dd =
            UPDTDdCommand(source, UPDTMtdDevice(k), UPDTEraseBlocks(p.ulSize, kelo::kMsysUnitSize));
        kelo::LogPrintf(LOG_ERR, "szCmd=[%s]", dd.Text().c_str());
        if (source.empty() || UPDTExecute(dd) != 0) return -1;
        UPDTFlashStepDone(65 + 5 * k, __func__, p.szPartName);
    }
    return 0;
}
