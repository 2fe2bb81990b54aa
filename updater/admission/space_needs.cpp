/*
 * Turns declared extract sizes into KiB space needs and words a data-volume shortage in MB.
 */
#include <cstdio>

#include "updater/admission/kib_math.h"
#include "updater/admission/space_rules.h"

namespace updt {

namespace {
constexpr int64_t kSystemMarginKiB = 10240;
}  // namespace

int64_t SystemPartitionNeed(int64_t extractSize) {
    return SatAdd(extractSize, kSystemMarginKiB);
}

int64_t DataVolumeNeed(int64_t packageExtractSize) {
    // Twice the size; an absurd size holds at the limit.
    return SatAdd(packageExtractSize, packageExtractSize);
}

std::string DataVolumeShortText(int64_t needed) {
    char msg[256];
    // 3000 KiB gives 3000>>10 = 2, plus 1, shown as 3.00 MB.
    std::snprintf(msg, sizeof msg,
                  "Insufficient capacity for update. Please make sure the volume has at least "
                  "%.2f MB available.",
                  static_cast<double>((needed >> 10) + 1));
    return msg;
}

}  // namespace updt
