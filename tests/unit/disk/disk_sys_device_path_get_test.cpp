/*
 * Tests KELODiskSysDevicePathGet, which writes the system device path into a caller's buffer: md0
 * when the defaults file marks RAID support, sda1 otherwise, cut to the given length.
 */
#include <algorithm>
#include <iterator>
#include <string>

#include "internal/base/flag_cache.h"
#include "kelo/boot.h"
#include "unit/sys_root.h"

namespace {

class DiskSysDevicePathTest : public ::testing::Test {
  protected:
    std::string Get(int length = 32) {
        // Filling with 'x' keeps any byte the call fails to write from passing for text.
        char buf[32];
        std::fill(std::begin(buf), std::end(buf), 'x');
        EXPECT_EQ(KELODiskSysDevicePathGet(buf, length), 0);
        return buf;
    }
    kelo::testing::SysRoot root;
};

TEST_F(DiskSysDevicePathTest, RaidModelsUseTheMdArray) {
    root.Write("etc.defaults/keloinfo.conf", "supportraid=\"yes\"\n");
    EXPECT_EQ(Get(), root.At("/dev/md0"));
}

TEST_F(DiskSysDevicePathTest, OtherModelsUseTheFirstPartitionOfTheFirstDisk) {
    root.Write("etc.defaults/keloinfo.conf", "supportraid=\"no\"\n");
    EXPECT_EQ(Get(), root.At("/dev/sda1"));
}

TEST_F(DiskSysDevicePathTest, CutToTheBuffer) {
    kelo::test::SetSysPathRoot(nullptr);
    // Length 5 holds "/dev" and its terminator; length 1 leaves only the terminator.
    EXPECT_EQ(Get(5), "/dev");
    EXPECT_EQ(Get(1), "");
}

TEST_F(DiskSysDevicePathTest, MissingBufferOrLengthFails) {
    char buf[8] = "keep";
    EXPECT_EQ(KELODiskSysDevicePathGet(nullptr, 8), -1);
    EXPECT_EQ(KELODiskSysDevicePathGet(buf, 0), -1);
    EXPECT_STREQ(buf, "keep");
}

}  // namespace
