#include <cstring>

#include "internal/base/log.h"
#include "updater/flash/flash.h"

namespace {

// Partitions that may give erase blocks away: never a fixed one, never the boot loader.
bool MayGive(const UPDTPatchInfo &p) {
    return !UPDTIsFixedPartition(p.szPartName) &&
           (p.szPartName == nullptr || std::strcmp(p.szPartName, "RedBoot.msys") != 0);
}

}  // namespace

int ErrUPDTAdjustPartitionSize(UPDTPatchInfo *table, int count) {
    if (table == nullptr || count <= 0) {
        KELO_LOG_OP(LOG_ERR, "parameter error");
        return -1;
    }
    for (int i = 0; i < count && table[i].szPartName != nullptr; ++i) {
        // One block at a time, each from the partition with most room at that moment
        // (the first of equals).
        while (table[i].nBalance < 0) {
            int donor = -1;
            int32_t best = 0;
            for (int j = 0; j < count && table[j].szPartName != nullptr; ++j) {
                if (j != i && MayGive(table[j]) && table[j].nBalance > best) {
                    donor = j;
                    best = table[j].nBalance;
                }
            }
            if (donor < 0) {
                KELO_LOG_OP(LOG_ERR, "negative balance");
                return -1;
            }
            --table[donor].nBlockDelta;
            --table[donor].nBalance;
            ++table[i].nBlockDelta;
            ++table[i].nBalance;
        }
    }

    // Every partition behind a changed one moves by the blocks gained before it.
    int64_t offset = 0;
    for (int k = 0; k < count && table[k].szPartName != nullptr; ++k) {
        UPDTPatchInfo &p = table[k];
        if (UPDTIsFixedPartition(p.szPartName)) continue;
        if (offset == 0 && p.nBlockDelta == 0) continue;
        p.fNeedUpdate = 1;
        p.ulStart += static_cast<uint32_t>(offset * gEraseBlockSize);
        offset += p.nBlockDelta;
        p.ulSize += static_cast<uint32_t>(static_cast<int64_t>(p.nBlockDelta) * gEraseBlockSize);
    }
    return 0;
}
