/*
 * Tests flags read from etc.defaults/keloinfo.conf under a temporary system root, and the file
 * helpers they rely on. KLIBCConfIsYes decides which spellings count as yes, the flag getters keep
 * their first answer for the process, and the dual-head check records its answer as one of two
 * marker files under tmp, which outrank the defaults file. FileTouch, FileIsRegular and the build
 * banner are checked on their own.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "kelo/conf.h"
#include "kelo/err.h"
#include "unit/sys_root.h"

using kelo::testing::SysRoot;

namespace {

TEST(ConfIsYes, ValuesAsTheDefaultsFileHoldsThem) {
    // Quotes, letter case and a trailing blank are accepted, but extra letters, an empty value or
    // another key give 0.
    struct Case {
        const char *line;
        int expected;
    } cases[] = {
        {"supportraid=\"YES\"\n", 1}, {"supportraid=yes\n", 1},   {"supportraid=Yes \n", 1},
        {"supportraid=yess\n", 0},    {"supportraid=yesss\n", 0}, {"supportraid=no\n", 0},
        {"supportraid=\n", 0},        {"other=yes\n", 0},
    };
    for (const auto &c : cases) {
        SysRoot root;
        root.Write("etc.defaults/keloinfo.conf", c.line);
        EXPECT_EQ(KLIBCConfIsYes("supportraid"), c.expected) << c.line;
    }
    SysRoot empty;
    EXPECT_EQ(KLIBCConfIsYes("supportraid"), 0) << "no defaults file";
    EXPECT_EQ(KLIBCConfIsYes(nullptr), 0);
}

TEST(FlagCaches, FirstAnswerStaysForTheProcess) {
    SysRoot root;
    std::string conf = root.Write("etc.defaults/keloinfo.conf", "minibox=yes\nsupportraid=no\n");
    EXPECT_EQ(KLIBCIsMinibox(), 1);
    EXPECT_EQ(KLIBCIsSupportRAID(), 0);
    // The rewritten file flips both values, yet the getters keep their first answers.
    root.Write("etc.defaults/keloinfo.conf", "minibox=no\nsupportraid=yes\n");
    EXPECT_EQ(KLIBCIsMinibox(), 1);
    EXPECT_EQ(KLIBCIsSupportRAID(), 0);
}

// yes marks a dual-head answer of 1 and no an answer of 0.
class DualHead : public ::testing::Test {
  protected:
    SysRoot root;
    std::string yes = root.At("/tmp/.dualhead");
    std::string no = root.At("/tmp/.not.dualhead");
    bool Exists(const std::string &p) { return std::filesystem::exists(p); }
};

TEST_F(DualHead, MarkerWinsOverDefaultsFile) {
    root.Write("etc.defaults/keloinfo.conf", "support_dual_head=yes\n");
    root.Write("tmp/.not.dualhead", "");
    EXPECT_EQ(KLIBCIsDualHead(), 0);
    EXPECT_FALSE(Exists(yes));
}

TEST_F(DualHead, FirstReaderCreatesExactlyOneMarker) {
    struct Case {
        const char *conf;
        int answer;
    } cases[] = {{"support_dual_head=\"yes\"\n", 1}, {"support_dual_head=no\n", 0}, {"", 0}};
    for (const auto &c : cases) {
        std::filesystem::remove(yes);
        std::filesystem::remove(no);
        // Resetting the caches makes each case compute its answer again from the current markers
        // and file.
        kelo::test::ResetFlagCaches();
        root.Write("etc.defaults/keloinfo.conf", c.conf);
        EXPECT_EQ(KLIBCIsDualHead(), c.answer) << c.conf;
        // Exactly one marker exists afterwards, matching the answer; an empty defaults file counts
        // as no.
        EXPECT_EQ(Exists(yes), c.answer == 1) << c.conf;
        EXPECT_EQ(Exists(no), c.answer == 0) << c.conf;
        // Cached: a later change of the markers is not seen.
        std::filesystem::remove(yes);
        std::filesystem::remove(no);
        EXPECT_EQ(KLIBCIsDualHead(), c.answer);
    }
}

TEST_F(DualHead, FailedTouchKeepsTheAnswer) {
    root.Write("etc.defaults/keloinfo.conf", "support_dual_head=yes\n");
    // Without tmp the marker cannot be created, but the answer from the defaults file is still
    // returned.
    std::filesystem::remove(root.path() / "tmp");
    EXPECT_EQ(KLIBCIsDualHead(), 1);
}

TEST(FileTouch, CreatesOnlyWhatIsMissing) {
    kelo::testing::TempDir dir;
    std::string existing = dir.Write("f", "content");
    struct stat before, after;
    ASSERT_EQ(::stat(existing.c_str(), &before), 0);
    ::usleep(20000);
    EXPECT_EQ(KLIBCFileTouch(existing.c_str()), 0);
    ASSERT_EQ(::stat(existing.c_str(), &after), 0);
    EXPECT_EQ(before.st_mtim.tv_nsec, after.st_mtim.tv_nsec) << "an existing file is not touched";
    EXPECT_EQ(kelo::testing::ReadFile(existing), "content");

    std::string fresh = dir / "new";
    EXPECT_EQ(KLIBCFileTouch(fresh.c_str()), 0);
    EXPECT_EQ(KLIBCFileIsRegular(fresh.c_str()), 1);

    EXPECT_EQ(KLIBCFileTouch(dir.path().c_str()), -1) << "a directory is no marker";
    EXPECT_EQ(KLIBCFileTouch((dir / "no/such/dir").c_str()), -1);
    EXPECT_EQ(KLIBCFileTouch(nullptr), -1);
    // The null path records ERR_BAD_PARAMETERS in the process-wide error status.
    EXPECT_EQ(KLIBCErrGet(), ERR_BAD_PARAMETERS);
}

TEST(FileIsRegular, FollowsLinksAndRejectsOthers) {
    kelo::testing::TempDir dir;
    std::string file = dir.Write("f", "");
    std::string link = dir / "link";
    ASSERT_EQ(::symlink(file.c_str(), link.c_str()), 0);
    EXPECT_EQ(KLIBCFileIsRegular(file.c_str()), 1);
    // The link to a regular file counts as regular, so the check follows links.
    EXPECT_EQ(KLIBCFileIsRegular(link.c_str()), 1);
    EXPECT_EQ(KLIBCFileIsRegular(dir.path().c_str()), 0);
    EXPECT_EQ(KLIBCFileIsRegular((dir / "missing").c_str()), 0);
    EXPECT_EQ(KLIBCFileIsRegular(nullptr), 0);
}

TEST(BuildBanner, EndsWithTheBuildYear) {
    ::testing::internal::CaptureStdout();
    KLIBCPrintBuildBanner();
    std::string out = ::testing::internal::GetCapturedStdout();
    std::string date = __DATE__;
    // __DATE__ has the form "Mmm dd yyyy", so the text after the last blank is the year.
    std::string year = date.substr(date.rfind(' ') + 1);
    EXPECT_NE(out.find(year), std::string::npos) << out;
    // Apart from the year the banner has a fixed length, plus one line feed.
    EXPECT_EQ(out.size(), 19 + year.size() + 36 + 1) << out;
    EXPECT_EQ(out.back(), '\n');
}

}  // namespace
