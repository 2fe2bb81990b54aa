// RCPartitionConfigs against a stand-in partition tool under the test root.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "internal/base/sys_paths.h"
#include "kelo/fs.h"
#include "unit/temp_dir.h"

namespace {

class PartitionConfigs : public ::testing::Test {
  protected:
    void SetUp() override {
        // The stand-in records its arguments and prints the prepared output.
        std::string tool = root_.Write("sbin/sfdisk",
                                       "#!/bin/sh\n"
                                       "printf '%s\\n' \"$@\" > \"${0%/*}/args\"\n"
                                       "cat \"${0%/*}/output\"\n");
        ASSERT_EQ(::chmod(tool.c_str(), 0755), 0);
        std::filesystem::create_directories(root_.path() / "dev");
        ASSERT_EQ(::symlink("/dev/null", (root_ / "dev/null").c_str()), 0);
        kelo::test::SetSysPathRoot(root_.path().c_str());
    }
    void TearDown() override { kelo::test::SetSysPathRoot(nullptr); }
    void Output(const std::string &text) { root_.Write("sbin/output", text); }
    std::string Args() const { return kelo::testing::ReadFile(root_ / "sbin/args"); }

    kelo::testing::TempDir root_;
};

// The fields are device, start, end, sectors and id. The return value is the sectors field:
// 4982527 - 2048 + 1 = 4980480. The id is read as hex, so "fd" is 0xfd. Only the first line is
// read.
TEST_F(PartitionConfigs, ReadsTheFirstLine) {
    Output(
        "/dev/sda1 2048 4982527 4980480 fd Linux raid autodetect\n"
        "/dev/sda2 4982528 9176831 4194304 82 Linux swap\n");
    int64_t start = -1;
    int id = -1;
    EXPECT_EQ(RCPartitionConfigs(1, "sda", &start, &id), 4980480);
    EXPECT_EQ(start, 2048);
    EXPECT_EQ(id, 0xfd);
    // A bare disk name gets "/dev/" in front, and the partition number is passed as -N1.
    EXPECT_EQ(Args(), "-l\n-uS\n-N1\n/dev/sda\n");

    // Tabs and runs of spaces separate fields. A disk name that already has "/dev/" is passed
    // unchanged.
    Output("/dev/sdb3\t63   \t100\t38 \t83\tLinux\n");
    EXPECT_EQ(RCPartitionConfigs(3, "/dev/sdb", &start, &id), 38);
    EXPECT_EQ(start, 63);
    EXPECT_EQ(id, 0x83);
    EXPECT_EQ(Args(), "-l\n-uS\n-N3\n/dev/sdb\n");
    // Null out-pointers are allowed, and the size is still returned.
    EXPECT_EQ(RCPartitionConfigs(3, "sdb", nullptr, nullptr), 38);
}

// A line must have text after the id. Every number field must be all digits, non-negative and in
// range, and the id must be hex. On any failure start and id keep their -7.
TEST_F(PartitionConfigs, MalformedOutputFails) {
    const char *outputs[] = {
        "/dev/sda1 2048 4982527 4980480 fd\n",  // ends right after the id
        "/dev/sda1 2048 4982527 4980480 fd",
        "/dev/sda1 2048 4982527 4980480\n",
        "/dev/sda1 2048\n",
        "\n",
        "",
        "/dev/sda1 * 2048 4982527 4980480 fd Linux\n",  // a boot flag shifts the fields
        "/dev/sda1 2048x 4982527 4980480 fd Linux\n",
        "/dev/sda1 2048 4982527 49804z0 fd Linux\n",
        "/dev/sda1 -2048 4982527 4980480 fd Linux\n",
        "/dev/sda1 2048 4982527 4980480 zz Linux\n",
        "/dev/sda1 2048 4982527 99999999999999999999 fd Linux\n",
    };
    for (const char *out : outputs) {
        Output(out);
        int64_t start = -7;
        int id = -7;
        EXPECT_EQ(RCPartitionConfigs(1, "sda", &start, &id), -1) << "\"" << out << "\"";
        EXPECT_EQ(start, -7) << "\"" << out << "\"";
        EXPECT_EQ(id, -7) << "\"" << out << "\"";
    }
}

// If "args" never appears, none of these three calls started the tool.
TEST_F(PartitionConfigs, BadArgumentsNeverRunTheTool) {
    Output("/dev/sda1 2048 4982527 4980480 fd Linux\n");
    EXPECT_EQ(RCPartitionConfigs(0, "sda", nullptr, nullptr), -1);
    EXPECT_EQ(RCPartitionConfigs(1, nullptr, nullptr, nullptr), -1);
    // A name that does not fit the argument would name another disk once cut.
    EXPECT_EQ(RCPartitionConfigs(1, std::string(60, 'd').c_str(), nullptr, nullptr), -1);
    EXPECT_FALSE(std::filesystem::exists(root_.path() / "sbin/args"));
}

TEST_F(PartitionConfigs, MissingToolFails) {
    ASSERT_EQ(::unlink((root_ / "sbin/sfdisk").c_str()), 0);
    EXPECT_EQ(RCPartitionConfigs(1, "sda", nullptr, nullptr), -1);
}

}  // namespace
