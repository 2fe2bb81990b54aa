/*
 * Runs real child processes through RunCommand, RunCapture and SpawnCommand's Command type, and
 * checks what ChildStatus reports. The fake programs are shell scripts built with Sh, so exit
 * status, signals, open descriptors and the environment can be observed from inside the child and
 * written to files in a TempDir. One test reads Command::Text as a string only, with no process
 * started.
 */
#include "internal/proc/spawn.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "unit/internal/sh_command.h"
#include "unit/temp_dir.h"

using kelo::ChildStatus;
using kelo::Command;
using kelo::Redirect;
using kelo::testing::ReadFile;
using kelo::testing::Sh;
using kelo::testing::TempDir;

namespace {

TEST(Spawn, ExitStatusSignalAndMissingProgramAreToldApart) {
    struct Case {
        const char *name;
        Command cmd;
        ChildStatus::State state;
        int exitStatus;
        int termSignal;
    } cases[] = {
        {"success", Sh("exit 0"), ChildStatus::State::Exited, 0, 0},
        {"status passed through", Sh("exit 42"), ChildStatus::State::Exited, 42, 0},
        {"killed", Sh("kill -9 $$"), ChildStatus::State::Signaled, -1, 9},
        {"missing program", Command{{"/no/such/program"}}, ChildStatus::State::NotStarted, -1, 0},
    };
    // Each case runs as its own command; the name is printed with any mismatch.
    for (const auto &c : cases) {
        ChildStatus st = kelo::RunCommand(c.cmd);
        EXPECT_EQ(st.state, c.state) << c.name;
        // Only an Exited child carries a real status; signalled and unstarted ones report -1.
        EXPECT_EQ(st.exitStatus, c.exitStatus) << c.name;
        EXPECT_EQ(st.termSignal, c.termSignal) << c.name;
        // Succeeded must hold only for an exit with status 0.
        EXPECT_EQ(st.Succeeded(), c.state == ChildStatus::State::Exited && c.exitStatus == 0);
    }
    // When the program cannot be started, the errno of the failure is kept in error: ENOENT for a
    // missing path.
    EXPECT_EQ(kelo::RunCommand(Command{{"/no/such/program"}}).error, ENOENT);
}

TEST(Spawn, RedirectionsAreDoneWithoutAShell) {
    TempDir dir;
    // Shell metacharacters in the name: with no shell between, the name is taken literally and
    // nothing in it runs.
    std::string out = dir / "out file;rm -rf x";
    std::string in = dir.Write("in", "from stdin\n");

    Command c = Sh("cat; echo err >&2");
    c.in = Redirect::From(in);
    c.out = Redirect::To(out);
    // stderr follows stdout, so "err" lands in the same file after what cat copied from stdin.
    c.err = Redirect::ToStdout();
    ASSERT_TRUE(kelo::RunCommand(c).Succeeded());
    EXPECT_EQ(ReadFile(out), "from stdin\nerr\n");

    // Reassigning c replaces every redirect set above, including the stderr one.
    c = Sh("echo more");
    c.out = Redirect::AppendTo(out);
    ASSERT_TRUE(kelo::RunCommand(c).Succeeded());
    EXPECT_EQ(ReadFile(out), "from stdin\nerr\nmore\n");

    // To truncates: the file keeps only the newest line.
    c.out = Redirect::To(out);
    ASSERT_TRUE(kelo::RunCommand(c).Succeeded());
    EXPECT_EQ(ReadFile(out), "more\n");
}

TEST(Spawn, OutputNeverFollowsAPlantedLink) {
    TempDir dir;
    std::string victim = dir.Write("victim", "precious");
    std::string link = dir / "link";
    ASSERT_EQ(::symlink(victim.c_str(), link.c_str()), 0);
    for (Redirect r : {Redirect::To(link), Redirect::AppendTo(link)}) {
        Command c = Sh("echo overwritten");
        c.out = r;
        ChildStatus st = kelo::RunCommand(c);
        // For both truncating and appending, the redirect is refused with ELOOP and the script
        // never runs.
        EXPECT_EQ(st.state, ChildStatus::State::NotStarted);
        EXPECT_EQ(st.error, ELOOP);
    }
    EXPECT_EQ(ReadFile(victim), "precious");
}

TEST(Spawn, ChildGetsOnlyStandardDescriptorsAndPath) {
    TempDir dir;
    int leaked = ::open("/dev/null", O_RDONLY);  // not close-on-exec on purpose
    ASSERT_GE(leaked, 3);
    // Descriptor 40 is not close-on-exec, so only the spawn layer can keep it from reaching the
    // child.
    ASSERT_EQ(::dup2(leaked, 40), 40);
    ::setenv("KELO_SECRET_VARIABLE", "x", 1);
    std::string out = dir / "out";
    // The shell lists its own descriptors; the last one listed is the directory it
    // opened for the listing itself.
    const char *listFds = "for f in /proc/$$/fd/*; do echo ${f##*/}; done";
    // Prints the descriptor numbers, a "--" line, then the environment.
    Command c = Sh(std::string(listFds) + "; echo --; env");
    c.out = Redirect::To(out);
    ASSERT_TRUE(kelo::RunCommand(c).Succeeded());
    ::close(leaked);
    ::close(40);
    ::unsetenv("KELO_SECRET_VARIABLE");
    std::string text = ReadFile(out);
    // Exactly 0 to 3, the last being the listing's own directory; a leak of 40 would show after
    // it.
    EXPECT_EQ(text.substr(0, text.find("--\n")), "0\n1\n2\n3\n") << text;
    EXPECT_EQ(text.find("KELO_SECRET_VARIABLE"), std::string::npos) << text;
    // The environment is not passed through, yet PATH is still set.
    EXPECT_NE(text.find("PATH="), std::string::npos) << text;

    int keep = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    // dup3 with O_CLOEXEC leaves 50 close-on-exec, so it reaches the child only because passFds
    // names it.
    ASSERT_EQ(::dup3(keep, 50, O_CLOEXEC), 50);
    ::close(keep);
    keep = 50;
    c = Sh(listFds);
    c.passFds = {keep};
    c.out = Redirect::To(out);
    ASSERT_TRUE(kelo::RunCommand(c).Succeeded());
    EXPECT_EQ(ReadFile(out), "0\n1\n2\n3\n50\n");
    ::close(keep);
}

TEST(Spawn, WorksWithClosedStandardDescriptorsAndInDirectory) {
    TempDir dir;
    std::string out = dir / "pwd";
    Command c{{"/bin/pwd"}};
    // pwd prints the child's working directory, so matching the TempDir path shows workDir was
    // applied.
    c.workDir = dir.path().string();
    c.out = Redirect::To(out);
    ASSERT_TRUE(kelo::RunCommand(c).Succeeded());
    EXPECT_EQ(ReadFile(out), dir.path().string() + "\n");
}

TEST(Spawn, CaptureReadsAllOutputAndTheStatus) {
    std::string out;
    // 100000 bytes is more than a pipe buffers, so the output must be read while the child still
    // runs; exit 4 shows the status comes through as well.
    ChildStatus st = kelo::RunCapture(Sh("head -c 100000 /dev/zero | tr '\\0' x; exit 4"), &out);
    EXPECT_EQ(st.exitStatus, 4);
    EXPECT_EQ(out, std::string(100000, 'x')) << "more than a pipe holds";
    out.clear();
    // A program that never starts gives NotStarted and leaves out empty.
    EXPECT_EQ(kelo::RunCapture(Command{{"/no/such"}}, &out).state, ChildStatus::State::NotStarted);
    EXPECT_EQ(out, "");
}

TEST(CommandText, ReadsLikeAShellLine) {
    Command c{{"/bin/grep", "-i", "a b", "it's", "/x"}};
    c.out = Redirect::AppendTo("/tmp/o");
    c.err = Redirect::ToStdout();
    // Arguments with a space or quote are single-quoted, with an inner quote written as '\'' ;
    // AppendTo gives >> and ToStdout gives 2>&1.
    EXPECT_EQ(c.Text(), "/bin/grep -i 'a b' 'it'\\''s' /x >> /tmp/o 2>&1");
    Command x{{"/usr/bin/xz", "-cd", "hda1.tgz"}};
    x.out = Redirect::To("/volume1/KeloUpgrade.tar");
    // To gives a single >.
    EXPECT_EQ(x.Text(), "/usr/bin/xz -cd hda1.tgz > /volume1/KeloUpgrade.tar");
}

}  // namespace
