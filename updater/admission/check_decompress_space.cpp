/*
 * Checks that the volume at volumePath has room to unpack every part of a package plus a 10240 KiB
 * margin. It returns 1 when there is room, and 0 on null input, a non-positive total, a statfs
 * failure or a shortage.
 */
#include <sys/statfs.h>

#include <cstdint>

#include "internal/base/log.h"
#include "updater/admission/kib_math.h"
#include "updater/admission/space_rules.h"

namespace {
constexpr int64_t kHandoverMarginKiB = 10240;
}

int UPDTCheckDecompressSpace(const char *volumePath, const UPDT_PATCH_INFO *patchInfo) {
    if (volumePath == nullptr || patchInfo == nullptr) {
        KELO_ERR("bad parameters");
        return 0;
    }
    // The four extract sizes are in KiB and are summed with SatAdd, pairwise.
    int64_t sum =
        updt::SatAdd(updt::SatAdd(patchInfo->extractSize, patchInfo->packageExtractSize),
                     updt::SatAdd(patchInfo->indexdbExtractSize, patchInfo->hdpackExtractSize));
    if (sum <= 0) {
        KELO_ERR("Bad parameters %lld", static_cast<long long>(sum));
        return 0;
    }
    struct statfs st;
    if (::statfs(volumePath, &st) != 0) {
        KELO_ERR("Failed to statfs %s [%m]", volumePath);
        return 0;
    }
    // Free bytes available to unprivileged users, shifted down to KiB: 4096-byte blocks with 1000
    // free give 4096000 bytes, or 4000 KiB.
    auto freeKiB = static_cast<int64_t>((static_cast<uint64_t>(st.f_bsize) * st.f_bavail) >> 10);
    // With a 500000 KiB total the volume needs 510240 KiB free; exactly that much passes.
    int64_t required = updt::SatAdd(sum, kHandoverMarginKiB);
    if (freeKiB < required) {
        KELO_ERR("Require %llu KB > free space %llu KB", static_cast<unsigned long long>(required),
                 static_cast<unsigned long long>(freeKiB));
        return 0;
    }
    return 1;
}
