/*
 * Tests KLIBCPopen, KLIBCPopenV and KLIBCPclose together. Each test opens a stream to a child and
 * reads or writes it. It then closes the stream through KLIBCPclose, which is the only place the
 * child's status comes back. The mode string decides which child streams are captured and whether
 * our end is close-on-exec. Bad modes or arguments give a null stream and ERR_BAD_PARAMETERS. A
 * stream that KLIBCPopen did not open is refused and left open.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "kelo/err.h"
#include "kelo/proc.h"
#include "unit/temp_dir.h"

namespace {

// Appends line after line until KLIBCProcFgets returns null, so end of stream and a read error
// both just end the text.
std::string ReadAll(FILE *f) {
    std::string out;
    char buf[256];
    while (KLIBCProcFgets(buf, sizeof buf, f) != nullptr) out += buf;
    return out;
}

struct ReadModeCase {
    const char *mode;
    const char *want;
};

// The child writes one line to each stream; the mode picks what we read.
TEST(Popen, ReadModesPickTheCapturedStreams) {
    // "E" captures stderr instead of stdout and "B" captures both. "e" changes nothing about what
    // is read. Letter order does not matter, since "Er" reads the same as "rE". With "rB", "out"
    // comes before "err" because the script echoes it first.
    const ReadModeCase cases[] = {
        {"r", "out\n"}, {"rE", "err\n"}, {"rB", "out\nerr\n"}, {"re", "out\n"}, {"Er", "err\n"}};
    for (const ReadModeCase &c : cases) {
        FILE *f = KLIBCPopen("/bin/sh", c.mode, "-c", "echo out; echo err >&2",
                             static_cast<char *>(nullptr));
        ASSERT_NE(f, nullptr) << c.mode;
        EXPECT_EQ(ReadAll(f), c.want) << c.mode;
        EXPECT_EQ(KLIBCPclose(f), 0) << c.mode;
    }
}

TEST(Popen, WriteModeFeedsTheChild) {
    kelo::testing::TempDir dir;
    std::string out = dir / "out";
    FILE *f =
        KLIBCPopen("/bin/sh", "w", "-c", "cat > \"$0\"", out.c_str(), static_cast<char *>(nullptr));
    ASSERT_NE(f, nullptr);
    std::fputs("fed through the pipe\n", f);
    EXPECT_EQ(KLIBCPclose(f), 0);
    EXPECT_EQ(kelo::testing::ReadFile(out), "fed through the pipe\n");
}

// The result is a wait status to be decoded with the W macros, not an exit code: "exit 3" gives
// WEXITSTATUS 3, and "kill -9" gives WIFSIGNALED with signal 9.
TEST(Popen, PcloseGivesTheRawWaitStatus) {
    FILE *f = KLIBCPopen("/bin/sh", "r", "-c", "exit 3", static_cast<char *>(nullptr));
    ASSERT_NE(f, nullptr);
    int status = KLIBCPclose(f);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 3);

    f = KLIBCPopen("/bin/sh", "r", "-c", "kill -9 $$", static_cast<char *>(nullptr));
    ASSERT_NE(f, nullptr);
    status = KLIBCPclose(f);
    EXPECT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), 9);
}

// Opening still succeeds here, unlike KLIBCExecl's 255. The failure shows only as an empty read
// and exit status 127 at close.
TEST(Popen, ProgramThatCannotStartExitsWith127) {
    FILE *f = KLIBCPopen("/nonexistent/program", "r", static_cast<char *>(nullptr));
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(ReadAll(f), "");
    int status = KLIBCPclose(f);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 127);
}

TEST(Popen, VectorGivesTheChildItsArguments) {
    // argv[0] is only the program's name. Because sh takes the word after the -c script as $0, "a
    // b" becomes $0 and $1 is unset, so the output is "a b|".
    const char *argv[] = {"custom-name", "-c", "echo \"$0|$1\"", "a b", nullptr};
    FILE *f = KLIBCPopenV("/bin/sh", "r", argv);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(ReadAll(f), "a b|\n");
    EXPECT_EQ(KLIBCPclose(f), 0);
}

TEST(Popen, BadModesAndArguments) {
    // Rejected modes: both directions at once, no letter, an unknown letter, "E" without "r", a
    // trailing space, and "w" before "r".
    for (const char *mode : {"rw", "", "rx", "E", "r ", "wr"}) {
        KLIBCErrSet(0, nullptr, 0);
        EXPECT_EQ(KLIBCPopen("/bin/true", mode, static_cast<char *>(nullptr)), nullptr) << mode;
        EXPECT_EQ(KLIBCErrGet(), ERR_BAD_PARAMETERS) << mode;
    }
    EXPECT_EQ(KLIBCPopen(nullptr, "r", static_cast<char *>(nullptr)), nullptr);
    EXPECT_EQ(KLIBCPopen("/bin/true", nullptr, static_cast<char *>(nullptr)), nullptr);
    EXPECT_EQ(KLIBCPopenV("/bin/true", "r", nullptr), nullptr);
    // A vector with no argv[0] counts as a bad argument, just like a null vector.
    const char *empty[] = {nullptr};
    EXPECT_EQ(KLIBCPopenV("/bin/true", "r", empty), nullptr);
}

// Without "e" our end is left inheritable, as callers that pass it on expect.
TEST(Popen, CloseOnExecOfOurEndFollowsTheMode) {
    for (const char *mode : {"r", "re", "w", "we"}) {
        FILE *f = KLIBCPopen("/bin/cat", mode, static_cast<char *>(nullptr));
        ASSERT_NE(f, nullptr) << mode;
        // fileno gives our end of the pipe; its FD_CLOEXEC bit must be set exactly when the mode
        // holds 'e'.
        bool cloexec = (::fcntl(fileno(f), F_GETFD) & FD_CLOEXEC) != 0;
        EXPECT_EQ(cloexec, std::string(mode).find('e') != std::string::npos) << mode;
        EXPECT_EQ(KLIBCPclose(f), 0) << mode;
    }
}

TEST(Pclose, ForeignStreamStaysOpen) {
    // A tmpfile stream has no child, so KLIBCPclose returns -1 with ERR_PCLOSE_FAILED, and the
    // stream must still accept writes and close normally afterwards.
    FILE *f = std::tmpfile();
    ASSERT_NE(f, nullptr);
    KLIBCErrSet(0, nullptr, 0);
    EXPECT_EQ(KLIBCPclose(f), -1);
    EXPECT_EQ(KLIBCErrGet(), ERR_PCLOSE_FAILED);
    EXPECT_GE(std::fputs("still usable", f), 0);
    EXPECT_EQ(std::fclose(f), 0);

    EXPECT_EQ(KLIBCPclose(nullptr), -1);
    EXPECT_EQ(KLIBCErrGet(), ERR_BAD_PARAMETERS);
}

// Several streams open at once: each close finds its own child.
TEST(Pclose, ManyStreamsCloseInAnyOrder) {
    std::vector<FILE *> streams;
    for (int i = 0; i < 4; ++i) {
        std::string script = "exit " + std::to_string(i + 1);
        streams.push_back(
            KLIBCPopen("/bin/sh", "r", "-c", script.c_str(), static_cast<char *>(nullptr)));
        ASSERT_NE(streams.back(), nullptr);
    }
    // Stream i runs "exit i+1" and the streams close in the order 2, 0, 3, 1. Each status matching
    // i+1 shows that a close waits for its own child and not for whichever one ended first.
    for (int i : {2, 0, 3, 1}) EXPECT_EQ(WEXITSTATUS(KLIBCPclose(streams[i])), i + 1);
}

}  // namespace
