/*
 * Checks the report writers against a temporary root from SysRoot: the fixed-width progress record
 * from UPDTSetProgress and UPDTOverwriteFile, the time-stamped lines UPDTWriteUpdateLog appends,
 * the status KLIBCErrorLogSet leaves when an append fails, and the in-place swap of extramsg by
 * UPDTWriteExtraMsg. The lock test forks a child that holds flock on the progress file. Two pipes
 * order the steps: the child reports that it holds the lock, the parent runs the writers, then the
 * parent lets the child exit. Each test builds its own root, so tests share no files.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <regex>
#include <string>

#include "kelo/err.h"
#include "kelo/report.h"
#include "unit/sys_root.h"

using kelo::testing::ReadFile;
using kelo::testing::SysRoot;

namespace {

class Progress : public ::testing::Test {
  protected:
    SysRoot root;
    // Initialised after root because members are initialised in declaration order; put above root,
    // it would call At on an unconstructed object.
    std::string progress = root.At("/tmp/update.progress");
};

TEST_F(Progress, RecordsAreClampedAndOverwriteInPlace) {
    struct Step {
        char stage;
        int value;
        const char *file;
    } steps[] = {
        {'P', 150, "P:100:      "},  // created, clamped
        {'C', 5, "C:5:        "},    // shorter: old tail stays, length never shrinks
        {'A', -21, "A:-21:      "},  // negative values are written as they are
        {'P', 0,
         "P:0:       "
         " "},                               // 12 bytes still
        {'R', -100000, "R:-100000:      "},  // longer record grows the file
    };
    // Steps run in order, and each expected file depends on what the earlier steps left. For
    // example, "C:5:" plus six spaces is 10 bytes, but the file stays at 12 because the 12-byte
    // "P:100:      " came first.
    for (const auto &s : steps) {
        EXPECT_EQ(UPDTSetProgress(s.stage, s.value), 0);
        EXPECT_EQ(ReadFile(progress), s.file) << s.stage << s.value;
    }
}

// Anyone may open the progress file read-only and hold its lock for good: after the
// retries the record reaches the front end whole, in a new file renamed over the name.
TEST_F(Progress, LockHeldElsewhereIsReplacedAfterTheRetries) {
    ASSERT_EQ(UPDTSetProgress('P', 10), 0);
    // ready carries the child's lock result to the parent; release keeps the child, and so the
    // lock, alive until the parent writes to it.
    int ready[2], release[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(release), 0);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        int fd = ::open(progress.c_str(), O_RDWR);
        // The parent waits for this byte, so it never writes before the lock exists; 'n' makes the
        // parent stop at the check that follows.
        char c = ::flock(fd, LOCK_EX) == 0 ? 'y' : 'n';
        (void)!::write(ready[1], &c, 1);
        (void)!::read(release[0], &c, 1);  // hold the lock until the parent is done
        ::_exit(0);
    }
    char c = 0;
    ASSERT_EQ(::read(ready[0], &c, 1), 1);
    ASSERT_EQ(c, 'y');
    // The file still reads P:10 afterwards, so -2 means nothing was written.
    EXPECT_EQ(UPDTOverwriteFile(progress.c_str(), "X", 0), -2)
        << "a caller that asked not to wait is told the lock is busy";
    EXPECT_EQ(ReadFile(progress), "P:10:      ");
    // The inode under the lock is kept, so the write that follows can be seen to put a different
    // file under the name.
    struct stat held {};
    ASSERT_EQ(::stat(progress.c_str(), &held), 0);
    EXPECT_EQ(UPDTSetProgress('C', -26), 0);
    EXPECT_EQ(ReadFile(progress), "C:-26:      ");
    struct stat fresh {};
    ASSERT_EQ(::stat(progress.c_str(), &fresh), 0);
    EXPECT_NE(fresh.st_ino, held.st_ino) << "the locked file itself is not written";
    (void)!::write(release[1], "x", 1);
    ::waitpid(pid, nullptr, 0);
    for (int fd : {ready[0], ready[1], release[0], release[1]}) ::close(fd);
    EXPECT_EQ(UPDTSetProgress('C', 50), 0) << "free again once the other process let go";
}

TEST_F(Progress, MissingDirectoryFailsAndALinkIsReplacedNotFollowed) {
    EXPECT_EQ(UPDTOverwriteFile(root.At("/nodir/update.progress").c_str(), "x", 1), -1);
    std::string target = root.Write("victim", "precious");
    ASSERT_EQ(::symlink(target.c_str(), progress.c_str()), 0);
    EXPECT_EQ(UPDTSetProgress('P', 10), 0);
    EXPECT_EQ(ReadFile(target), "precious") << "a link planted in /tmp is never followed";
    struct stat st {};
    // lstat inspects the name itself; stat would follow a surviving link to the victim and report
    // a regular file anyway.
    ASSERT_EQ(::lstat(progress.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(ReadFile(progress), "P:10:      ");
}

TEST(UpdateLog, LinesAreStampedAndAppended) {
    SysRoot root;
    // The regex allows exactly two lines, so a null message must add nothing to the log.
    UPDTWriteUpdateLog("Start of the update...");
    UPDTWriteUpdateLog(nullptr);
    UPDTWriteUpdateLog("Failed to accomplish the update! (errno = 21)");
    std::string log = ReadFile(root.At("/var/log/keloupdate.log"));
    // The stamp is year/month/day, a space, hours:minutes:seconds and a tab; regex_match must
    // cover the whole log, so no extra byte may appear.
    std::string stamp = R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2}\t)";
    EXPECT_TRUE(
        std::regex_match(log, std::regex(stamp + R"(Start of the update\.\.\.\n)" + stamp +
                                         R"(Failed to accomplish the update! \(errno = 21\)\n)")))
        << log;
}

// Text from a package's version fields must not move the cursor, recolour or forge a
// line of the log on a terminal: every control character becomes a visible escape.
TEST(UpdateLog, ControlCharactersAreWrittenVisibly) {
    SysRoot root;
    // Each escape is written as \x plus two lowercase hex digits; printable bytes such as "[2J"
    // and ".23739" stay as they are.
    UPDTWriteUpdateLog("Upgrade from version 6.1.7278 to version 6.2\x1b[2J\r\nFAKE\t\x7f.23739");
    std::string log = ReadFile(root.At("/var/log/keloupdate.log"));
    const std::string tail = "\tUpgrade from version 6.1.7278 to version "
                             "6.2\\x1b[2J\\x0d\\x0aFAKE\\x09\\x7f.23739\n";
    ASSERT_GE(log.size(), tail.size());
    EXPECT_EQ(log.substr(log.size() - tail.size()), tail) << log;
    // A single newline shows that the embedded \r\n did not start a second log line.
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1);
}

TEST(UpdateLog, AppendFailuresSetTheStatus) {
    SysRoot root;
    EXPECT_EQ(KLIBCErrorLogSet(nullptr, "x"), -1);
    EXPECT_EQ(KLIBCErrGet(), ERR_BAD_PARAMETERS);
    // A missing parent directory reports ERR_OPEN_FAILED, while a null path reports
    // ERR_BAD_PARAMETERS.
    EXPECT_EQ(KLIBCErrorLogSet(root.At("/missing/dir/log").c_str(), "x"), -1);
    EXPECT_EQ(KLIBCErrGet(), ERR_OPEN_FAILED);
}

TEST(MessageFile, ExtraMsgReplacedInPlace) {
    SysRoot root;
    std::string msg = root.Write("tmp/update.message", "extramsg=\"old\"\nother=\"keep\"\n");
    // The new value goes between the quotes as given, so its inner quotes are not escaped, and the
    // other line stays unchanged.
    UPDTWriteExtraMsg("<a href=\"x\">new</a>");
    EXPECT_EQ(ReadFile(msg), "extramsg=\"<a href=\"x\">new</a>\"\nother=\"keep\"\n");
}

}  // namespace
