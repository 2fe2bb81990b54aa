/*
 * Tests the process helpers that need no credentials. KLIBCProcReadPidFile parses a leading
 * decimal pid, and KLIBCProcAlive reports whether a pid exists. KLIBCProcFgets and KLIBCProcWrite
 * pass data like fgets and write but leave errno untouched. Each helper rejects null, zero or
 * negative arguments.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "kelo/err.h"
#include "kelo/proc.h"
#include "unit/temp_dir.h"

namespace {

TEST(ProcReadPidFile, NumberAtTheStart) {
    kelo::testing::TempDir dir;
    struct Case {
        const char *content;
        int want;
    };
    // Only digits right at the start count. An empty file, text, a leading space, a minus sign, or
    // a number too big for a pid all give 0, while an unreadable path or a null path gives -1.
    const Case cases[] = {
        {"1234\n", 1234}, {"1234", 1234}, {"77 trailing", 77}, {"", 0},
        {"abc", 0},       {" 12", 0},     {"-5", 0},           {"99999999999", 0},
    };
    for (const Case &c : cases) {
        std::string path = dir.Write("pid", c.content);
        EXPECT_EQ(KLIBCProcReadPidFile(path.c_str()), c.want) << "\"" << c.content << "\"";
    }
    EXPECT_EQ(KLIBCProcReadPidFile((dir / "absent").c_str()), -1);
    EXPECT_EQ(KLIBCProcReadPidFile(nullptr), -1);
}

TEST(ProcAlive, LivingAndReapedProcesses) {
    EXPECT_EQ(KLIBCProcAlive(::getpid()), 1);
    pid_t pid = ::fork();
    if (pid == 0) ::_exit(0);
    ASSERT_GT(pid, 0);
    ASSERT_EQ(::waitpid(pid, nullptr, 0), pid);
    // A child that has been waited for no longer exists, so it reads as not alive.
    EXPECT_EQ(KLIBCProcAlive(pid), 0);
    // 0 and -1 would address process groups or everything.
    EXPECT_EQ(KLIBCProcAlive(0), 0);
    EXPECT_EQ(KLIBCProcAlive(-1), 0);
}

// errno is set to EILSEQ before each call; any change afterwards would show that the helper leaked
// its own errno.
TEST(ProcFgetsWrite, PassDataAndKeepErrno) {
    int ends[2];
    ASSERT_EQ(::pipe(ends), 0);
    errno = EILSEQ;
    // All 13 bytes go through in one call: "line one\n" is 9 and "rest" is 4.
    EXPECT_EQ(KLIBCProcWrite(ends[1], "line one\nrest", 13), 13);
    EXPECT_EQ(errno, EILSEQ);
    ::close(ends[1]);
    FILE *in = ::fdopen(ends[0], "r");
    ASSERT_NE(in, nullptr);
    char buf[32];
    ASSERT_EQ(KLIBCProcFgets(buf, sizeof buf, in), buf);
    EXPECT_STREQ(buf, "line one\n");
    // A size of 3 leaves room for two characters and the terminating NUL, so "re" is read now and
    // "st" on the next call.
    ASSERT_EQ(KLIBCProcFgets(buf, 3, in), buf);  // cut at the size, as fgets does
    EXPECT_STREQ(buf, "re");
    ASSERT_NE(KLIBCProcFgets(buf, sizeof buf, in), nullptr);
    EXPECT_STREQ(buf, "st");
    // At end of stream it returns null, and errno still holds the value set before.
    EXPECT_EQ(KLIBCProcFgets(buf, sizeof buf, in), nullptr);
    EXPECT_EQ(errno, EILSEQ);
    std::fclose(in);

    // Writing to a bad descriptor fails without disturbing errno either.
    errno = EILSEQ;
    // ends[1] was closed above, so this write goes to a descriptor that is no longer open.
    EXPECT_EQ(KLIBCProcWrite(ends[1], "x", 1), -1);
    EXPECT_EQ(errno, EILSEQ);
}

// Each call breaks one precondition: a null buffer, a zero size, a null stream, null data, a zero
// length or a negative descriptor.
TEST(ProcFgetsWrite, BadArguments) {
    char buf[8];
    KLIBCErrSet(0, nullptr, 0);
    EXPECT_EQ(KLIBCProcFgets(nullptr, 8, stdin), nullptr);
    EXPECT_EQ(KLIBCErrGet(), ERR_BAD_PARAMETERS);
    EXPECT_EQ(KLIBCProcFgets(buf, 0, stdin), nullptr);
    EXPECT_EQ(KLIBCProcFgets(buf, 8, nullptr), nullptr);
    EXPECT_EQ(KLIBCProcWrite(1, nullptr, 1), -1);
    EXPECT_EQ(KLIBCProcWrite(1, "x", 0), -1);
    EXPECT_EQ(KLIBCProcWrite(-1, "x", 1), -1);
}

}  // namespace
