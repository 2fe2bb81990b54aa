/*
 * Builds the write plan for the MSys layout, where the erase unit is fixed and plan entry k pairs
 * with record k by position, not by name. Each partition either takes its package file's length
 * and is marked for writing, or keeps its recorded data length. The blocks of every partition
 * count toward the MSys unit total.
 */
#include <sys/stat.h>

#include <string>

#include "internal/base/log.h"
#include "internal/dev/mtd_device.h"
#include "updater/flash/flash.h"
#include "updater/flash/flash_plan.h"

int UPDTMSysInitPatchInfo(const UPDTFisRecord *records, int count) {
    const int used = UPDTPatchInfoUsed();
    if (records == nullptr || count <= 0 || used > count) {
        KELO_LOG_OP(LOG_ERR, "parameter error ");
        return -1;
    }
    // Block counts and balances below use the fixed MSys unit as the erase block.
    gEraseBlockSize = kelo::kMsysUnitSize;
    kelo::LogPrintf(LOG_ERR, "Available flash units = %d blocks, eraseblock = %d bytes",
                    static_cast<int>(kelo::kMsysUnits), static_cast<int>(gEraseBlockSize));

    int64_t total = 0;
    for (int k = 0; k < used; ++k) {
        UPDTPatchInfo *p = &gPatchInfo[k];
        // Record k serves plan entry k with no name check, so the records must follow the plan's
        // order.
        const UPDTFisRecord &r = records[k];
        p->ulStart = r.ulFlashBase;
        p->ulSize = r.ulSize;
        struct stat st;
        if (p->szFileName == nullptr || ::stat(UPDTPackagePath(p->szFileName).c_str(), &st) != 0) {
            KELO_LOG_OP(LOG_ERR, "file [%s] not included in the patch package ",
                        p->szFileName != nullptr ? p->szFileName : "");
            p->llDataLen = r.ulDataLength;
            p->fNeedUpdate = 0;
        } else {
            p->llDataLen = st.st_size;
            p->fNeedUpdate = 1;
        }
        // Kept partitions count too: all eight share the flash.
        int64_t blocks = UPDTEraseBlocks(p->llDataLen, gEraseBlockSize);
        // A negative balance marks a partition too small for its data, which makes the patch pass
        // re-partition.
        p->nBalance = static_cast<int32_t>(p->ulSize / gEraseBlockSize - blocks);
        p->nBlockDelta = 0;
        total += blocks;
        kelo::LogPrintf(LOG_ERR,
                        "PATCHINFO: partition[%s] file[%s] start = [0x%08X] size[0x%d] "
                        "datalen=[0x%08lX] nblock[%d] balance[%d] fneedupdate[%d]",
                        p->szPartName, p->szFileName != nullptr ? p->szFileName : "", p->ulStart,
                        static_cast<int>(p->ulSize), static_cast<unsigned long>(p->llDataLen),
                        static_cast<int>(blocks), p->nBalance, p->fNeedUpdate);
    }
    // The total over all partitions, kept ones included, must fit the units of the whole flash.
    if (total > kelo::kMsysUnits) {
        KELO_LOG_OP(LOG_ERR, "the binary size exceeds flash size limit(total = %d blocks)",
                    static_cast<int>(total));
        return -1;
    }
    return 0;
}
