/*
 * Tests directory enumeration into a string list and the line matcher used to choose names. The
 * fixture fills a temporary directory with two regular files, a subdirectory, a link to a file, a
 * link to a directory, a dangling link and a FIFO. It then allocates the list that each test fills
 * and that TearDown frees. Table-driven cases check which names each mix of type and match flags
 * selects, that new names are appended after existing items, and that bad input returns -1 and
 * sets the error code.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "kelo/err.h"
#include "kelo/list.h"
#include "unit/temp_dir.h"

namespace {

class EnumDir : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_.Write("File.txt", "x");
        dir_.Write("notes.md", "y");
        ASSERT_EQ(::mkdir((dir_ / "sub").c_str(), 0755), 0);
        ASSERT_EQ(::symlink("File.txt", (dir_ / "link").c_str()), 0);
        ASSERT_EQ(::symlink("sub", (dir_ / "dirlink").c_str()), 0);
        // The dangling link and the FIFO are in no expected result, so neither counts as a file or
        // a directory here; the other links count as their targets.
        ASSERT_EQ(::symlink("missing", (dir_ / "dangling").c_str()), 0);
        ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0600), 0);
        // The enumeration takes the address of list_ and may replace the block, so TearDown frees
        // whatever list_ points to at the end.
        list_ = KLIBCSzListAlloc(512);
    }
    void TearDown() override { KLIBCSzListFree(list_); }

    // The tests do not fix the enumeration order, so names are sorted before comparing; byte order
    // puts "File.txt" before "dirlink".
    std::vector<std::string> Sorted() const {
        std::vector<std::string> out;
        for (int i = 0; i < list_->nItem; ++i) out.emplace_back(list_->pszItem[i]);
        std::sort(out.begin(), out.end());
        return out;
    }

    kelo::testing::TempDir dir_;
    PKLIBSZLIST list_ = nullptr;
};

TEST_F(EnumDir, SelectsByTypeFollowingLinks) {
    struct Case {
        int flags;
        const char *pattern;
        std::vector<std::string> want;
    };
    // Flags 0 select what both type flags select; a pattern with no match flag is found anywhere
    // in the name, and prefix matching ignores case only with the case-insensitive flag.
    const Case cases[] = {
        {KLIBC_ENUM_FILE, nullptr, {"File.txt", "link", "notes.md"}},
        {KLIBC_ENUM_DIR, nullptr, {"dirlink", "sub"}},
        {0, nullptr, {"File.txt", "dirlink", "link", "notes.md", "sub"}},
        {KLIBC_ENUM_DIR | KLIBC_ENUM_FILE,
         nullptr,
         {"File.txt", "dirlink", "link", "notes.md", "sub"}},
        {KLIBC_ENUM_FILE, ".txt", {"File.txt"}},
        {KLIBC_ENUM_FILE | KLIBC_MATCH_SUFFIX, ".md", {"notes.md"}},
        {KLIBC_ENUM_FILE | KLIBC_MATCH_PREFIX, "file", {}},
        {KLIBC_ENUM_FILE | KLIBC_MATCH_PREFIX | KLIBC_MATCH_CASE_INSENSITIVE, "file", {"File.txt"}},
    };
    for (const Case &c : cases) {
        // Enumeration appends, so each case starts from an empty list, and the expected result
        // then equals the number of names.
        KLIBCSzListRemoveAll(list_);
        EXPECT_EQ(KLIBCFileEnumDir(dir_.path().c_str(), c.pattern, &list_, c.flags),
                  static_cast<int>(c.want.size()))
            << "flags " << c.flags;
        EXPECT_EQ(Sorted(), c.want) << "flags " << c.flags;
    }
}

TEST_F(EnumDir, AppendsToWhatTheListHolds) {
    ASSERT_EQ(KLIBCSzListPush(&list_, "earlier"), 0);
    // Two directories follow "earlier", yet the result is 3: the call returns the list's total
    // item count, not the number it added.
    EXPECT_EQ(KLIBCFileEnumDir(dir_.path().c_str(), nullptr, &list_, KLIBC_ENUM_DIR), 3);
    EXPECT_STREQ(list_->pszItem[0], "earlier");
}

TEST_F(EnumDir, Failures) {
    EXPECT_EQ(KLIBCFileEnumDir((dir_ / "absent").c_str(), nullptr, &list_, 0), -1);
    EXPECT_EQ(KLIBCErrGet(), ERR_OPEN_FAILED);
    EXPECT_EQ(KLIBCFileEnumDir(nullptr, nullptr, &list_, 0), -1);
    EXPECT_EQ(KLIBCErrGet(), ERR_BAD_PARAMETERS);
    EXPECT_EQ(KLIBCFileEnumDir(dir_.path().c_str(), nullptr, nullptr, 0), -1);
    EXPECT_EQ(KLIBCFileEnumDir(dir_.path().c_str(), nullptr, &list_, -1), -1);
    // None of the failed calls added an item.
    EXPECT_EQ(list_->nItem, 0);
}

struct MatchCase {
    const char *text;
    const char *pattern;
    int flags;
    int want;
};

// The first character of the text decides whether a line is a comment. Suffix matching looks only
// at the end of the first line. Case-insensitive matching upper-cases Unicode, so "ß" can match
// "SS".
TEST(FileLineMatch, Table) {
    const MatchCase cases[] = {
        {"hello world", "o w", 0, 1},
        {"hello", "world", 0, 0},
        {"#hello", "hello", 0, 0},  // comment lines never match
        {";hello", "hello", 0, 0},
        {" #hello", "hello", 0, 1},  // only the very first character counts
        {"abc", "ab", KLIBC_MATCH_PREFIX, 1},
        {"abc", "bc", KLIBC_MATCH_PREFIX, 0},
        {"abc", "abcd", KLIBC_MATCH_PREFIX, 0},
        {"abc\nxyz", "bc", KLIBC_MATCH_SUFFIX, 1},  // the end of the first line
        {"abc\nxyz", "yz", KLIBC_MATCH_SUFFIX, 0},
        {"abc", "abcd", KLIBC_MATCH_SUFFIX, 0},
        {"abc", "", 0, 1},
        {"Straße.TXT", "STRASSE", KLIBC_MATCH_CASE_INSENSITIVE, 1},
        {"Straße.TXT", "STRASSE", 0, 0},
        {"photo.JPG", ".jpg", KLIBC_MATCH_SUFFIX | KLIBC_MATCH_CASE_INSENSITIVE, 1},
        {"Ärger", "är", KLIBC_MATCH_PREFIX | KLIBC_MATCH_CASE_INSENSITIVE, 1},
        {"bad \xff utf8", "BAD", KLIBC_MATCH_CASE_INSENSITIVE, 0},  // cannot be upper-cased
    };
    for (const MatchCase &c : cases) {
        EXPECT_EQ(KLIBCFileLineMatch(c.text, c.pattern, c.flags), c.want)
            << "\"" << c.text << "\" / \"" << c.pattern << "\" flags " << c.flags;
    }
}

TEST(FileLineMatch, BadArguments) {
    // The error code is cleared first, so ERR_BAD_PARAMETERS afterwards shows that the matcher set
    // it; bad input gives 0, not -1.
    KLIBCErrSet(0, nullptr, 0);
    EXPECT_EQ(KLIBCFileLineMatch(nullptr, "a", 0), 0);
    EXPECT_EQ(KLIBCErrGet(), ERR_BAD_PARAMETERS);
    EXPECT_EQ(KLIBCFileLineMatch("a", nullptr, 0), 0);
    EXPECT_EQ(KLIBCFileLineMatch("a", "a", -1), 0);
}

}  // namespace
