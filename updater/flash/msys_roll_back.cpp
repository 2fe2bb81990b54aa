/*
 * Restores the flash from the dumps taken before the update. If the update re-partitioned, the
 * device is first formatted back to the old sizes from the records. Then each planned partition's
 * dump is written to the mtd device of the same index, stopping at the first failure.
 */
#include <cstring>
#include <string>

#include "internal/base/log.h"
#include "internal/dev/mtd_device.h"
#include "updater/common/execute.h"
#include "updater/flash/flash.h"
#include "updater/flash/flash_plan.h"

int UPDTMSysRollBack(const UPDTFisRecord *records, int count, int repartitioned) {
    if (records == nullptr || count <= 0) {
        KELO_LOG_OP(LOG_ERR, "parameter error ");
        return -1;
    }
    if (repartitioned == 1) {
        if (count < kelo::kMsysPartitions) {
            KELO_LOG_OP(LOG_ERR, "parameter error ");
            return -1;
        }
        uint32_t blocks[kelo::kMsysPartitions];
        for (int k = 0; k < kelo::kMsysPartitions; ++k) {
            // Old sizes become unit counts rounded up, so a size of 2.5 units gives 3.
            blocks[k] =
                static_cast<uint32_t>(UPDTEraseBlocks(records[k].ulSize, kelo::kMsysUnitSize));
        }
        if (int ret = UPDTMSysFormat(blocks, kelo::kMsysPartitions); ret != 0) {
            KELO_LOG_OP(LOG_ERR, "fail to resize");
            return ret;
        }
    }
    const int used = UPDTPatchInfoUsed();
    for (int k = 0; k < used && k < count; ++k) {
        const std::string name = UPDTRecordName(records[k]);
        const std::string dump = UPDTDumpPath(name.c_str());
        // A count of 0 lets dd copy the whole dump.
        kelo::Command dd = UPDTDdCommand(dump, UPDTMtdDevice(k), 0);
        KELO_LOG_OP(LOG_ERR, "command=[%s]", dd.Text().c_str());
        if (dump.empty() || UPDTExecute(dd) != 0) return -1;
        // Progress matches the patch pass: 65 plus 5 for each partition.
        UPDTFlashStepDone(65 + 5 * k, __func__, name.c_str());
    }
    return 0;
}
