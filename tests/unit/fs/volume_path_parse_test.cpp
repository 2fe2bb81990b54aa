/*
 * Tests the parsing of volume paths. A path must start with "/volume". It may then name a
 * case-sensitive kind (X, USB, SATA, Gluster) and then a decimal number. A parsed path returns 1
 * and fills kind and number. Any other path returns 0, and a null argument returns -1.
 */
#include <gtest/gtest.h>

#include "kelo/err.h"
#include "kelo/fs.h"

namespace {

struct VolumeCase {
    const char *path;
    int result;
    int kind;
    int number;
};

// A missing number parses as 0. Too many digits stop at 2147483647. Text after the number is
// rejected for the plain and X kinds but accepted for SATA.
TEST(VolumePathParse, Table) {
    const VolumeCase cases[] = {
        {"/volume1", 1, VOLUME_KIND_INTERNAL, 1},
        {"/volume1/share", 1, VOLUME_KIND_INTERNAL, 1},
        {"/volume12/a/b", 1, VOLUME_KIND_INTERNAL, 12},
        {"/volume", 1, VOLUME_KIND_INTERNAL, 0},
        {"/volume1a", 0, 0, 0},
        {"/volumes", 0, 0, 0},
        {"/volumeusb1", 0, 0, 0},  // kinds are case-sensitive
        {"/volumeX2", 1, VOLUME_KIND_X, 2},
        {"/volumeX2/dir", 1, VOLUME_KIND_X, 2},
        {"/volumeX2b", 0, 0, 0},  // never falls back to the plain kind
        {"/volumeUSB1/usbshare", 1, VOLUME_KIND_USB, 1},
        {"/volumeUSB", 1, VOLUME_KIND_USB, 0},
        {"/volumeSATA3x", 1, VOLUME_KIND_SATA, 3},  // not validated after the number
        {"/volumeGluster7", 1, VOLUME_KIND_GLUSTER, 7},
        {"/volume99999999999", 1, VOLUME_KIND_INTERNAL, 2147483647},
        {"volume1", 0, 0, 0},
        {"/vol", 0, 0, 0},
        {"", 0, 0, 0},
    };
    for (const VolumeCase &c : cases) {
        // Preset to -1 because kind and number are checked only when the result is 1.
        VOLUME_PATH_INFO info{-1, -1};
        EXPECT_EQ(KELOVolumePathParse(c.path, &info), c.result) << c.path;
        if (c.result == 1) {
            EXPECT_EQ(info.kind, c.kind) << c.path;
            EXPECT_EQ(info.number, c.number) << c.path;
        }
    }
}

TEST(VolumePathParse, MissingArguments) {
    VOLUME_PATH_INFO info;
    // The error is cleared first, so ERR_BAD_PARAMETERS below must come from this call. The
    // null-info call checks only the -1.
    KLIBCErrSet(0, nullptr, 0);
    EXPECT_EQ(KELOVolumePathParse(nullptr, &info), -1);
    EXPECT_EQ(KLIBCErrGet(), ERR_BAD_PARAMETERS);
    EXPECT_EQ(KELOVolumePathParse("/volume1", nullptr), -1);
}

}  // namespace
