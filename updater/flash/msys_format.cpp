/*
 * Formats the MSys flash behind /dev/mtd0 and lays out a new partition table from per-partition
 * block counts. The number of counts must equal the fixed MSys partition count.
 */
#include <fcntl.h>

#include <cerrno>
#include <cstring>

#include "internal/base/log.h"
#include "internal/base/owners.h"
#include "internal/dev/mtd_device.h"
#include "updater/flash/flash.h"
#include "updater/flash/flash_plan.h"

int UPDTMSysFormat(const uint32_t *blocks, int count) {
    if (blocks == nullptr || count != kelo::kMsysPartitions) {
        KELO_LOG_OP(LOG_ERR, "parameter error");
        return -1;
    }
    kelo::UniqueFd fd(::open(UPDTMtdDevice(0).c_str(), O_RDWR | O_CLOEXEC));
    if (!fd.valid()) {
        KELO_LOG_OP(LOG_ERR, "failed to open /dev/mtd0, errno = %d", errno);
        return -1;
    }
    // Formatting over all units comes before partitioning, on the same open descriptor.
    if (kelo::MsysFormat(fd.get(), kelo::kMsysUnits) != 0) {
        KELO_LOG_OP(LOG_ERR, "failed to format, errno = %d", errno);
        return -1;
    }
    uint32_t counts[kelo::kMsysPartitions];
    // MsysPartition gets a writable local copy of the caller's const counts.
    std::memcpy(counts, blocks, sizeof counts);
    if (kelo::MsysPartition(fd.get(), counts) != 0) {
        KELO_LOG_OP(LOG_ERR, "failed to partition, errno = %d", errno);
        return -1;
    }
    return 0;
}
