/*
 * Wrappers that lay out each flash request's argument and pass it to DeviceIoctl. Outputs are
 * zeroed first, so fields the driver leaves unwritten read as 0.
 */
#include "internal/dev/mtd_device.h"

#include <cstring>

#include "internal/dev/device_ioctl.h"

namespace kelo {

int MtdGetInfo(int fd, struct mtd_info_user *info) {
    std::memset(info, 0, sizeof *info);
    return DeviceIoctl(fd, kMtdGetInfo, info);
}

int MsysFormat(int fd, uint32_t units) {
    // The unit count travels inside the pointer argument itself, not through memory.
    return DeviceIoctl(fd, kMsysFormat, reinterpret_cast<void *>(static_cast<uintptr_t>(units)));
}

int MsysPartition(int fd, const uint32_t (&blocks)[kMsysPartitions]) {
    uint32_t arg[kMsysPartitions];
    std::memcpy(arg, blocks, sizeof arg);
    return DeviceIoctl(fd, kMsysPartition, arg);
}

int MsysGetPartitionTable(int fd, MsysPartitionEntry (&table)[kMsysPartitions]) {
    std::memset(table, 0, sizeof table);
    return DeviceIoctl(fd, kMsysGetPartitionTable, table);
}

}  // namespace kelo
