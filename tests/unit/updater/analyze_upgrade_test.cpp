/*
 * Tests of UPDTAnalyzeUpgrade, which checks a package in the working directory against the running
 * system and returns the error number of the first rule it breaks, or 0. The fixture writes a
 * passing baseline under the test root: the system's model and version, a package version file
 * with extract sizes, a partition tool script and a mount table without data volumes. Each case
 * rewrites one of these files, calls Analyze, then compares the result, the patch record, the
 * update log and the message file. The installer variant builds an ext2 image as the system
 * partition and, in an isolated child, checks that tmpRoot is unmounted after every analysis.
 */
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "internal/base/flag_cache.h"
#include "internal/proc/spawn.h"
#include "unit/isolated_child.h"
#include "unit/updater/eligibility_fixture.h"
#include "updater/admission/version_rules.h"

namespace {

using kelo::testing::ExtraMsgLine;

// Writes a VERSION text in key="value" lines, with productversion joining major and minor; (6, 2,
// 23739) gives productversion="6.2" and buildnumber="23739". buildphase is always "0".
std::string VersionText(int major, int minor, int build, const std::string &unique) {
    return "unique=\"" + unique + "\"\nmajorversion=\"" + std::to_string(major) +
           "\"\nminorversion=\"" + std::to_string(minor) + "\"\nbuildphase=\"0\"\n" +
           "productversion=\"" + std::to_string(major) + "." + std::to_string(minor) +
           "\"\nbuildnumber=\"" + std::to_string(build) + "\"\n";
}

// The running system, the package in the working directory, a partition tool that
// reports a large system partition, and a mount table without data volumes.
class AnalyzeUpgradeTest : public kelo::testing::EligibilityTest {
  protected:
    void SetUp() override {
        EligibilityTest::SetUp();
        Arrange();
        // The working directory is saved so TearDown can restore it, and is then moved to pkg
        // because the package is read from the working directory.
        cwd = std::filesystem::current_path();
        std::filesystem::current_path(dir / "pkg");
    }
    void Arrange() {
        // Cached flags are cleared so each case's files are read again instead of an earlier
        // case's values.
        kelo::test::ResetFlagCaches();
        // The message file is removed so MessageFile holds only what this case wrote.
        std::filesystem::remove(dir / "tmp/update.message");
        System(6, 1, 15047);
        Package(6, 2, 23739);
        // The script prints one partition line of 4980480 sectors. An extract size of 400000 fits
        // it, while the "system partition too small" case's 2480001 does not.
        std::string tool = dir.Write("sbin/sfdisk",
                                     "#!/bin/sh\n"
                                     "echo '/dev/sda1 2048 4982527 4980480 fd Linux raid'\n");
        ::chmod(tool.c_str(), 0755);
        // Only /proc is mounted, so there is no data volume for the capacity rule to check.
        dir.Write("proc/mounts", "proc /proc proc rw 0 0\n");
    }
    void TearDown() override {
        std::filesystem::current_path(cwd);
        EligibilityTest::TearDown();
    }
    // The model is taken from keloinfo.conf; the unique in VERSION is "unused". The "system
    // without model" case shows that dropping it from keloinfo.conf alone gives error 8.
    void System(int major, int minor, int build, const std::string &unique = "ds918") {
        dir.Write("etc.defaults/keloinfo.conf", "unique=\"" + unique + "\"\n");
        dir.Write("etc.defaults/VERSION", VersionText(major, minor, build, "unused"));
    }
    // Passing an empty sizes text leaves every extract size out of the file, which gives error 7.
    void Package(int major, int minor, int build, const std::string &unique = "ds918",
                 const std::string &sizes =
                     "extractsize=\"400000\"\n"
                     "packageextractsize=\"1000000\"\n"
                     "indexdbextractsize=\"0\"\n"
                     "kelohdpackimgextractsize=\"0\"\n") {
        dir.Write("pkg/VERSION", VersionText(major, minor, build, unique) + sizes);
    }
    int Analyze(int networkInstall = 0) {
        // The record is reset so values from an earlier call cannot satisfy a later case's
        // expectations.
        patch = UPDT_PATCH_INFO{};
        return UPDTAnalyzeUpgrade(networkInstall, &patch);
    }
    std::filesystem::path cwd;
    UPDT_PATCH_INFO patch{};
};

TEST_F(AnalyzeUpgradeTest, PassesAndKeepsThePackageRecord) {
    EXPECT_EQ(Analyze(), 0);
    EXPECT_EQ(patch.buildNumber, 23739);
    EXPECT_EQ(patch.extractSize, 400000);
    EXPECT_EQ(patch.packageExtractSize, 1000000);
    EXPECT_NE(UpdateLog().find("\tUpgrade from version 6.1.15047 to version 6.2.23739\n"),
              std::string::npos);
    EXPECT_EQ(MessageFile(), "");
}

TEST_F(AnalyzeUpgradeTest, EachRuleStopsWithItsErrorNumber) {
    const std::string sysMsg = ExtraMsgLine(
        "System volume is insufficient to extract upgrade patch, please backup all files and "
        "restore to factory default.");
    const std::string volumeMsg = ExtraMsgLine(
        "Insufficient capacity for update. Please make sure the volume has at least 1954.00 MB "
        "available.");
    struct Case {
        const char *name;
        std::function<void()> arrange;
        int err;
        std::string msg;
    } cases[] = {
        {"no package version file", [this] { std::filesystem::remove(dir / "pkg/VERSION"); }, 7,
         ""},
        {"package without model",
         [this] { dir.Write("pkg/VERSION", "majorversion=6\nminorversion=2\nbuildnumber=2\n"); }, 9,
         ""},
        {"package without sizes", [this] { Package(6, 2, 23739, "ds918", ""); }, 7, ""},
        {"system partition too small",
         [this] {
             // Only extractsize is raised, so the other sizes cannot be what fails the check
             // against the partition.
             Package(6, 2, 23739, "ds918",
                     "extractsize=\"2480001\"\npackageextractsize=\"0\"\n"
                     "indexdbextractsize=\"0\"\nkelohdpackimgextractsize=\"0\"\n");
         },
         16, sysMsg},
        {"system without model",
         [this] { dir.Write("etc.defaults/keloinfo.conf", "os_name=KOS\n"); }, 8, ""},
        {"system version unreadable",
         [this] { dir.Write("etc.defaults/VERSION", "buildnumber=1\n"); }, 6, ""},
        {"system too old", [this] { System(5, 2, 5564); }, 20,
         ExtraMsgLine("Please upgrade to KOS 5.2-5565 first.")},
        {"same build", [this] { System(6, 2, 23739); }, 10, ""},
        {"other model", [this] { Package(6, 2, 23739, "ds920"); }, 12, ""},
        {"old system, full volume",
         [this] {
             // Build 7277 gets the data-volume capacity check and 7278 does not (next case), so
             // the check applies only below that build; volumeMsg asks for 1954.00 MB.
             System(5, 2, 7277);
             dir.Write("proc/mounts", "/dev/vg1 /volume1 ext4 rw 0 0\n");
         },
         16, volumeMsg},
        {"new system, full volume never checked",
         [this] {
             System(5, 2, 7278);
             dir.Write("proc/mounts", "/dev/vg1 /volume1 ext4 rw 0 0\n");
         },
         0, ""},
        {"old system, no volume", [this] { System(5, 2, 7277); }, 0, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Restoring the baseline before each case means each case breaks only the rule it names.
        Arrange();
        c.arrange();
        EXPECT_EQ(Analyze(), c.err);
        EXPECT_EQ(MessageFile(), c.msg);
    }
}

TEST_F(AnalyzeUpgradeTest, ModelIsComparedAfterTheVersionRules) {
    Package(6, 2, 23739, "ds920");
    System(6, 2, 23739);
    // With another model and the same build the result is 10, not 12, so the build rule is tested
    // first; the 12 only appears once the build differs.
    EXPECT_EQ(Analyze(), 10);
    System(6, 1, 15047);
    EXPECT_EQ(Analyze(), 12);
    EXPECT_TRUE(Logged("Org Unique = [ds918], New Unique=[ds920]"));
}

// The installed system sits on an ext2 image standing in for the system partition.
class AnalyzeInstallerTest : public AnalyzeUpgradeTest {
  protected:
    // Builds the partition image from a directory; an empty version text leaves the
    // image without a system.
    bool DiskImage(const std::string &versionText) {
        std::filesystem::remove_all(dir / "disk");
        std::filesystem::create_directories(dir / "disk/etc.defaults");
        if (!versionText.empty()) {
            dir.Write("disk/etc.defaults/VERSION", versionText);
            dir.Write("disk/etc.defaults/keloinfo.conf", "unique=\"ds918\"\n");
        }
        std::filesystem::remove(dir / "dev/sda1");
        // mke2fs -d fills the 4M image from the disk directory, and -F lets it write to a regular
        // file.
        kelo::Command mkfs;
        mkfs.argv = {"/sbin/mke2fs",   "-q", "-F", "-t", "ext2", "-d", dir / "disk",
                     dir / "dev/sda1", "4M"};
        return kelo::RunCommand(mkfs).Succeeded();
    }
    static bool Mount(std::vector<std::string> argv) {
        kelo::Command cmd;
        cmd.argv = std::move(argv);
        return kelo::RunCommand(cmd).Succeeded();
    }
    // The device the mount table names for a mount point.
    static std::string LoopOf(const std::string &mountPoint) {
        std::istringstream mounts(kelo::testing::ReadFile("/proc/self/mounts"));
        std::string device, dir, rest;
        // Reads the device and mount-point fields and skips the rest of each line. An empty result
        // means nothing is mounted there.
        while (mounts >> device >> dir && std::getline(mounts, rest)) {
            if (dir == mountPoint) return device;
        }
        return "";
    }
    bool TmpRootMounted() const {
        std::string mounts = kelo::testing::ReadFile("/proc/self/mounts");
        // The spaces on both sides match the whole mount-point field, not a longer path that
        // starts with it.
        return mounts.find(" " + (dir / "tmpRoot") + " ") != std::string::npos;
    }
};

TEST_F(AnalyzeInstallerTest, ChecksThePackageAgainstTheSystemOnDiskAndUnmounts) {
    // The installer's running root is no system at all: only the disk's counts.
    System(5, 2, 5000);
    std::filesystem::create_directories(dir / "bin");
    // Links to the real tools let the code under test run mkdir, mount and umount inside the test
    // root.
    for (const char *tool : {"mkdir", "mount", "umount"}) {
        std::filesystem::create_symlink(std::string("/bin/") + tool, dir.path() / "bin" / tool);
    }
    std::filesystem::remove(dir / "proc/mounts");
    // The code reads the live mount table through this link, so TmpRootMounted and the code see
    // the same mounts.
    std::filesystem::create_symlink("/proc/self/mounts", dir / "proc/mounts");
    // The body runs in a separate child and returns its failures as text, or a SKIP: reason when
    // no image or loop mount can be made.
    KELO_RUN_ISOLATED([&]() -> std::string {
        kelo::testing::ChildChecks check;
        struct Case {
            const char *name;
            std::string disk;
            int err;
        } cases[] = {
            {"older system on disk", VersionText(6, 1, 15047, "x"), 0},
            {"same build on disk", VersionText(6, 2, 23739, "x"), 0},
            {"newer system on disk", VersionText(6, 2, 23740, "x"), 10},
            {"no system on disk", "", 0},
        };
        for (const Case &c : cases) {
            if (!DiskImage(c.disk)) return "SKIP:cannot build an ext2 image";
            check.Eq(Analyze(1), c.err, c.name);
            check.True(!TmpRootMounted(), std::string(c.name) + ": /tmpRoot left mounted");
        }
        // A partition already mounted there is used as it is, and still unmounted after.
        // The mount table names a block device as it was given, so the image is reached
        // through a device node of its own loop device.
        if (!DiskImage(VersionText(6, 2, 23740, "x"))) return "SKIP:cannot build an ext2 image";
        std::string scratch = dir / "scratch";
        std::filesystem::create_directories(scratch);
        std::filesystem::create_directories(dir / "tmpRoot");
        if (!Mount({"/bin/mount", "-o", "loop", dir / "dev/sda1", scratch})) {
            return "SKIP:cannot mount through a loop device";
        }
        struct stat loop;
        check.True(::stat(LoopOf(scratch).c_str(), &loop) == 0, "loop device of the image");
        // The image file is swapped for a block node with the loop device's number, so the mount
        // table names dev/sda1 as the mounted device.
        std::filesystem::remove(dir / "dev/sda1");
        check.True(::mknod((dir / "dev/sda1").c_str(), S_IFBLK | 0600, loop.st_rdev) == 0,
                   "device node");
        check.True(Mount({"/bin/mount", dir / "dev/sda1", dir / "tmpRoot"}), "mount beforehand");
        // With the newer disk image already mounted, the result is 10 as in the unmounted case.
        check.Eq(Analyze(1), 10, "already mounted");
        check.True(!TmpRootMounted(), "already mounted: /tmpRoot left mounted");
        ::umount(scratch.c_str());

        std::filesystem::remove(dir / "dev/sda1");
        // With no dev/sda1 at all the analysis stops with 5 and still leaves tmpRoot unmounted.
        check.Eq(Analyze(1), 5, "no system partition");
        check.True(!TmpRootMounted(), "no system partition: /tmpRoot left mounted");
        return check.Failures();
    });
}

}  // namespace
