/*
 * Runs CheckFsBeforeMount against a real ext2 image made by the host's mke2fs. The superblock
 * state field is forced to each value in the table, and a scripted e2fsck is planted under the
 * SysRoot. Each case checks the returned result, the options the checker received in order, and a
 * line in the captured log. A second test links the host's real e2fsck under the root and uses
 * ReadFsState to see a not-clean image come out clean.
 */
#include "internal/dev/fs_check.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "internal/proc/spawn.h"
#include "unit/log_capture.h"
#include "unit/sys_root.h"

namespace {

namespace fs = std::filesystem;
using kelo::testing::LogCapture;
using kelo::testing::ReadFile;
using kelo::testing::SysRoot;

// ext2's superblock starts at byte 1024, and the state field is 58 bytes into it.
constexpr off_t kStateAt = 1024 + 58;

// A small ext2 file system in a file, made by the host's mke2fs; empty when there is none.
std::string MakeExt2(const SysRoot &root) {
    const std::string image = root / "boot.img";
    kelo::Command mkfs;
    // Both places are tried and a later hit replaces an earlier one, so /usr/sbin wins when both
    // have mke2fs.
    for (const char *dir : {"/sbin", "/usr/sbin"}) {
        std::string path = std::string(dir) + "/mke2fs";
        if (::access(path.c_str(), X_OK) == 0) mkfs.argv = {path, "-q", "-F", "-t", "ext2", image, "1024"};
    }
    if (mkfs.argv.empty()) return {};
    {
        int fd = ::open(image.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
        ::close(fd);
    }
    // An empty return makes the tests skip instead of fail.
    return kelo::RunCommand(mkfs).Succeeded() ? image : std::string();
}

void SetState(const std::string &image, uint16_t state) {
    int fd = ::open(image.c_str(), O_WRONLY | O_CLOEXEC);
    // The value is stored little-endian: state 3 becomes {0x03, 0x00}, written over just those two
    // bytes.
    unsigned char le[2] = {static_cast<unsigned char>(state & 0xff),
                           static_cast<unsigned char>(state >> 8)};
    ASSERT_EQ(::pwrite(fd, le, 2, kStateAt), 2);
    ::close(fd);
}

// A checker that records its options and answers -p and -y with the given statuses.
void PlantChecker(const SysRoot &root, int onP, int onY) {
    // The script appends its first option to "calls", logs "checker says <option>", and exits with
    // onP for -p, onY for -y, and 8 for anything else.
    const std::string calls = root / "calls";
    root.Write("sbin/e2fsck", "#!/bin/sh\necho \"$1\" >>" + calls + "\necho \"checker says $1\"\n"
                              "case \"$1\" in -p) exit " + std::to_string(onP) + ";; -y) exit " +
                              std::to_string(onY) + ";; esac\nexit 8\n");
    // Without the owner execute bit the checker can't be run.
    fs::permissions(root / "sbin/e2fsck", fs::perms::owner_all);
}

struct CheckCase {
    const char *name;
    uint16_t state;  // the superblock's state field
    bool checker;    // the unit has e2fsck
    int onP, onY;
    int result;
    const char *calls;  // the checker's options, one per line
    const char *logged;
};

// Failure messages print the case name instead of raw bytes.
void PrintTo(const CheckCase &c, std::ostream *os) {
    *os << c.name;
}

class FsCheckBeforeMount : public ::testing::TestWithParam<CheckCase> {};

TEST_P(FsCheckBeforeMount, RepairsWhatIsNotCleanAndRefusesWhatStaysBroken) {
    const CheckCase &c = GetParam();
    SysRoot root;
    const std::string image = MakeExt2(root);
    if (image.empty()) GTEST_SKIP() << "no mke2fs on this machine";
    SetState(image, c.state);
    if (c.checker) PlantChecker(root, c.onP, c.onY);
    LogCapture log;
    EXPECT_EQ(kelo::CheckFsBeforeMount(image), c.result);
    // In the clean and no_checker rows the checker never runs, so "calls" is never written and ""
    // is expected.
    EXPECT_EQ(ReadFile(root / "calls"), c.calls);
    EXPECT_TRUE(log.Has(c.logged)) << log.text;
}

// State 1 needs no check. Other states run -p first. A -p exit of 1 counts as repaired. An exit of
// 4 or 8 leads to -y, and if -y also returns 4 or 8 the result is -1. With no checker the mount
// goes ahead and this is logged.
INSTANTIATE_TEST_SUITE_P(
    Table, FsCheckBeforeMount,
    ::testing::Values(
        CheckCase{"clean", 1, true, 0, 0, 0, "", ""},
        CheckCase{"cut_while_mounted", 0, true, 1, 0, 0, "-p\n", "repaired by"},
        CheckCase{"error_flag", 3, true, 0, 0, 0, "-p\n", "checker says -p"},
        CheckCase{"needs_answers", 0, true, 4, 1, 0, "-p\n-y\n", "repaired by"},
        CheckCase{"beyond_repair", 0, true, 4, 4, -1, "-p\n-y\n", "cannot repair: it is not written"},
        CheckCase{"checker_dies", 2, true, 8, 8, -1, "-p\n-y\n", "cannot repair"},
        CheckCase{"no_checker", 0, false, 0, 0, 0, "", "mounted unchecked"}),
    [](const ::testing::TestParamInfo<CheckCase> &info) { return std::string(info.param.name); });

// The host's real e2fsck on a file system a cut left marked in use: afterwards it is clean.
TEST(FsCheckBeforeMountReal, HostCheckerLeavesItClean) {
    SysRoot root;
    const std::string image = MakeExt2(root);
    std::string host;
    for (const char *p : {"/sbin/e2fsck", "/usr/sbin/e2fsck"}) {
        if (::access(p, X_OK) == 0) host = p;
    }
    if (image.empty() || host.empty()) GTEST_SKIP() << "no e2fsprogs on this machine";
    fs::create_directories(root.path() / "sbin");
    fs::create_symlink(host, root.path() / "sbin/e2fsck");
    SetState(image, 0);
    kelo::FsState before;
    // Before the check the image must read as Ext and not clean, so the later clean reading shows
    // the real checker's work.
    ASSERT_TRUE(kelo::ReadFsState(image, &before));
    EXPECT_EQ(before.kind, kelo::FsKind::Ext);
    EXPECT_FALSE(before.clean);
    EXPECT_EQ(kelo::CheckFsBeforeMount(image), 0);
    kelo::FsState after;
    ASSERT_TRUE(kelo::ReadFsState(image, &after));
    EXPECT_TRUE(after.clean);
}

}  // namespace
