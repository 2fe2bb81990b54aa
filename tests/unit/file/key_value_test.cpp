/*
 * Exercises the key-value file helpers. A reader finds a key's value line by line, and a writer
 * rewrites or appends one line by putting a new file in place of the old one. A substring replacer
 * edits files the same way, and they share string helpers for trimming, splitting and matching
 * keys. Reader tests fill the caller's buffer with filler to catch a missing terminator. Writer
 * tests compare the whole file afterwards and check that a failed or finished rewrite leaves no
 * stray file, keeps owner and mode, and flushes data and directory in order. Status is read back
 * through KLIBCErrGet after each call.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "internal/files/durable_replace.h"
#include "kelo/err.h"
#include "kelo/file.h"
#include "unit/isolated_child.h"
#include "unit/temp_dir.h"

using kelo::testing::ReadFile;
using kelo::testing::TempDir;

namespace {

struct ValueCase {
    const char *name;
    const char *content;
    int expectedResult;  // value length + 1, or 0 for not found
    const char *expectedValue;
};

// Test listings name a case by its fault, not by its bytes.
void PrintTo(const ValueCase &c, std::ostream *os) {
    *os << c.name;
}

class KeyValueRead : public ::testing::TestWithParam<ValueCase> {};

TEST_P(KeyValueRead, ValueOutcome) {
    const ValueCase &c = GetParam();
    TempDir dir;
    std::string path = dir.Write("VERSION", c.content);
    char buf[64];
    // Filler bytes, so EXPECT_STREQ passes only if the reader wrote the value and its terminator.
    std::memset(buf, 'X', sizeof buf);
    // Flags 0 asks for the first matching line.
    int ret = KLIBCFileGetKeyValue(path.c_str(), "k", buf, sizeof buf, 0);
    EXPECT_EQ(ret, c.expectedResult);
    if (c.expectedResult > 0) {
        EXPECT_STREQ(buf, c.expectedValue);
    } else {
        // Not found is a return of 0, not -1, and still sets ERR_NOT_FOUND.
        EXPECT_EQ(KLIBCErrGet(), ERR_NOT_FOUND);
    }
}

// Rules shown here: a line with nothing after the sign, or a bare key, ends the search as not
// found even when a later line matches, yet blanks after the sign count as an empty value. Comment
// signs count only in the first column. The key is trimmed and unquoted, leading equals signs are
// skipped, and only the outer pair of double quotes is removed, so ""q"" gives "q" of length 3,
// returned as 4.
INSTANTIATE_TEST_SUITE_P(
    LineSyntax, KeyValueRead,
    ::testing::Values(ValueCase{"Plain", "k=abc\n", 4, "abc"},
                      ValueCase{"QuotedKeepsInnerBlank", "k=\"a b\"\n", 4, "a b"},
                      ValueCase{"BlanksOutsideQuotesTrimmed", "k= \"x\" \n", 2, "x"},
                      ValueCase{"EmptyQuotesFound", "k=\"\"\n", 1, ""},
                      ValueCase{"BlanksOnlyFound", "k=   \n", 1, ""},
                      ValueCase{"NothingAfterSignNotFound", "k=\nk=1\n", 0, nullptr},
                      ValueCase{"BareKeyStopsSearch", "k\nk=1\n", 0, nullptr},
                      ValueCase{"CommentSkipped", "#k=1\nk=2\n", 2, "2"},
                      ValueCase{"SemicolonComment", ";k=1\nk=2\n", 2, "2"},
                      ValueCase{"CommentSignAfterBlankIsKeyText", " #k=1\nk=2\n", 2, "2"},
                      ValueCase{"KeyTrimmedAndUnquoted", " \"k\" =v\n", 2, "v"},
                      ValueCase{"LeadingEqualsSkipped", "==k=v\n", 2, "v"},
                      ValueCase{"LaterEqualsBelongToValue", "k=a=b\n", 4, "a=b"},
                      ValueCase{"FirstMatchWins", "k=1\nk=2\n", 2, "1"},
                      ValueCase{"LastLineWithoutNewline", "x=1\nk=tail", 5, "tail"},
                      ValueCase{"CarriageReturnTrimmed", "k=dos\r\n", 4, "dos"},
                      ValueCase{"OnlyOnePairOfQuotes", "k=\"\"q\"\"\n", 4, "\"q\""},
                      ValueCase{"SingleQuotesKept", "k='s'\n", 4, "'s'"},
                      ValueCase{"CaseSensitiveKey", "K=1\n", 0, nullptr},
                      ValueCase{"PrefixKeyDoesNotMatch", "kk=1\n", 0, nullptr}),
    [](const auto &info) { return std::string(info.param.name); });

// abcd needs 5 bytes with its terminator. Size 4 fails, a null buffer of size 0 returns the 5
// needed, and exactly 5 is enough.
TEST(KeyValueReadBuffer, TooSmallFailsAndNullBufferAsksForSize) {
    TempDir dir;
    std::string path = dir.Write("f", "k=abcd\n");
    char buf[4] = {'u', 'u', 'u', 'u'};
    EXPECT_EQ(KLIBCFileGetKeyValue(path.c_str(), "k", buf, 4, 0), -1);
    EXPECT_EQ(KLIBCErrGet(), ERR_BUFFER_TOO_SMALL);
    EXPECT_EQ(std::string(buf, 4), "uuuu") << "a value that does not fit leaves the buffer alone";
    EXPECT_EQ(KLIBCFileGetKeyValue(path.c_str(), "k", nullptr, 0, 0), 5);
    char exact[5];
    EXPECT_EQ(KLIBCFileGetKeyValue(path.c_str(), "k", exact, 5, 0), 5);
    EXPECT_STREQ(exact, "abcd");
}

// With the last-match flag the later line wins, and 22 returns 3.
TEST(KeyValueReadBuffer, LastMatchModeTakesLastLine) {
    TempDir dir;
    std::string path = dir.Write("f", "k=1\nk=22\n");
    char buf[8];
    EXPECT_EQ(KLIBCFileGetKeyValue(path.c_str(), "k", buf, sizeof buf, KLIBC_KEY_VALUE_LAST_MATCH),
              3);
    EXPECT_STREQ(buf, "22");
}

TEST(KeyValueReadErrors, BadInputIsRejected) {
    TempDir dir;
    char buf[8];
    struct Case {
        const char *name;
        std::string path;
        const char *key;
        char *buffer;
        int size;
        int flags;
        int code;
    } cases[] = {
        {"null path", "", "k", buf, 8, 0, ERR_BAD_PARAMETERS},
        {"negative flags", dir / "f", "k", buf, 8, -1, ERR_BAD_PARAMETERS},
        {"null key", dir / "f", nullptr, buf, 8, 0, ERR_BAD_PARAMETERS},
        {"null buffer with size", dir / "f", "k", nullptr, 8, 0, ERR_BAD_PARAMETERS},
        {"missing file", dir / "missing", "k", buf, 8, 0, ERR_OPEN_FAILED},
        {"directory", dir.path().string(), "k", buf, 8, 0, ERR_OPEN_FAILED},
    };
    // The file exists, so the first four cases fail on their parameters alone, while the last two
    // fail on opening a missing name or a directory.
    dir.Write("f", "k=1\n");
    for (const auto &c : cases) {
        // An empty path string stands for a null pointer.
        const char *path = c.path.empty() ? nullptr : c.path.c_str();
        EXPECT_EQ(KLIBCFileGetKeyValue(path, c.key, c.buffer, c.size, c.flags), -1) << c.name;
        EXPECT_EQ(KLIBCErrGet(), c.code) << c.name;
    }
}

// A null format writes key=value and a newline, as the expected outputs show.
struct WriteCase {
    const char *name;
    const char *before;
    const char *format;
    const char *after;
};

// Test listings name a case by its fault, not by its bytes.
void PrintTo(const WriteCase &c, std::ostream *os) {
    *os << c.name;
}

class KeyValueWrite : public ::testing::TestWithParam<WriteCase> {};

TEST_P(KeyValueWrite, Rewrites) {
    const WriteCase &c = GetParam();
    TempDir dir;
    std::string path = dir.Write("f", c.before);
    // A successful write returns 1.
    ASSERT_EQ(KLIBCFileSetKeyValue(path.c_str(), "k", "new", c.format), 1);
    EXPECT_EQ(ReadFile(path), c.after);
}

// A matching line keeps its key part as written, blanks and quotes included, and loses everything
// after the sign, and later duplicates are removed. A comment line never matches, so a new line is
// appended, after a newline added to an unterminated last line. A custom format gets the key, then
// the value. A bare key line gains the value, dropping its trailing carriage return but keeping a
// leading one.
INSTANTIATE_TEST_SUITE_P(
    Writer, KeyValueWrite,
    ::testing::Values(
        WriteCase{"RawKeyKept", "a=1\n k =old rest\nb=2\n", nullptr, "a=1\n k =new\nb=2\n"},
        WriteCase{"QuotedRawKeyKept", "\"k\"=old\n", nullptr, "\"k\"=new\n"},
        WriteCase{"DuplicatesDropped", "k=1\nx=2\nk=3\n", nullptr, "k=new\nx=2\n"},
        WriteCase{"CommentLineUntouched", "#k=1\n", nullptr, "#k=1\nk=new\n"},
        WriteCase{"AppendedAfterLineWithoutNewline", "x=1", nullptr, "x=1\nk=new\n"},
        WriteCase{"AppendedToEmptyFile", "", nullptr, "k=new\n"},
        WriteCase{"MessageFormat", "other=1\nextra=2\nk=\"old\"\n", "%s=\"%s\"\n",
                  "other=1\nextra=2\nk=\"new\"\n"},
        WriteCase{"BareKeyLineReplaced", "k\n", nullptr, "k=new\n"},
        WriteCase{"BareKeyAfterCarriageReturnKeepsIt", "\rk\r\n", nullptr, "\rk=new\n"}),
    [](const auto &info) { return std::string(info.param.name); });

// The writer stores the inner quotes verbatim, and the reader removes only the outer pair, so the
// 8-character value returns 9.
TEST(KeyValueWriteFile, MissingFileIsCreatedWithOneLine) {
    TempDir dir;
    std::string path = dir / "created";
    ASSERT_EQ(KLIBCFileSetKeyValue(path.c_str(), "extramsg", "say \"hi\"", "%s=\"%s\"\n"), 1);
    EXPECT_EQ(ReadFile(path), "extramsg=\"say \"hi\"\"\n");
    char buf[32];
    EXPECT_EQ(KLIBCFileGetKeyValue(path.c_str(), "extramsg", buf, sizeof buf, 0), 9);
    EXPECT_STREQ(buf, "say \"hi\"");
}

// The rewrite must carry over uid, gid and the set-user-ID bit. Changing the owner needs root, so
// the test skips otherwise.
TEST(KeyValueWriteFile, KeepsOwnerGroupAndMode) {
    if (::geteuid() != 0) GTEST_SKIP() << "changing owners needs root";
    TempDir dir;
    std::string path = dir.Write("f", "k=1\n");
    ASSERT_EQ(::chown(path.c_str(), 1234, 5678), 0);
    ASSERT_EQ(::chmod(path.c_str(), 04640), 0);
    ASSERT_EQ(KLIBCFileSetKeyValue(path.c_str(), "k", "2", nullptr), 1);
    struct stat st;
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 1234u);
    EXPECT_EQ(st.st_gid, 5678u);
    EXPECT_EQ(st.st_mode & 07777, 04640u);
}

// What a cut leaves is what was flushed: the new file already has its final owner and
// mode when its data is flushed, and its directory is flushed once it holds the new name.
TEST(KeyValueWriteFile, OwnerModeAndNameAreFlushed) {
    if (::geteuid() != 0) GTEST_SKIP() << "changing owners needs root";
    TempDir dir;
    std::string path = dir.Write("conf/f", "k=1\n");
    ASSERT_EQ(::chown(path.c_str(), 1234, 5678), 0);
    ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
    struct Flush {
        std::string path;
        struct stat st;
        std::string atName;  // what the target's name held then
    };
    std::vector<Flush> flushes;
    // Runs on every flush with the flushed descriptor and path. It records that descriptor's
    // metadata and what the target name holds at that moment.
    kelo::test::SetFlushObserver([&](int fd, const std::string &flushed) {
        Flush f{flushed, {}, ReadFile(path)};
        ::fstat(fd, &f.st);
        flushes.push_back(f);
    });
    ASSERT_EQ(KLIBCFileSetKeyValue(path.c_str(), "k", "2", nullptr), 1);
    // Cleared before the assertions, so no later flush calls into this test's captured locals.
    kelo::test::SetFlushObserver({});

    // Exactly two flushes happen. First comes the new regular file, already 0640 and owned
    // 1234:5678, while the name still holds the old text. Then comes the directory, once the name
    // holds the new text.
    ASSERT_EQ(flushes.size(), 2u);
    EXPECT_TRUE(S_ISREG(flushes[0].st.st_mode)) << flushes[0].path;
    EXPECT_EQ(flushes[0].st.st_mode & 07777, 0640u);
    EXPECT_EQ(flushes[0].st.st_uid, 1234u);
    EXPECT_EQ(flushes[0].st.st_gid, 5678u);
    EXPECT_EQ(flushes[0].atName, "k=1\n") << "the data is flushed before the rename";
    EXPECT_TRUE(S_ISDIR(flushes[1].st.st_mode)) << flushes[1].path;
    EXPECT_EQ(flushes[1].atName, "k=2\n") << "the directory is flushed after the rename";
}

// Targets the writer must refuse: a directory and a FIFO fail at opening, while a 2 GiB regular
// file fails with ERR_WRITE_FAILED.
TEST(KeyValueWriteFile, FailuresLeaveEverythingAsItWas) {
    struct Case {
        const char *name;
        std::function<void(const std::string &path)> make;
        int code;
    } cases[] = {
        {"directory", [](const std::string &p) { ASSERT_EQ(::mkdir(p.c_str(), 0755), 0); },
         ERR_OPEN_FAILED},
        {"fifo", [](const std::string &p) { ASSERT_EQ(::mkfifo(p.c_str(), 0644), 0); },
         ERR_OPEN_FAILED},
        {"larger than any key-value file",
         [](const std::string &p) {
             int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
             ASSERT_GE(fd, 0);
             ASSERT_EQ(::write(fd, "k=1\n", 4), 4);
             ASSERT_EQ(::ftruncate(fd, 2LL << 30), 0);  // a 2 GiB value, sparse
             ::close(fd);
         },
         ERR_WRITE_FAILED},
    };
    for (const auto &c : cases) {
        TempDir dir;
        std::string path = dir / "f";
        c.make(path);
        struct stat before {};
        ASSERT_EQ(::stat(path.c_str(), &before), 0);
        EXPECT_EQ(KLIBCFileSetKeyValue(path.c_str(), "k", "v", nullptr), -1) << c.name;
        EXPECT_EQ(KLIBCErrGet(), c.code) << c.name;
        EXPECT_EQ(KLIBCFileReplaceSubStr(path.c_str(), "k", "v"), -1) << c.name;
        struct stat after {};
        ASSERT_EQ(::stat(path.c_str(), &after), 0);
        // The same inode, size and modification nanoseconds show the file was neither replaced nor
        // written.
        EXPECT_EQ(after.st_ino, before.st_ino) << c.name << ": not replaced";
        EXPECT_EQ(after.st_size, before.st_size) << c.name;
        EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec) << c.name << ": not written";
        size_t entries = 0;
        for ([[maybe_unused]] const auto &e : std::filesystem::directory_iterator(dir.path()))
            ++entries;
        // Only the target remains, so the failed call left no temporary file behind.
        EXPECT_EQ(entries, 1u) << c.name << ": no temporary file left";
        // The reader refuses the same names at once, whatever a value's length.
        EXPECT_EQ(KLIBCFileGetKeyValue(path.c_str(), "k", nullptr, 0, 0), -1) << c.name;
    }
}

// With umask 027, a new file gets 0666 & ~027 = 0640.
TEST(KeyValueWriteFile, CreatedExclusivelyWithTheUsualMode) {
    TempDir dir;
    std::string path = dir / "new";
    mode_t old = ::umask(027);
    EXPECT_EQ(KLIBCFileSetKeyValue(path.c_str(), "k", "v", nullptr), 1);
    ::umask(old);
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u) << "0666 less the umask";
}

TEST(KeyValueWriteFile, UnwritableDirectoryChangesNothing) {
    TempDir dir;
    std::string path = dir.Write("locked/f", "k=1\n");
    std::string locked = dir / "locked";
    // Inside the isolated run the directory is made read-only. Rewriting an existing file and
    // creating a new one there must both fail with ERR_OPEN_FAILED.
    KELO_RUN_ISOLATED([&] {
        kelo::testing::ChildChecks check;
        // A read-only bind mount: root ignores directory modes.
        bool readOnly = ::mount(locked.c_str(), locked.c_str(), nullptr, MS_BIND, nullptr) == 0 &&
                        ::mount(nullptr, locked.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY,
                                nullptr) == 0;
        check.True(readOnly, "read-only bind mount");
        check.Eq(KLIBCFileSetKeyValue(path.c_str(), "k", "2", nullptr), -1, "rewrite");
        check.Eq(KLIBCErrGet(), ERR_OPEN_FAILED, "rewrite status");
        check.Eq(KLIBCFileSetKeyValue((locked + "/new").c_str(), "k", "2", nullptr), -1, "create");
        check.Eq(KLIBCErrGet(), ERR_OPEN_FAILED, "create status");
        return check.Failures();
    });
    // Outside the isolated run, the file must still hold its old line.
    EXPECT_EQ(ReadFile(path), "k=1\n");
}

// A successful set, a replacement with one match and one with none must each leave only the target
// in the directory.
TEST(KeyValueWriteFile, NoTemporaryFileLeftBehind) {
    TempDir dir;
    std::string path = dir.Write("f", "k=1\n");
    ASSERT_EQ(KLIBCFileSetKeyValue(path.c_str(), "k", "2", nullptr), 1);
    ASSERT_EQ(KLIBCFileReplaceSubStr(path.c_str(), "2", "3"), 1);
    ASSERT_EQ(KLIBCFileReplaceSubStr(path.c_str(), "zz", "3"), 0);
    size_t entries = 0;
    for ([[maybe_unused]] const auto &e : std::filesystem::directory_iterator(dir.path()))
        ++entries;
    EXPECT_EQ(entries, 1u);
}

TEST(KeyValueWriteFile, BadParameters) {
    // A null path or value is refused, while the format may be null.
    EXPECT_EQ(KLIBCFileSetKeyValue(nullptr, "k", "v", nullptr), -1);
    EXPECT_EQ(KLIBCErrGet(), ERR_BAD_PARAMETERS);
    EXPECT_EQ(KLIBCFileSetKeyValue("/x", "k", nullptr, nullptr), -1);
    EXPECT_EQ(KLIBCErrGet(), ERR_BAD_PARAMETERS);
}

// Matches are taken left to right, without overlap, and the output is not scanned again. aab has
// one match at offset 1, giving ab. aaaa has two, giving aa, not a. A replacement containing the
// search text is not matched again. The number of replacements is returned.
TEST(ReplaceSubStr, ReplacesWithoutOverlapOrRescan) {
    TempDir dir;
    struct Case {
        const char *before, *from, *to, *after;
        int count;
    } cases[] = {
        {"aab\n", "ab", "b", "ab\n", 1},
        {"aaaa\n", "aa", "a", "aa\n", 2},
        {"x\nab ab\nlast ab", "ab", "abab", "x\nabab abab\nlast abab", 3},
        {"keep\n", "zz", "y", "keep\n", 0},
    };
    for (const auto &c : cases) {
        std::string path = dir.Write("f", c.before);
        EXPECT_EQ(KLIBCFileReplaceSubStr(path.c_str(), c.from, c.to), c.count) << c.before;
        EXPECT_EQ(ReadFile(path), c.after) << c.before;
        if (c.count == 0) {
            EXPECT_EQ(KLIBCErrGet(), ERR_NOT_FOUND);
        }
    }
    // An empty search string is refused, and a directory cannot be opened.
    EXPECT_EQ(KLIBCFileReplaceSubStr((dir / "f").c_str(), "", "x"), -1);
    EXPECT_EQ(KLIBCErrGet(), ERR_BAD_PARAMETERS);
    EXPECT_EQ(KLIBCFileReplaceSubStr(dir.path().c_str(), "a", "x"), -1);
    EXPECT_EQ(KLIBCErrGet(), ERR_OPEN_FAILED);
}

// Returns 1 only when the value equals the given text ignoring case. An empty value, a missing key
// or a missing file all return 0 rather than an error.
TEST(CheckKeyValue, ComparesIgnoringCase) {
    TempDir dir;
    std::string path = dir.Write("f", "a=YES\nb=no\nc=\n");
    EXPECT_EQ(KLIBCFileCheckKeyValue(path.c_str(), "a", "yes"), 1);
    EXPECT_EQ(KLIBCFileCheckKeyValue(path.c_str(), "b", "yes"), 0);
    EXPECT_EQ(KLIBCFileCheckKeyValue(path.c_str(), "c", ""), 0) << "no value is not found";
    EXPECT_EQ(KLIBCFileCheckKeyValue(path.c_str(), "missing", "yes"), 0);
    EXPECT_EQ(KLIBCFileCheckKeyValue((dir / "nofile").c_str(), "a", "yes"), 0);
}

// Trims spaces, tabs, carriage returns and newlines but not vertical tabs, then removes one pair
// of double quotes when both ends have one; a lone quote stays. The return is the result's length,
// and a null destination works in place.
TEST(TrimSpace, TrimsThenUnquotesOnePair) {
    struct Case {
        const char *in, *out;
    } cases[] = {
        {" \t\r\nabc \n", "abc"}, {"\" a \"", " a "},   {"\"", "\""}, {"\"\"", ""},
        {" \"x\" ", "x"},         {"\"a\"b\"", "a\"b"}, {"", ""},     {"\v x", "\v x"},
    };
    for (const auto &c : cases) {
        char copy[32];
        std::strcpy(copy, c.in);
        char dst[32];
        EXPECT_EQ(KLIBCStrTrimSpace(copy, dst), static_cast<int>(std::strlen(c.out))) << c.in;
        EXPECT_STREQ(dst, c.out);
        EXPECT_EQ(KLIBCStrTrimSpace(copy, nullptr), static_cast<int>(std::strlen(c.out)));
        EXPECT_STREQ(copy, c.out) << "in place";
    }
    char text[] = "  abc";
    // A destination inside the source is refused.
    EXPECT_EQ(KLIBCStrTrimSpace(text, text + 1), -1) << "destination inside the source";
    EXPECT_EQ(KLIBCErrGet(), ERR_BAD_PARAMETERS);
    EXPECT_EQ(KLIBCStrTrimSpace(nullptr, nullptr), -1);
}

// Unlike strsep, empty pieces between separators are skipped. Once the text is used up, every call
// returns null, as does a null cursor.
TEST(StrSep, SkipsEmptyPieces) {
    char text[] = "==a==b=";
    char *cursor = text;
    EXPECT_STREQ(KLIBCStrSep(&cursor, "="), "a");
    EXPECT_STREQ(KLIBCStrSep(&cursor, "="), "b");
    EXPECT_EQ(KLIBCStrSep(&cursor, "="), nullptr);
    EXPECT_EQ(KLIBCStrSep(&cursor, "="), nullptr);
    EXPECT_EQ(KLIBCStrSep(nullptr, "="), nullptr);
}

TEST(LineKeyMatch, MatchesTrimmedKeyPartAndCutsLine) {
    char line[] = " \"key\" = value\n";
    // The part before the sign is trimmed and unquoted before the comparison, so "key" with its
    // blanks matches.
    EXPECT_EQ(KLIBCFileLineKeyMatch(line, "key"), 1);
    EXPECT_STREQ(line, " \"key\" ") << "the line is cut at its first equals sign";
    char comment[] = "#key=1";
    // A line starting with # never matches, a bare key matches, and a line of only signs does not
    // match even an empty key.
    EXPECT_EQ(KLIBCFileLineKeyMatch(comment, "key"), 0);
    char bare[] = "key\n";
    EXPECT_EQ(KLIBCFileLineKeyMatch(bare, "key"), 1);
    char onlySigns[] = "===";
    EXPECT_EQ(KLIBCFileLineKeyMatch(onlySigns, ""), 0);
    EXPECT_EQ(KLIBCFileLineKeyMatch(nullptr, "key"), 0);
    EXPECT_EQ(KLIBCErrGet(), ERR_BAD_PARAMETERS);
}

}  // namespace
