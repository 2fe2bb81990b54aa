// Children must start with descriptors 0, 1 and 2 only, whatever this process has open.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <regex>
#include <sstream>
#include <string>

#include "kelo/proc.h"
#include "unit/temp_dir.h"

namespace {

// Descriptors above 2 in an "ls -l /proc/self/fd" listing, other than the one ls
// itself holds open on that directory.
std::string Leaks(const std::string &listing) {
    static const std::regex entry(R"(\s(\d+) -> (.*)$)");
    static const std::regex lsOwn(R"(/proc/\d+/fd)");
    std::istringstream in(listing);
    std::string line;
    std::string leaks;
    while (std::getline(in, line)) {
        std::smatch m;
        if (!std::regex_search(line, m, entry)) continue;
        if (std::stoi(m[1]) <= 2 || std::regex_match(m[2].str(), lsOwn)) continue;
        leaks += line + "\n";
    }
    return leaks;
}

class FdLeak : public ::testing::Test {
  protected:
    void SetUp() override {
        // Open on purpose without close-on-exec: a file, both ends of a pipe, and a
        // stream from KLIBCPopen (its end is made inheritable without "e").
        strayFile_ = ::open("/dev/null", O_RDONLY);
        ASSERT_GE(strayFile_, 3);
        ASSERT_EQ(::pipe(strayPipe_), 0);
        strayStream_ = KLIBCPopen("/bin/cat", "w", static_cast<char *>(nullptr));
        ASSERT_NE(strayStream_, nullptr);
    }
    void TearDown() override {
        ::close(strayFile_);
        ::close(strayPipe_[0]);
        ::close(strayPipe_[1]);
        if (strayStream_ != nullptr) {
            EXPECT_EQ(KLIBCPclose(strayStream_), 0);
        }
    }

    kelo::testing::TempDir dir_;
    int strayFile_ = -1;
    int strayPipe_[2] = {-1, -1};
    FILE *strayStream_ = nullptr;
};

TEST_F(FdLeak, PopenChild) {
    FILE *f = KLIBCPopen("/bin/ls", "r", "-l", "/proc/self/fd", static_cast<char *>(nullptr));
    ASSERT_NE(f, nullptr);
    std::string listing;
    char buf[512];
    while (KLIBCProcFgets(buf, sizeof buf, f) != nullptr) listing += buf;
    EXPECT_EQ(KLIBCPclose(f), 0);
    ASSERT_NE(listing.find(" 0 -> "), std::string::npos) << listing;
    EXPECT_EQ(Leaks(listing), "");
}

// 0xAB does not ask for descriptors to be closed; none may leak anyway.
TEST_F(FdLeak, ExeclChild) {
    std::string out = dir_ / "listing";
    EXPECT_EQ(KLIBCExecl("/bin/sh", KLIBC_EXEC_KEEP_CWD_OPTIONS, "-c",
                         "ls -l /proc/self/fd > \"$0\"", out.c_str(), static_cast<char *>(nullptr)),
              0);
    std::string listing = kelo::testing::ReadFile(out);
    ASSERT_NE(listing.find(" 0 -> "), std::string::npos) << listing;
    EXPECT_EQ(Leaks(listing), "");
}

TEST_F(FdLeak, ExecChild) {
    std::string out = dir_ / "listing";
    EXPECT_EQ(KLIBCExec("/bin/sh", "-c", "ls -l /proc/self/fd > \"$0\"", out.c_str(), nullptr), 0);
    std::string listing = kelo::testing::ReadFile(out);
    ASSERT_NE(listing.find(" 0 -> "), std::string::npos) << listing;
    EXPECT_EQ(Leaks(listing), "");
}

}  // namespace
