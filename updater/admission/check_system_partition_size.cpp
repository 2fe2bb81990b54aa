/*
 * Decides whether the system partition can hold a package's extracted system, comparing capacity
 * in KiB with SystemPartitionNeed. On units that support RAID the capacity is the md device's
 * size; otherwise it is partition 1's size, or a fixed size when the next boot grows the
 * partition. Returns 1 when it fits, and 0 on shortage or when the capacity cannot be read.
 */
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>

#include <cstdint>

#include "internal/base/log.h"
#include "internal/base/owners.h"
#include "internal/base/sys_paths.h"
#include "kelo/conf.h"
#include "kelo/fs.h"
#include "updater/admission/space_rules.h"

namespace {

// What the next boot grows a resizeable system partition to.
constexpr uint64_t kResizedCapacityKiB = 361431;

// Capacity of the RAID device holding the system, in KiB; false when unknown.
[[nodiscard]] bool RaidCapacity(uint64_t *capacity) {
    const char *dev = kelo::SysPathGet(kelo::SysPath::DevMd0);
    kelo::UniqueFd fd(::open(dev, O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) {
        KELO_ERR("Failed to open [%s]", dev);
        return false;
    }
    uint64_t bytes = 0;
    // BLKGETSIZE64 gives bytes; the shift below turns them into KiB.
    if (::ioctl(fd.get(), BLKGETSIZE64, &bytes) != 0) {
        KELO_ERR("Failed to ioctl get size [BLKGETSIZE64]");
        return false;
    }
    *capacity = bytes >> 10;
    return true;
}

[[nodiscard]] bool DiskPartitionCapacity(uint64_t *capacity) {
    // Sector count of partition 1; a negative value is a failure.
    int64_t sectors =
        RCPartitionConfigs(1, kelo::SysPathGet(kelo::SysPath::DevSda), nullptr, nullptr);
    if (sectors < 0) {
        KELO_ERR("RCPartitionConfigs(/dev/sda1) failed");
        return false;
    }
    *capacity = UPDTIsSystemPartitionResizeable(sectors) ? kResizedCapacityKiB
                                                         : static_cast<uint64_t>(sectors) / 2;
    return true;
}

}  // namespace

int UPDTCheckSystemPartitionSize(int64_t extractSize) {
    int64_t required = updt::SystemPartitionNeed(extractSize);
    uint64_t capacity = 0;
    if (!(KLIBCIsSupportRAID() ? RaidCapacity(&capacity) : DiskPartitionCapacity(&capacity))) {
        return 0;
    }
    // Capacity equal to the need passes.
    if (capacity < static_cast<uint64_t>(required)) {
        KELO_ERR("System Partition is not sufficient. (%lu < %lld)", capacity,
                 static_cast<long long>(required));
        return 0;
    }
    return 1;
}
