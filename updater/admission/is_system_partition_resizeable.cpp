#include <cstdint>

#include "internal/base/log.h"
#include "internal/base/sys_paths.h"
#include "kelo/fs.h"
#include "updater/admission/space_rules.h"

namespace {

// Partition 1 sizes of the two layouts whose system partition the next boot grows,
// and the last start sector of partition 3 that leaves it no room to grow into.
constexpr int64_t kResizeableSectorsA = 530082;
constexpr int64_t kResizeableSectorsB = 273042;
constexpr int64_t kLastBlockingStart = 1333331;

}  // namespace

int UPDTIsSystemPartitionResizeable(int64_t partition1Sectors) {
    int64_t start = 0;
    if (RCPartitionConfigs(3, kelo::SysPathGet(kelo::SysPath::DevSda), &start, nullptr) < 0) {
        KELO_ERR("RCPartitionConfigs(/dev/sda3) failed");
        return 0;
    }
    if (start <= kLastBlockingStart) {
        KELO_ERR("System Partition is not resizeable. (%llu)",
                 static_cast<unsigned long long>(start));
        return 0;
    }
    return partition1Sectors == kResizeableSectorsA || partition1Sectors == kResizeableSectorsB ? 1
                                                                                                : 0;
}
