// Requests to flash devices: the real request numbers and argument layouts, for the
// MTD devices and for the driver of flash laid out in the MSys scheme.
#pragma once

#include <mtd/mtd-user.h>
#include <sys/ioctl.h>

#include <cstdint>

namespace kelo {

inline constexpr unsigned long kMtdGetInfo = 0x80204D01;
static_assert(kMtdGetInfo == MEMGETINFO);
static_assert(sizeof(struct mtd_info_user) == 32);

// The MSys driver divides its flash into eight partitions of whole allocation units.
inline constexpr int kMsysPartitions = 8;
inline constexpr uint32_t kMsysUnits = 967;
inline constexpr uint32_t kMsysUnitSize = 16384;

struct MsysPartitionEntry {
    uint32_t size;        // bytes
    uint32_t dataLength;  // bytes in use
};

inline constexpr unsigned long kMsysFormat = 0x40044D18;             // the unit count, by value
inline constexpr unsigned long kMsysPartition = 0x40084D19;          // eight block counts
inline constexpr unsigned long kMsysGetPartitionTable = 0x80084D1A;  // eight entries
static_assert(kMsysFormat == _IOW('M', 0x18, int));
static_assert(kMsysPartition == _IOW('M', 0x19, uint32_t *));
static_assert(kMsysGetPartitionTable == _IOR('M', 0x1A, MsysPartitionEntry *));

// Each returns the request's result: 0, or -1 with errno set.
[[nodiscard]] int MtdGetInfo(int fd, struct mtd_info_user *info);
[[nodiscard]] int MsysFormat(int fd, uint32_t units);
[[nodiscard]] int MsysPartition(int fd, const uint32_t (&blocks)[kMsysPartitions]);
[[nodiscard]] int MsysGetPartitionTable(int fd, MsysPartitionEntry (&table)[kMsysPartitions]);

}  // namespace kelo
