#include <string>

#include "internal/flag_cache.h"
#include "internal/sys_paths.h"
#include "kelo/boot.h"
#include "unit/temp_dir.h"

namespace {

class DiskSysDevicePathTest : public ::testing::Test {
  protected:
    void SetUp() override {
        kelo::test::SetSysPathRoot(dir.path().c_str());
        kelo::test::ResetFlagCaches();
    }
    void TearDown() override {
        kelo::test::SetSysPathRoot(nullptr);
        kelo::test::ResetFlagCaches();
    }
    std::string Get(int length = 32) {
        char buf[32];
        std::fill(std::begin(buf), std::end(buf), 'x');
        EXPECT_EQ(KELODiskSysDevicePathGet(buf, length), 0);
        return buf;
    }
    kelo::testing::TempDir dir;
};

TEST_F(DiskSysDevicePathTest, RaidModelsUseTheMdArray) {
    dir.Write("etc.defaults/keloinfo.conf", "supportraid=\"yes\"\n");
    EXPECT_EQ(Get(), kelo::SysPathGet(kelo::SysPath::DevMd0));
}

TEST_F(DiskSysDevicePathTest, OtherModelsUseTheFirstPartitionOfTheFirstDisk) {
    dir.Write("etc.defaults/keloinfo.conf", "supportraid=\"no\"\n");
    EXPECT_EQ(Get(), kelo::SysPathGet(kelo::SysPath::DevSda1));
}

TEST_F(DiskSysDevicePathTest, CutToTheBuffer) {
    kelo::test::SetSysPathRoot(nullptr);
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
