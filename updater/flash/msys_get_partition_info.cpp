/*
 * Reads the MSys partition table from /dev/mtd0 and turns it into FIS-style records, one per MSys
 * partition, which the MSys plan and roll-back then take.
 */
#include <fcntl.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "internal/base/log.h"
#include "internal/base/owners.h"
#include "internal/base/text_copy.h"
#include "internal/dev/mtd_device.h"
#include "updater/flash/flash.h"
#include "updater/flash/flash_plan.h"

int UPDTMSysGetPartitionInfo(UPDTFisRecord *records) {
    if (records == nullptr) {
        KELO_LOG_OP(LOG_ERR, "parameter error");
        return -1;
    }
    kelo::UniqueFd fd(::open(UPDTMtdDevice(0).c_str(), O_RDWR | O_CLOEXEC));
    if (!fd.valid()) {
        KELO_LOG_OP(LOG_ERR, "fail to open /dev/mtd0, errno = %d", errno);
        return -1;
    }
    kelo::MsysPartitionEntry table[kelo::kMsysPartitions];
    if (kelo::MsysGetPartitionTable(fd.get(), table) != 0) {
        KELO_LOG_OP(LOG_ERR, "fail to get partition information, errno = %d", errno);
        return -1;
    }
    const int named = UPDTPatchInfoUsed();
    uint32_t base = 0;
    for (int k = 0; k < kelo::kMsysPartitions; ++k) {
        // Each record starts zeroed, so names past the planned partitions stay empty and unused
        // fields read 0.
        records[k] = UPDTFisRecord{};
        if (k < named) kelo::CopyCut(records[k].szName, gPatchInfo[k].szPartName);
        // Bases are running sums of sizes from 0: sizes 0x100 and 0x200 give bases 0 and 0x100,
        // and 0x300 for the third record.
        records[k].ulFlashBase = base;
        records[k].ulSize = table[k].size;
        records[k].ulDataLength = table[k].dataLength;
        base += table[k].size;
    }
    // The caller's array must hold kMsysPartitions records, and that count is returned.
    return kelo::kMsysPartitions;
}
