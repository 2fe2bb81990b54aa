/*
 * Tests the RedBoot FIS path of the flash updater against an emulated flash of 23 blocks of 4096
 * bytes: planning which partitions to write, dumping every partition, name and checksum lookups,
 * and chunked copy and verify. FisFlash maps six partition names to /dev/mtd0 to /dev/mtd5, builds
 * a FIS record table whose bases follow one another, and plans three partitions. Tests put package
 * files under the root's /pkg, call the updater, then check the plan entries, the captured log,
 * the progress file and the flash bytes.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "unit/mtd/emulated_flash.h"
#include "unit/mtd/flash_fixture.h"
#include "updater/flash/flash.h"

using kelo::testing::EmulatedFlash;
using kelo::testing::FisRecord;
using kelo::testing::ReadFile;
namespace fs = std::filesystem;

namespace {

// Erase block size of the emulated flash; every partition is a whole number of these.
constexpr uint32_t kBlock = 4096;

// A RedBoot flash of 23 erase blocks: boot loader, kernel, ramdisk, and the three small
// partitions the boot loader keeps for itself, the FIS directory last.
class FisFlash : public kelo::testing::FlashFixture {
  protected:
    FisFlash() {
        Devices({"RedBoot", "zImage", "rd.gz", "vendor", "RedBoot Config", "FIS Directory"});
        // Bases accumulate so each record starts where the one before ends: RedBoot at 0, zImage
        // at 4 blocks (0x4000), rd.gz at 12, vendor 20, RedBoot Config 21, FIS Directory 22
        // (0x16000), 23 blocks or 0x17000 bytes in all.
        uint32_t base = 0;
        for (size_t k = 0; k < flash.Partitions().size(); ++k) {
            const auto &p = flash.Partitions()[k];
            fis.push_back(FisRecord(p.name.c_str(), base, p.blocks * kBlock, p.dataLength));
            base += p.blocks * kBlock;
        }
        // rd.gz has no package file unless a test writes one.
        Plan({{"RedBoot", "RedBoot.msys"}, {"zImage", "zImage"}, {"rd.gz", "rd.gz"}});
    }
    // The boot loader's partition holds this image, the rest erased.
    void BootLoaderOnFlash(const std::string &image) {
        // Fills the rest of the four RedBoot blocks with 0xFF; the image must fit in those four
        // blocks.
        std::string content = image + std::string(4 * kBlock - image.size(), '\xFF');
        root.Write("dev/mtd0", content);
    }

    // Declared after the fixture's root and before fis, so the constructor body can read its
    // partitions.
    EmulatedFlash flash{root,
                        kBlock,
                        {{"RedBoot", 4, 3000},
                         {"zImage", 8, 20000},
                         {"rd.gz", 8, 30000},
                         {"vendor", 1, 100},
                         {"RedBoot Config", 1, 100},
                         {"FIS Directory", 1, 512}}};
    std::vector<UPDTFisRecord> fis;
};

TEST_F(FisFlash, PlanPerPartition) {
    const std::string loader(5000, 'L');
    struct {
        const char *name;
        const char *packageLoader;  // null: none in the package
        int loaderWritten;
        const char *logged;
    } cases[] = {
        {"LoaderEqualAfterPadding", "same", 0, "Skipping RedBoot.msys due to the checksum matches"},
        {"LoaderDiffersInOneByte", "differs", 1, nullptr},
        {"LoaderGrewByAByte", "longer", 1, nullptr},
        {"NoLoaderInPackage", nullptr, 0, "file [RedBoot.msys] not included in the patch package"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        log.text.clear();
        // Each case rewrites the flash loader and removes the package loader first, so no case
        // sees what the previous one left.
        BootLoaderOnFlash(loader);
        fs::remove(root.At("/pkg/RedBoot.msys"));
        std::string mine = loader;
        if (c.packageLoader != nullptr && std::string(c.packageLoader) == "differs")
            mine[4321] = 'M';
        if (c.packageLoader != nullptr && std::string(c.packageLoader) == "longer") mine += 'Q';
        if (c.packageLoader != nullptr) Package("RedBoot.msys", mine);
        Package("zImage", std::string(5 * kBlock + 1, 'z'));  // six blocks of eight

        // The FIS Directory is the last device asked for information, and the erase block size
        // comes back as 4096.
        ASSERT_EQ(UPDTInitPatchInfo(fis.data(), static_cast<int>(fis.size())), 0) << log.text;
        EXPECT_EQ(gEraseBlockSize, kBlock);
        EXPECT_EQ(flash.infoDevices.back(), "FIS Directory");
        if (c.logged != nullptr) {
            EXPECT_TRUE(log.Has(c.logged)) << log.text;
        }
        EXPECT_FALSE(fs::exists(root.At("/tmp/imgbuff.tmp")));

        const UPDTPatchInfo &boot = plan[0];
        EXPECT_EQ(boot.fNeedUpdate, c.loaderWritten);
        EXPECT_EQ(boot.ulStart, 0u);
        EXPECT_EQ(boot.ulSize, 4 * kBlock);
        // A written loader is planned at its file size, 5000 or 5001 bytes, which takes 2 of the 4
        // blocks and leaves 2; a kept one keeps the recorded 3000 bytes, one block, leaving 3.
        EXPECT_EQ(boot.llDataLen, c.loaderWritten ? static_cast<int64_t>(mine.size()) : 3000);
        EXPECT_EQ(boot.nBalance, c.loaderWritten ? 4 - 2 : 4 - 1);

        const UPDTPatchInfo &kernel = plan[1];
        EXPECT_EQ(kernel.fNeedUpdate, 1);
        EXPECT_EQ(kernel.ulStart, 4 * kBlock);
        EXPECT_EQ(kernel.ulSize, 8 * kBlock);
        // 20481 bytes round up to 6 blocks, so 8 - 6 leaves 2.
        EXPECT_EQ(kernel.llDataLen, 5 * kBlock + 1);
        EXPECT_EQ(kernel.nBalance, 2);

        const UPDTPatchInfo &ramdisk = plan[2];  // no file: kept as the flash records it
        EXPECT_EQ(ramdisk.fNeedUpdate, 0);
        EXPECT_EQ(ramdisk.ulStart, 12 * kBlock);
        // With no file the recorded 30000 bytes stand; 7 blocks hold 28672, so it takes all 8 and
        // has no spare.
        EXPECT_EQ(ramdisk.llDataLen, 30000);
        EXPECT_EQ(ramdisk.nBalance, 8 - 8);
        EXPECT_EQ(ramdisk.nBlockDelta, 0);
        EXPECT_TRUE(log.Has("file [rd.gz] not included in the patch package")) << log.text;
        // 0x17000 is 23 blocks of 0x1000.
        EXPECT_TRUE(log.Has("flashsize = 0x00017000, eraseblock = 0x00001000")) << log.text;
    }
}

// When the loader on the flash cannot be compared: a copy that fails writes the package's
// loader; a checksum that cannot be taken keeps the one on the flash.
TEST_F(FisFlash, LoaderThatCannotBeCompared) {
    struct {
        const char *name;
        const char *failingTool;
        int loaderWritten;
        const char *logged;
    } cases[] = {
        {"CopyFails", "/bin/cp", 1, "fail to copy Image ("},
        {"NoChecksum", "/usr/bin/cksum", 0, "Skipping RedBoot.msys due to the checksum matches"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        log.text.clear();
        BootLoaderOnFlash("loader");
        Package("RedBoot.msys", "new loader");
        fs::remove(root.At(c.failingTool));
        // substr(1) drops the leading slash, since Write takes a path relative to the root; the
        // script exits 1, so the tool fails.
        root.Write(std::string(c.failingTool).substr(1), "#!/bin/sh\nexit 1\n");
        fs::permissions(root.At(c.failingTool), fs::perms::owner_all);
        ASSERT_EQ(UPDTInitPatchInfo(fis.data(), static_cast<int>(fis.size())), 0) << log.text;
        EXPECT_EQ(plan[0].fNeedUpdate, c.loaderWritten);
        EXPECT_TRUE(log.Has(c.logged)) << log.text;
        // The real tool link is restored so the next case and later tests find it.
        fs::remove(root.At(c.failingTool));
        fs::create_symlink(c.failingTool, root.At(c.failingTool));
    }
}

TEST_F(FisFlash, PlantedTemporaryNameIsNotFollowed) {
    const std::string victim = root.Write("etc/victim", "precious");
    // A link already sits at the temporary file's name; the victim must stay untouched, the link
    // must be gone, and the equal loaders still compare as a match.
    fs::create_symlink(victim, root.At("/tmp/imgbuff.tmp"));
    BootLoaderOnFlash("loader");
    Package("RedBoot.msys", "loader");
    ASSERT_EQ(UPDTInitPatchInfo(fis.data(), static_cast<int>(fis.size())), 0) << log.text;
    EXPECT_EQ(ReadFile(victim), "precious");
    EXPECT_EQ(plan[0].fNeedUpdate, 0);
    EXPECT_FALSE(fs::exists(root.At("/tmp/imgbuff.tmp")));
}

TEST_F(FisFlash, FilesExceedingTheFlashFail) {
    Package("zImage", std::string(12 * kBlock, 'z'));
    Package("rd.gz", std::string(11 * kBlock + 1, 'r'));
    // Kernel and ramdisk of 12 blocks each cannot fit the 23-block flash, and the call fails.
    EXPECT_EQ(UPDTInitPatchInfo(fis.data(), static_cast<int>(fis.size())), -1);
    EXPECT_TRUE(log.Has("the binary size exceeds flash size limit(total = 24)")) << log.text;

    fs::remove(root.At("/pkg/rd.gz"));
    // With rd.gz gone, a kernel of exactly 23 blocks is still accepted.
    Package("zImage", std::string(23 * kBlock, 'z'));
    EXPECT_EQ(UPDTInitPatchInfo(fis.data(), static_cast<int>(fis.size())), 0) << "exactly full";
}

TEST_F(FisFlash, BadDirectoryOrDevice) {
    struct {
        const char *name;
        std::function<void()> spoil;
        const char *logged;
    } cases[] = {
        {"NoFisDirectory", [this] { fis[5].szName[0] = 'X'; }, "flashsize == 0"},
        {"FisBelowRedBoot", [this] { fis[0].ulFlashBase = 23 * kBlock; },
         "ulAddrMtd7 = 16000, ulAddrMtd0 = 17000, ulSizeMtd7 = 1000"},
        {"UnknownPartitionPlanned", [this] { plan[2].szPartName = "initrd"; },
         "get idx of partition 2 [initrd] fail"},
        {"NoDeviceInformation", [this] { flash.failing = 0x80204D01; }, "fail to get device info"},
        {"FisDeviceUnknown", [this] { Devices({"RedBoot"}); }, "fail to get device info"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        auto savedFis = fis;
        auto savedPlan = plan;
        c.spoil();
        EXPECT_EQ(UPDTInitPatchInfo(fis.data(), static_cast<int>(fis.size())), -1);
        EXPECT_TRUE(log.Has(c.logged)) << log.text;
        fis = savedFis;
        plan = savedPlan;
        // plan = savedPlan can move the vector's buffer, so the global is repointed to it.
        gPatchInfo = plan.data();
        flash.failing = 0;
        Devices({"RedBoot", "zImage", "rd.gz", "vendor", "RedBoot Config", "FIS Directory"});
    }
    fis[0].szName[0] = 'X';  // no "RedBoot" record: its base counts as 0
    // No planned partition is named RedBoot any more, so the missing record does not fail the
    // call.
    plan[0].szPartName = "zImage";
    EXPECT_EQ(UPDTInitPatchInfo(fis.data(), static_cast<int>(fis.size())), 0) << log.text;
    // A null table or a zero count is refused.
    EXPECT_EQ(UPDTInitPatchInfo(nullptr, 6), -1);
    EXPECT_EQ(UPDTInitPatchInfo(fis.data(), 0), -1);
}

TEST_F(FisFlash, BackupDumpsEveryPartition) {
    // The stale file must be gone afterwards, so the backup directory is emptied before the dumps
    // are written.
    root.Write("pkg/b@ckup/stale", "from an earlier run");
    ASSERT_EQ(UPDTBackupOldPartition(fis.data(), static_cast<int>(fis.size())), 0) << log.text;
    for (size_t k = 0; k < fis.size(); ++k) {
        // Each dump is named mtd_ plus the partition name and must equal that partition's bytes on
        // the flash.
        std::string dump = root.At("/pkg/b@ckup/mtd_") + fis[k].szName;
        EXPECT_EQ(ReadFile(dump), flash.Content(k)) << dump;
    }
    EXPECT_FALSE(fs::exists(root.At("/pkg/b@ckup/stale")));
    EXPECT_EQ(Progress(), "P:55:      ");

    // A name with ".." would put its dump outside the backup directory and must be refused.
    fis[2] = FisRecord("../rd.gz", 0, 0, 0);
    Devices({"RedBoot", "zImage", "../rd.gz"});
    EXPECT_EQ(UPDTBackupOldPartition(fis.data(), 3), -1) << "a dump outside its directory";
    // initrd has no device mapping.
    fis[2] = FisRecord("initrd", 0, 0, 0);
    EXPECT_EQ(UPDTBackupOldPartition(fis.data(), 3), -1);
    EXPECT_TRUE(log.Has("fail to get device path")) << log.text;
    EXPECT_EQ(UPDTBackupOldPartition(fis.data(), 0), -1);
}

TEST_F(FisFlash, NamesAndChecksums) {
    EXPECT_EQ(SzUPDTGetDeviceByName("rd.gz"), root.At("/dev/mtd2"));
    // Lookups match the whole name only: "rd" finds neither rd.gz nor anything else.
    EXPECT_EQ(SzUPDTGetDeviceByName("rd"), nullptr);
    EXPECT_TRUE(log.Has("unknown partition name [rd]")) << log.text;
    EXPECT_EQ(SzUPDTGetDeviceByName(nullptr), nullptr);
    EXPECT_EQ(GetIdxByName("FIS Directory", fis.data(), static_cast<int>(fis.size())), 5);
    EXPECT_EQ(GetIdxByName("FIS", fis.data(), static_cast<int>(fis.size())), -1);
    EXPECT_EQ(GetIdxByName(nullptr, fis.data(), 1), -1);

    char crc[16], size[16];
    std::string file = Package("small", "123456789");
    ASSERT_EQ(UPDTGetCksum(file.c_str(), crc, size), 0);
    EXPECT_STREQ(crc, "930766865");  // the POSIX checksum of "123456789"
    EXPECT_STREQ(size, "9");
    // Without cksum no checksum can be taken.
    fs::remove(root.At("/usr/bin/cksum"));
    EXPECT_EQ(UPDTGetCksum(file.c_str(), crc, size), -1);
    EXPECT_TRUE(log.Has("Fail to get checksum of " + file)) << log.text;
}

TEST_F(FisFlash, CopyAndVerifyInChunks) {
    const std::string image = std::string(2500, 'a') + std::string(2500, 'b');
    const std::string file = Package("zImage", image);
    const std::string device = flash.Device(1);
    const std::string before = flash.Content(1);
    // The total counts the bytes of both the copy pass and the verify pass, so the verify pass
    // ends the progress at 100.
    gCopyTotalBytes = 2 * static_cast<int64_t>(image.size());

    ASSERT_EQ(UPDTCopyFile(file.c_str(), device.c_str(), 5000, 1000), 0) << log.text;
    // Bytes past the image keep what the flash held, so the device is written over in place, not
    // cut short.
    EXPECT_EQ(flash.Content(1), image + before.substr(image.size())) << "written in place";
    EXPECT_EQ(Progress(), "P:80:      ");
    ASSERT_EQ(UPDTVerifyFile(file.c_str(), device.c_str(), 5000, 1000), 0) << log.text;
    EXPECT_EQ(Progress(), "P:100:      ");

    std::string other = image;
    // One byte changed in the middle, at offset 2500, must fail the verify.
    other[2500] = 'X';
    const std::string changed = Package("changed", other);
    EXPECT_EQ(UPDTVerifyFile(changed.c_str(), device.c_str(), 5000, 1000), -1);
    EXPECT_TRUE(
        log.Has("compare file [" + changed + "] vs [" + device + "] error at offset 0x2000"))
        << log.text;
}

// A source that ends early would leave a cut image on the flash: never a success.
TEST_F(FisFlash, ShortOrMissingSourceFails) {
    const std::string file = Package("zImage", std::string(3000, 'z'));
    const std::string device = flash.Device(1);
    // The call asks for one byte more than the source holds.
    EXPECT_EQ(UPDTCopyFile(file.c_str(), device.c_str(), 3001, 1024), -1);
    EXPECT_TRUE(log.Has("only 3000 bytes, 3001 bytes needed")) << log.text;
    EXPECT_EQ(UPDTVerifyFile(file.c_str(), device.c_str(), 3001, 1024), -1);

    // A device shorter than the length asked for also fails the verify.
    const std::string shortDevice = root.Write("dev/short", std::string(2000, 'z'));
    EXPECT_EQ(UPDTVerifyFile(file.c_str(), shortDevice.c_str(), 3000, 1024), -1);
    EXPECT_TRUE(log.Has("read file [" + shortDevice + "] error")) << log.text;

    const std::string missing = root.At("/dev/mtd9");
    EXPECT_EQ(UPDTCopyFile(file.c_str(), missing.c_str(), 3000, 1024), -1);
    EXPECT_TRUE(log.Has("open [" + missing + "] error")) << log.text;
    // Opening the target never creates a file.
    EXPECT_FALSE(fs::exists(missing)) << "a device is never created";
    EXPECT_EQ(UPDTCopyFile(missing.c_str(), device.c_str(), 3000, 1024), -1);
    // A zero chunk size or a zero length is refused.
    EXPECT_EQ(UPDTCopyFile(file.c_str(), device.c_str(), 3000, 0), -1);
    EXPECT_EQ(UPDTCopyFile(file.c_str(), device.c_str(), 0, 1024), -1);
    EXPECT_EQ(UPDTVerifyFile(nullptr, device.c_str(), 3000, 1024), -1);
    // gCopyTotalBytes stays 0 from the fixture here, so no progress file appears.
    EXPECT_FALSE(fs::exists(root.At("/tmp/update.progress"))) << "no total, no progress";
}

}  // namespace
