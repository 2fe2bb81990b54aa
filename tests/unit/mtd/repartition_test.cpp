/*
 * Tests the MSys path of the flash updater: the partition table read from the driver, a plan that
 * totals every partition's need against the flash, growing one partition by taking blocks from
 * others, a patch that formats and re-partitions when needed, and rollback from the dumps. The
 * emulated flash has 967 units of 16384 bytes in eight partitions. The fixture keeps the flash
 * bytes as they were at the start, so tests can check that a failed or rolled-back patch leaves
 * every byte as it was.
 */
#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <string>
#include <vector>

#include "unit/mtd/emulated_flash.h"
#include "unit/mtd/flash_fixture.h"
#include "updater/flash/flash.h"
#include "updater/flash/flash_plan.h"

using kelo::testing::EmulatedFlash;
using kelo::testing::ReadFile;
namespace fs = std::filesystem;

namespace {

constexpr uint32_t kUnit = 16384;
using Blocks = std::array<uint32_t, 8>;
// These add up to 967 units, the whole flash.
constexpr Blocks kOriginalBlocks = {64, 160, 8, 300, 8, 8, 200, 219};

// 967 units in eight partitions, the fixed ones among the others, with room to spare
// in the boot loader (54 blocks), rd.gz (3), sys (4) and data (5).
class MsysFlash : public kelo::testing::FlashFixture {
  protected:
    MsysFlash() {
        // Device k is the emulated flash's partition k, in flash order.
        Devices({"RedBoot.msys", "zImage", "vendor", "rd.gz", "RedBoot Config", "FIS Directory",
                 "sys", "data"});
        Plan({{"RedBoot.msys", "RedBoot.msys"},
              {"zImage", "zImage"},
              {"vendor", "vendor.bin"},
              {"rd.gz", "rd.gz"},
              {"RedBoot Config", "redboot.conf"},
              {"FIS Directory", "fis.bin"},
              {"sys", "sys.img"},
              {"data", "data.img"}});
        // Taken before anything writes, as the reference every restore is compared with.
        original = flash.Contents();
    }

    // Reads the table, dumps every partition and plans the patch, as the flow does.
    void Prepare() {
        // The dumps must exist before the patch, because a re-partition and a rollback write
        // partitions back from them.
        ASSERT_EQ(UPDTMSysGetPartitionInfo(before.data()), 8) << log.text;
        ASSERT_EQ(UPDTBackupOldPartition(before.data(), 8), 0) << log.text;
        ASSERT_EQ(UPDTMSysInitPatchInfo(before.data(), 8), 0) << log.text;
    }
    [[nodiscard]] Blocks LastPartitioning() const {
        // All zeros when no partition request was made.
        return flash.partitionRequests.empty() ? Blocks{} : flash.partitionRequests.back();
    }

