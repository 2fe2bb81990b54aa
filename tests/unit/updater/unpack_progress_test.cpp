// The progress value while the system archive is unpacked.
#include <gtest/gtest.h>

#include <cstdint>

#include "updater/handover/handover.h"

namespace {

// With a known size, the whole KiB written (targetBytes / 1024) over extractSizeKiB scale to 70
// and are truncated: 1022976 bytes is 999 KiB, 999 * 70 / 1000 = 69.93, which gives 69; the result
// is held at 70.
TEST(UnpackProgress, Values) {
    struct Case {
        const char *name;
        // Without a positive extractSizeKiB, the share sourceRead / sourceBytes is scaled the same
        // way but held at 69: 250 of 1000 gives 17.5, which truncates to 17, and a zero
        // sourceBytes gives 0.
        int64_t targetBytes, extractSizeKiB, sourceRead, sourceBytes;
        int expected;
    } cases[] = {
        {"half of 1000 KiB written", 512000, 1000, 0, 0, 35},
        {"nothing written yet", 0, 1000, 0, 0, 0},
        {"partial KiB does not count", 1023, 1, 0, 0, 0},
        {"all written reaches the end", 1024000, 1000, 0, 0, 70},
        {"one KiB short", 1022976, 1000, 0, 0, 69},
        {"understated size never passes the end", 4096000, 1000, 0, 0, 70},
        {"huge archive does not overflow", INT64_C(1) << 50, INT64_C(1) << 40, 0, 0, 70},
        // Without a size, the share of the compressed archive xz has read.
        {"unknown size, half read", 999999, 0, 500, 1000, 35},
        {"unknown size, nothing read", 999999, 0, 0, 1000, 0},
        {"unknown size, all read", 999999, 0, 1000, 1000, 69},
        {"unknown size, read beyond the file (libraries)", 0, 0, 5000, 1000, 69},
        {"unknown size, unknown archive", 0, 0, 500, 0, 0},
        {"negative size counts as unknown", 0, -5, 250, 1000, 17},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(
            updt::UnpackProgress(c.targetBytes, c.extractSizeKiB, c.sourceRead, c.sourceBytes),
            c.expected)
            << c.name;
    }
}

}  // namespace
