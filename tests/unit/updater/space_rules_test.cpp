/*
 * Checks the updater's space rules against a fake root. System-partition capacity comes from a
 * scripted sfdisk or, with RAID support on, from the size of dev/md0. Resize eligibility depends
 * on where partition 3 starts, data volumes are sorted out of proc/mounts, and the decompress
 * check weighs a package's sizes against a volume's free space. Each test first writes the fake
 * tool or files, then calls the rule and reads the return value, the log lines and
 * tmp/update.message. Flag caches are reset around every test, and again after a config change, so
 * a setting read earlier is not reused.
 */
#include "updater/admission/space_rules.h"

#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statfs.h>

#include <filesystem>
#include <string>

#include "internal/base/flag_cache.h"
#include "unit/isolated_child.h"
#include "unit/updater/eligibility_fixture.h"

namespace {

using kelo::testing::ExtraMsgLine;

class SpaceRulesTest : public kelo::testing::EligibilityTest {
  protected:
    void SetUp() override {
        EligibilityTest::SetUp();
        // Cleared both before and after, so a keloinfo.conf value cached by an earlier test, such
        // as supportraid, does not carry into this one.
        kelo::test::ResetFlagCaches();
    }
    void TearDown() override {
        kelo::test::ResetFlagCaches();
        EligibilityTest::TearDown();
    }
    // A partition tool that prints one line for partition 1 and one for partition 3;
    // an empty line stands for a failing query.
    void PartitionTool(const std::string &p1, const std::string &p3) {
        // The script picks its answer by its third argument, -N1 or -N3; any other query, or a
        // partition whose line was left empty, reaches the exit 1 branch and so fails.
        std::string script = "#!/bin/sh\ncase \"$3\" in\n";
        if (!p1.empty()) script += "-N1) echo '" + p1 + "' ;;\n";
        if (!p3.empty()) script += "-N3) echo '" + p3 + "' ;;\n";
        script += "*) exit 1 ;;\nesac\n";
        std::string path = dir.Write("sbin/sfdisk", script);
        ::chmod(path.c_str(), 0755);
    }
};

// Derives the end sector as start + sectors - 1; for example, Part(1, 2048, 4980480) gives
// "/dev/sda1 2048 4982527 4980480 fd Linux raid autodetect".
std::string Part(int n, int64_t start, int64_t sectors) {
    return "/dev/sda" + std::to_string(n) + " " + std::to_string(start) + " " +
           std::to_string(start + sectors - 1) + " " + std::to_string(sectors) +
           " fd Linux raid autodetect";
}

// Capacity is half the sector count, in KiB, and must cover extractSize plus 10240 KiB: 4980480
// sectors give 2490240 KiB, so 2490240 - 10240 passes and one more fails. Partitions of 530082 or
// 273042 sectors count as 361431 KiB when partition 3 starts at sector 1333332 or later; otherwise
// the real size applies, such as 530082 / 2 = 265041.
TEST_F(SpaceRulesTest, SystemPartitionCapacityFromThePartitionTable) {
    struct Case {
        const char *name;
        int64_t p1Sectors;
        int64_t p3Start;  // 0: the partition 3 query fails
        int64_t extractSize;
        int result;
    } cases[] = {
        {"large partition", 4980480, 9000000, 400000, 1},
        {"capacity exactly the need", 4980480, 9000000, 2490240 - 10240, 1},
        {"one KiB short", 4980480, 9000000, 2490240 - 10240 + 1, 0},
        {"resizeable 530082 at the limit", 530082, 1333332, 361431 - 10240, 1},
        {"resizeable 530082 one KiB short", 530082, 1333332, 361431 - 10240 + 1, 0},
        {"resizeable 273042", 273042, 1333332, 361431 - 10240, 1},
        {"partition 3 too low: real size", 530082, 1333331, 265041 - 10240, 1},
        {"partition 3 too low: one KiB short", 530082, 1333331, 265041 - 10240 + 1, 0},
        {"other size is never resized", 530084, 1333332, 265042 - 10240 + 1, 0},
        {"partition 3 unknown: real size", 530082, 0, 265041 - 10240, 1},
        {"partition 3 unknown: one KiB short", 530082, 0, 265041 - 10240 + 1, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Only partition 3's start varies across the cases; its length stays at 1000 sectors.
        PartitionTool(Part(1, 2048, c.p1Sectors), c.p3Start == 0 ? "" : Part(3, c.p3Start, 1000));
        EXPECT_EQ(UPDTCheckSystemPartitionSize(c.extractSize), c.result);
    }
}

TEST_F(SpaceRulesTest, UnknownSystemPartitionSizeIsNotEnough) {
    PartitionTool("", "");
    // With the capacity unknown, even a zero extractSize is refused.
    EXPECT_EQ(UPDTCheckSystemPartitionSize(0), 0);
    EXPECT_TRUE(Logged("RCPartitionConfigs(/dev/sda1) failed"));
    PartitionTool("/dev/sda1 2048 4982527 4980480 fd", "");  // line ends after the id
    EXPECT_EQ(UPDTCheckSystemPartitionSize(0), 0);

    // With supportraid set to yes, the capacity is taken from dev/md0 under the fake root, even
    // though partition 1's line is complete.
    dir.Write("etc.defaults/keloinfo.conf", "supportraid=\"yes\"\n");
    // Without this reset, the flag cached by the earlier calls would keep RAID support off.
    kelo::test::ResetFlagCaches();
    PartitionTool(Part(1, 2048, 4980480), "");
    EXPECT_EQ(UPDTCheckSystemPartitionSize(0), 0) << "no RAID device";
    EXPECT_TRUE(Logged("Failed to open [" + dir.At("/dev/md0") + "]"));
    // A regular file of 4096 zero bytes opens, but it is no block device, so the size ioctl fails.
    dir.Write("dev/md0", std::string(4096, '\0'));
    EXPECT_EQ(UPDTCheckSystemPartitionSize(0), 0) << "not a block device";
    EXPECT_TRUE(Logged("Failed to ioctl get size [BLKGETSIZE64]"));
}

// Resizing needs partition 1 of exactly 530082 or 273042 sectors (530083 is refused) and partition
// 3 starting at sector 1333332 or later; the log names the start that was too low.
TEST_F(SpaceRulesTest, ResizeableOnlyWithPartitionThreeBeyondTheGrowth) {
    PartitionTool(Part(1, 2048, 530082), Part(3, 1333332, 1000));
    EXPECT_EQ(UPDTIsSystemPartitionResizeable(530082), 1);
    EXPECT_EQ(UPDTIsSystemPartitionResizeable(273042), 1);
    EXPECT_EQ(UPDTIsSystemPartitionResizeable(530083), 0);
    PartitionTool(Part(1, 2048, 530082), Part(3, 1333331, 1000));
    EXPECT_EQ(UPDTIsSystemPartitionResizeable(530082), 0);
    EXPECT_TRUE(Logged("System Partition is not resizeable. (1333331)"));
    // After the refusal, the real 265041 KiB applies, so a need of 265041 - 10240 + 1 + 10240 =
    // 265042 is logged as short.
    EXPECT_EQ(UPDTCheckSystemPartitionSize(265041 - 10240 + 1), 0);
    EXPECT_TRUE(Logged("System Partition is not sufficient. (265041 < 265042)"));
    // A failing partition 3 query also refuses the resize, and the log names dev/sda3.
    PartitionTool(Part(1, 2048, 530082), "");
    EXPECT_EQ(UPDTIsSystemPartitionResizeable(530082), 0);
    EXPECT_TRUE(Logged("RCPartitionConfigs(/dev/sda3) failed"));
}

// Data volumes come from the mount table; an internal volume whose mount point does not
// exist on this machine has no free space at all.
TEST_F(SpaceRulesTest, DataVolumeClassification) {
    // Only a writable, non-union mount at /volume1 is counted as internal here; USB, SATA, X and
    // Gluster mounts are external, and /volume1a is not accepted as a volume name.
    struct Case {
        const char *name;
        const char *mounts;
        int result;
        const char *count;  // the walk's log line, when an internal volume was seen
    } cases[] = {
        {"no volume", "proc /proc proc rw 0 0\n", 0, nullptr},
        {"external volumes only",
         "/dev/sdq1 /volumeUSB1/usbshare vfat rw 0 0\n/dev/sdr1 /volumeSATA1 ext4 rw 0 0\n"
         "/dev/x /volumeX2 ext4 rw 0 0\n/dev/g /volumeGluster1 fuse.glusterfs rw 0 0\n",
         0, nullptr},
        {"unsupported volume name", "/dev/vg1 /volume1a ext4 rw 0 0\n", 0, nullptr},
        {"read-only internal volume", "/dev/vg1 /volume1 ext4 ro,relatime 0 0\n", 0, nullptr},
        {"union mount", "none /volume1 aufs rw 0 0\n", 0, nullptr},
        {"internal volume without room", "/dev/vg1 /volume1 ext4 rw,relatime 0 0\n", -1,
         "Find [1] internal volume, external volume count= [0]"},
        {"internal volume among external ones",
         "/dev/sdq1 /volumeUSB1 vfat rw 0 0\n/dev/vg1 /volume1 ext4 rw 0 0\n", -1,
         "Find [2] internal volume, external volume count= [1]"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        dir.Write("proc/mounts", c.mounts);
        // The message file and the collected logs are cleared, so each case is judged on its own
        // output only.
        std::filesystem::remove(dir / "tmp/update.message");
        logs.clear();
        EXPECT_EQ(CheckPackageSizeFullVolume(1), c.result);
        // The full-volume check never writes the message; CheckPackageSize writes it exactly when
        // it refuses.
        EXPECT_FALSE(Exists("tmp/update.message"));
        EXPECT_EQ(CheckPackageSize(1), c.result);
        EXPECT_EQ(Exists("tmp/update.message"), c.result != 0);
        const std::string err = "err=" + std::to_string(c.result);
        EXPECT_TRUE(Logged("CheckPackageSizeFullVolume, " + err));
        EXPECT_TRUE(Logged("CheckPackageSize, " + err));
        if (c.count != nullptr) {
            // Both functions log the same walk count, each under its own bracketed name.
            EXPECT_TRUE(Logged(std::string("[CheckPackageSizeFullVolume] ") + c.count));
            EXPECT_TRUE(Logged(std::string("[CheckPackageSize] ") + c.count));
        } else {
            // Without an internal volume, no log line may mention one.
            for (const std::string &line : logs) {
                EXPECT_EQ(line.find("internal volume"), std::string::npos) << line;
            }
        }
    }
}

// A missing proc/mounts refuses both checks, but unlike a full internal volume it leaves no
// message.
TEST_F(SpaceRulesTest, UnreadableMountTableIsNoRoomWithoutAMessage) {
    std::filesystem::remove(dir / "proc/mounts");
    EXPECT_EQ(CheckPackageSizeFullVolume(0), -1);
    EXPECT_EQ(CheckPackageSize(0), -1);
    EXPECT_FALSE(Exists("tmp/update.message"));
}

// The figure is size / 512 rounded down, plus one, printed with two decimals: 1000000 gives 1953 +
// 1 = 1954.00, 511 gives 0 + 1 = 1.00, and 512 gives 2.00.
TEST_F(SpaceRulesTest, MessageStatesTheNeedInMegabytes) {
    dir.Write("proc/mounts", "/dev/vg1 /volume1 ext4 rw 0 0\n");
    struct Case {
        int64_t size;
        const char *mb;
    } cases[] = {{1000000, "1954.00"}, {0, "1.00"}, {512, "2.00"}, {511, "1.00"}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.size);
        // Each refusal rewrites the message, so the file must hold only this case's line.
        ASSERT_EQ(CheckPackageSize(c.size), -1);
        EXPECT_EQ(MessageFile(), ExtraMsgLine(std::string("Insufficient capacity for update. "
                                                          "Please make sure the volume has at "
                                                          "least ") +
                                              c.mb + " MB available."));
    }
}

// Every input here is refused with 0: a zero sum, logged as Bad parameters 0; -5 + 4 = -1; a path
// with no volume; and two INT64_MAX sizes whose sum cannot fit in int64_t.
TEST_F(SpaceRulesTest, DecompressSpaceRejectsNonsense) {
    UPDT_PATCH_INFO patch{};
    EXPECT_EQ(UPDTCheckDecompressSpace(dir.path().c_str(), &patch), 0) << "all sizes 0";
    EXPECT_TRUE(Logged("Bad parameters 0"));
    patch.extractSize = -5;
    patch.packageExtractSize = 4;
    EXPECT_EQ(UPDTCheckDecompressSpace(dir.path().c_str(), &patch), 0) << "negative sum";
    patch.extractSize = 1;
    EXPECT_EQ(UPDTCheckDecompressSpace((dir / "missing").c_str(), &patch), 0) << "no volume";
    patch.extractSize = INT64_MAX;
    patch.packageExtractSize = INT64_MAX;
    EXPECT_EQ(UPDTCheckDecompressSpace(dir.path().c_str(), &patch), 0) << "overflowing sum";
}

// On a tmpfs of fixed size: the sum plus 10240 KiB must not exceed the free space.
TEST_F(SpaceRulesTest, DecompressSpaceBoundary) {
    std::string volume = dir / "volume";
    std::filesystem::create_directories(volume);
    // Mounting runs in an isolated child; when tmpfs cannot be mounted, the run is reported as
    // skipped instead of failed.
    KELO_RUN_ISOLATED([&]() -> std::string {
        kelo::testing::ChildChecks check;
        if (::mount("tmpfs", volume.c_str(), "tmpfs", 0, "size=16m") != 0) {
            return "SKIP:cannot mount tmpfs";
        }
        struct statfs st;
        check.True(::statfs(volume.c_str(), &st) == 0, "statfs");
        // Free space as the check sees it: available blocks times block size, shifted down to KiB.
        auto freeKiB = static_cast<int64_t>((st.f_bsize * st.f_bavail) >> 10);
        UPDT_PATCH_INFO patch{};
        patch.packageExtractSize = 100;
        patch.indexdbExtractSize = 20;
        patch.hdpackExtractSize = 3;
        // The other sizes add up to 100 + 20 + 3 = 123 KiB, plus the 10240 KiB reserve, so an
        // extractSize of freeKiB - others makes the need exactly freeKiB.
        const int64_t others = 123 + 10240;
        patch.extractSize = freeKiB - others - 1;
        check.Eq(UPDTCheckDecompressSpace(volume.c_str(), &patch), 1, "one KiB to spare");
        patch.extractSize = freeKiB - others;
        check.Eq(UPDTCheckDecompressSpace(volume.c_str(), &patch), 1, "exactly the need");
        patch.extractSize = freeKiB - others + 1;
        check.Eq(UPDTCheckDecompressSpace(volume.c_str(), &patch), 0, "one KiB short");
        ::umount(volume.c_str());
        return check.Failures();
    });
}

}  // namespace