    // Spare blocks come from size less data: boot loader 64 - 10 = 54, rd.gz 300 - 297 = 3, sys
    // 200 - 196 = 4, and data 219 - 214 = 5, since 214 units less 7 bytes still take 214 blocks.
    EmulatedFlash flash{root,
                        kUnit,
                        {{"RedBoot.msys", 64, 10 * kUnit},
                         {"zImage", 160, 150 * kUnit},
                         {"vendor", 8, 1 * kUnit},
                         {"rd.gz", 300, 297 * kUnit},
                         {"RedBoot Config", 8, 100},
                         {"FIS Directory", 8, 1 * kUnit},
                         {"sys", 200, 196 * kUnit},
                         {"data", 219, 214 * kUnit - 7}}};
    std::vector<std::string> original;
    std::array<UPDTFisRecord, 8> before{};
};

TEST_F(MsysFlash, PartitionTableFromTheDriver) {
    ASSERT_EQ(UPDTMSysGetPartitionInfo(before.data()), 8);
    uint32_t base = 0;
    for (size_t k = 0; k < 8; ++k) {
        EXPECT_STREQ(before[k].szName, plan[k].szPartName);
        EXPECT_EQ(before[k].ulFlashBase, base) << k;
        EXPECT_EQ(before[k].ulSize, kOriginalBlocks[k] * kUnit) << k;
        EXPECT_EQ(before[k].ulDataLength, flash.Partitions()[k].dataLength) << k;
        base += before[k].ulSize;
    }
    // The emulated flash answers this request number with EIO, which is errno 5.
    flash.failing = 0x80084D1A;
    EXPECT_EQ(UPDTMSysGetPartitionInfo(before.data()), -1);
    EXPECT_TRUE(log.Has("fail to get partition information, errno = 5")) << log.text;
}

TEST_F(MsysFlash, PlanCountsKeptPartitionsAndFailsPastTheFlash) {
    struct {
        uint32_t kernelBlocks;
        int result;
    } cases[] = {{247, 0}, {248, -1}};
    for (const auto &c : cases) {
        log.text.clear();
        // Every partition counts its data in whole blocks: 10 + 1 + 297 + 1 + 1 + 196 + 214 = 720
        // besides the kernel, so 247 kernel blocks fill the 967 exactly and 248 make 968.
        Package("zImage", std::string(c.kernelBlocks * kUnit, 'z'));
        ASSERT_EQ(UPDTMSysGetPartitionInfo(before.data()), 8);
        EXPECT_EQ(UPDTMSysInitPatchInfo(before.data(), 8), c.result) << c.kernelBlocks;
        EXPECT_TRUE(log.Has("Available flash units = 967 blocks, eraseblock = 16384 bytes"));
        if (c.result != 0) {
            EXPECT_TRUE(log.Has("the binary size exceeds flash size limit(total = 968 blocks)"))
                << log.text;
        }
    }
    EXPECT_EQ(gEraseBlockSize, kUnit);
    EXPECT_EQ(plan[1].fNeedUpdate, 1);
    // The plan left by the 248-block case: the kernel is 88 blocks short.
    EXPECT_EQ(plan[1].nBalance, 160 - 248);
    EXPECT_EQ(plan[3].fNeedUpdate, 0);
    EXPECT_EQ(plan[3].llDataLen, 297 * kUnit);
    EXPECT_EQ(plan[3].nBalance, 3);
    EXPECT_EQ(plan[7].nBalance, 219 - 214) << "a partial block counts whole";
    EXPECT_EQ(plan[6].ulStart, (64 + 160 + 8 + 300 + 8 + 8) * kUnit);
}

TEST_F(MsysFlash, BlocksMoveOneAtATimeFromTheRoomiest) {
    Package("zImage", std::string(162 * kUnit, 'z'));
    Prepare();
    // The kernel of 162 blocks is 2 short. The boot loader and the fixed partitions never give
    // blocks. Each block comes from the partition with the most spare: data (5) gives first; then
    // sys and data both have 4 and sys, the earlier, gives the second. rd.gz starts 2 blocks
    // later, sys 2 later, and data 2 - 1 = 1 later.
    ASSERT_EQ(ErrUPDTAdjustPartitionSize(plan.data(), 8), 0) << log.text;

    struct {
        int delta;
        int32_t startShift;  // blocks
        int32_t sizeChange;  // blocks
        int needUpdate;
    } want[8] = {
        {0, 0, 0, 0},    // boot loader: most room, never gives any
        {2, 0, 2, 1},    // short of two blocks
        {0, 0, 0, 0},    // vendor: fixed, stays where it is
        {0, 2, 0, 1},    // rd.gz: moved behind the kernel
        {0, 0, 0, 0},    // fixed
        {0, 0, 0, 0},    // fixed
        {-1, 2, -1, 1},  // sys: 4 spare, gave the second block (tied with data, and first)
        {-1, 1, -1, 1},  // data: 5 spare, gave the first block
    };
    for (size_t k = 0; k < 8; ++k) {
        SCOPED_TRACE(plan[k].szPartName);
        EXPECT_EQ(plan[k].nBlockDelta, want[k].delta);
        EXPECT_EQ(plan[k].ulStart, before[k].ulFlashBase + want[k].startShift * kUnit);
        EXPECT_EQ(plan[k].ulSize, before[k].ulSize + want[k].sizeChange * kUnit);
        EXPECT_EQ(plan[k].fNeedUpdate, want[k].needUpdate);
    }
    EXPECT_EQ(plan[1].nBalance, 0);
    EXPECT_EQ(plan[6].nBalance, 3);
    EXPECT_EQ(plan[7].nBalance, 4);
}

TEST_F(MsysFlash, NoRoomOutsideFixedPartitionsAndBootLoader) {
    UPDTPatchInfo table[] = {
        {"RedBoot.msys", nullptr, 0, 0, 0, 40, 0, 0}, {"zImage", nullptr, 0, 0, 0, -1, 0, 1},
        {"vendor", nullptr, 0, 0, 0, 5, 0, 0},        {"FIS Directory", nullptr, 0, 0, 0, 3, 0, 0},
        {"rd.gz", nullptr, 0, 0, 0, 0, 0, 0},         {},
    };
    EXPECT_EQ(ErrUPDTAdjustPartitionSize(table, 5), -1);
    EXPECT_TRUE(log.Has("negative balance")) << log.text;
    EXPECT_EQ(table[0].nBalance, 40) << "the boot loader never gives blocks away";
}

TEST_F(MsysFlash, RepartitionWritesEveryPartitionAndRollsBack) {
    // 100 bytes less than 162 units still takes 162 blocks, so the kernel needs the two extra
    // blocks.
    const std::string kernel(162 * kUnit - 100, 'z');
    Package("zImage", kernel);
    const std::string config = "new redboot config";
    Package("redboot.conf", config);
    Prepare();
    int repartitioned = 0;
    ASSERT_EQ(UPDTMSysDoPatch(before.data(), 8, &repartitioned), 0) << log.text;
    EXPECT_EQ(repartitioned, 1);
    EXPECT_TRUE(log.Has("NEED RE-PARTITION!!"));
    // One format, of all 967 units.
    EXPECT_EQ(flash.formats, std::vector<uint32_t>{967});
    // The same new layout as in the block-moving test: kernel +2, sys and data -1 each.
    EXPECT_EQ(LastPartitioning(), (Blocks{64, 162, 8, 300, 8, 8, 199, 218}));
    EXPECT_EQ(flash.Overrun(), "") << "written past the end of a partition";

    std::vector<std::string> now = flash.Contents();
    EXPECT_EQ(now[1].substr(0, kernel.size()), kernel);
    EXPECT_EQ(now[4].substr(0, config.size()), config);
    for (size_t k : {0, 2, 3, 5, 6, 7}) {
        // Moved or not, without a file a partition gets its old bytes back from its dump.
        EXPECT_EQ(now[k], original[k].substr(0, now[k].size())) << plan[k].szPartName;
    }
    EXPECT_EQ(Progress(), "P:100:      ");

    // A repartitioned patch is rolled back by restoring the old layout first, then the bytes from
    // the dumps.
    ASSERT_EQ(UPDTMSysRollBack(before.data(), 8, repartitioned), 0) << log.text;
    EXPECT_EQ(LastPartitioning(), kOriginalBlocks);
    EXPECT_EQ(flash.Contents(), original) << "restored byte for byte";
}

TEST_F(MsysFlash, WithoutRepartitionOnlyPlannedPartitionsAreWritten) {
    // 100 units fit the kernel's 160, so no re-partition.
    const std::string kernel(100 * kUnit, 'z');
    Package("zImage", kernel);
    Prepare();
    int repartitioned = 0;
    ASSERT_EQ(UPDTMSysDoPatch(before.data(), 8, &repartitioned), 0) << log.text;
    EXPECT_EQ(repartitioned, 0);
    EXPECT_TRUE(flash.formats.empty());
    EXPECT_TRUE(log.Has("UPDTMSysDoPatch: skip updating [rd.gz]")) << log.text;
    EXPECT_TRUE(log.Has("UPDTMSysDoPatch: Finish updating [zImage]")) << log.text;
    EXPECT_EQ(log.Count("Finish updating"), 1u);
    std::vector<std::string> now = flash.Contents();
    // Past the new kernel the partition keeps its old bytes.
    EXPECT_EQ(now[1], kernel + original[1].substr(kernel.size()));

    ASSERT_EQ(UPDTMSysRollBack(before.data(), 8, repartitioned), 0) << log.text;
    EXPECT_TRUE(flash.formats.empty()) << "the dumps only";
    EXPECT_EQ(flash.Contents(), original);
}

TEST_F(MsysFlash, FlagOnEntryWritesEveryPartition) {
    Prepare();
    // A flag already set on entry makes every partition written, from its dump where there is no
    // file, without a format.
    int repartitioned = 1;
    ASSERT_EQ(UPDTMSysDoPatch(before.data(), 8, &repartitioned), 0) << log.text;
    EXPECT_TRUE(flash.formats.empty());
    EXPECT_EQ(log.Count("Finish updating"), 8u);
    EXPECT_EQ(flash.Contents(), original);
}

TEST_F(MsysFlash, RefusedRepartitionLeavesTheFlashAlone) {
    Package("zImage", std::string(162 * kUnit, 'z'));
    Prepare();
    struct {
        const char *name;
        bool groupUpdate;
        unsigned long failing;
        const char *logged;
        const char *lostDump = nullptr;  // a partition without a package file
    } cases[] = {
        {"GroupUpdateMissingFile", true, 0, "failed to update. [RedBoot.msys] does not exist"},
        {"FormatRefused", false, 0x40044D18, "failed to format, errno = 5"},
        {"PartitionRefused", false, 0x40084D19, "failed to partition, errno = 5"},
        {"DumpMissing", false, 0, "/b@ckup/mtd_sys] does not exist", "sys"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        log.text.clear();
        // Replanned each case so every case starts from the same plan.
        ASSERT_EQ(UPDTMSysInitPatchInfo(before.data(), 8), 0);
        // With group update on, a planned file that is missing fails the patch; RedBoot.msys has
        // no package file.
        UPDTSettings().groupUpdate = c.groupUpdate;
        // The emulated flash answers this request number with EIO.
        flash.failing = c.failing;
        std::string dump = c.lostDump != nullptr ? UPDTDumpPath(c.lostDump) : "";
        // The sys dump is moved aside for this one call and put back after it, so later cases and
        // the rollback still find it.
        if (!dump.empty()) fs::rename(dump, dump + ".away");
        size_t formats = flash.formats.size();
        int repartitioned = 0;
        EXPECT_EQ(UPDTMSysDoPatch(before.data(), 8, &repartitioned), -1);
        // A format is counted only when no request is made to fail.
        if (c.failing == 0) {
            EXPECT_EQ(flash.formats.size(), formats) << "nothing erased";
        }
        if (!dump.empty()) fs::rename(dump + ".away", dump);
        EXPECT_EQ(repartitioned, 0);
        EXPECT_TRUE(log.Has(c.logged)) << log.text;
        EXPECT_EQ(log.Count("Finish updating"), 0u);
        EXPECT_EQ(flash.Contents(), original);
    }
    flash.failing = 0x40044D18;
    // Rolling back a repartitioned patch fails when the flash request made to fail here is
    // refused.
    EXPECT_EQ(UPDTMSysRollBack(before.data(), 8, 1), -1);
    EXPECT_TRUE(log.Has("fail to resize")) << log.text;
    uint32_t blocks[8] = {};
    // Seven counts, or none, are refused.
    EXPECT_EQ(UPDTMSysFormat(blocks, 7), -1);
    EXPECT_EQ(UPDTMSysFormat(nullptr, 8), -1);
}

TEST(FixedPartition, ByName) {
    for (const char *name : {"vendor", "RedBoot Config", "FIS Directory"}) {
        // Only these three exact names are fixed; a case difference, a prefix, an empty name or
        // null is not.
        EXPECT_EQ(UPDTIsFixedPartition(name), 1) << name;
    }
    for (const char *name : std::initializer_list<const char *>{"RedBoot.msys", "zImage", "Vendor",
                                                                "FIS", "", nullptr}) {
        EXPECT_EQ(UPDTIsFixedPartition(name), 0) << (name ? name : "null");
    }
}

}  // namespace
