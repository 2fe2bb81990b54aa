/*
 * Runs UPDTMain inside the test process against a SysRoot, with stdout and every log line
 * captured. The tests check option parsing, the settings each option leaves in UPDTSettings(),
 * which mode a command line selects and the exit status it returns. Settings are read after Run
 * returns, so they hold what the last run left. An initrd directory under the root marks the
 * running system; removing it makes the driver act as the installer. UPDTExitStatus and
 * UPDTExecute are also called directly.
 */
#include <getopt.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <filesystem>
#include <string>
#include <vector>

#include "internal/base/log.h"
#include "internal/proc/termination.h"
#include "unit/sys_root.h"
#include "updater/common/execute.h"
#include "updater/modes/driver.h"

using kelo::testing::ReadFile;
using kelo::testing::SysRoot;

namespace {

// One captured log call: its syslog priority and its formatted text, which begins with the source
// position.
struct LogLine {
    int priority;
    std::string text;
};

// Runs the driver in this process against a temporary appliance root, the way the
// framework runs the binary: argv as given, stdout and syslog captured.
class CommandLine : public ::testing::Test {
  protected:
    void SetUp() override {
        // Saved because some modes chdir into the package directory; TearDown returns here.
        ASSERT_NE(::getcwd(cwd_, sizeof cwd_), nullptr);
        // Every log line of a run goes into logs_ instead of syslog.
        kelo::test::SetLogSink([this](int prio, const std::string &text) {
            logs_.push_back({prio, text});
        });
        root_.Write("initrd/.keep", "");  // the running system, not the installer
    }
    void TearDown() override {
        // The modes that run children arm the termination catch of this process.
        kelo::TerminationResetForTest();
        kelo::test::SetLogSink({});
        // Restores the saved directory so a later test does not start inside a package directory
        // that -b left as the current one.
        ASSERT_EQ(::chdir(cwd_), 0);
    }

    // args is taken by value so argv0 can be prepended, and the char pointers given to UPDTMain
    // point into strings that live until it returns; argv ends with the null entry it must have.
    int Run(std::vector<std::string> args, const std::string &argv0 = "updater") {
        args.insert(args.begin(), argv0);
        std::vector<char *> argv;
        for (auto &a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        optind = 0;  // a fresh getopt scan, as in a new process
        ::testing::internal::CaptureStdout();
        int status = UPDTMain(static_cast<int>(args.size()), argv.data());
        stdout_ = ::testing::internal::GetCapturedStdout();
        return status;
    }

    // With prefixOnly, rfind(text, 0) == 0 tests that the fixed part starts with text: "main.c:40
    // Failed to get strings! /p" matches "Failed to get strings! ".
    bool Logged(const std::string &text, bool prefixOnly = false) const {
        for (const auto &l : logs_) {
            // Every line begins with "file:line ": match the fixed text after it.
            auto space = l.text.find(' ');
            if (space == std::string::npos) continue;
            std::string fixed = l.text.substr(space + 1);
            if (fixed == text || (prefixOnly && fixed.rfind(text, 0) == 0)) return true;
        }
        return false;
    }
    // The progress record the driver writes for the front end.
    std::string Progress() const { return ReadFile(root_.At("/tmp/update.progress")); }

    SysRoot root_;
    std::vector<LogLine> logs_;
    std::string stdout_;
    char cwd_[PATH_MAX];
};

TEST_F(CommandLine, HelpPrintsBannerAndUsageAfterLoggingTheStart) {
    EXPECT_EQ(Run({"-h", "-Q"}), 0);
    std::string usage =
        "updater [-h] [[-g][-v vol][-x]] [-d vol] [-a] [-k type]\n"
        " -g: for group update\n"
        " -v: specify an avaible volume for upgrade task.\n"
        " -x: decompress hda1.tgz to KeloUpgrade.tar, default to mv hda1.tgz to "
        "KeloUpgrade.tar.gz\n"
        " -d: specify an upd@ter path and check version of system on disk.\n"
        " -a: check the recover patch is available or not.\n"
        " -k: execute pre/post hook\n"
        " -f: update factory partition.\n"
        " -b: update bios.\n";
    // Guards the substr below and shows that something comes before the usage.
    ASSERT_GT(stdout_.size(), usage.size());
    EXPECT_EQ(stdout_.substr(stdout_.size() - usage.size()), usage);
    // The first newline ends the banner right before the usage starts, so the banner is exactly
    // one line.
    EXPECT_EQ(stdout_.find('\n'), stdout_.size() - usage.size() - 1) << "one banner line";
    EXPECT_TRUE(Logged("Start of the updater..."));
    // The start is also written, after a tab, to the update log file under the root.
    EXPECT_NE(ReadFile(root_.At("/var/log/keloupdate.log")).find("\tStart of the update...\n"),
              std::string::npos);
    EXPECT_FALSE(Logged("updater: invalid option [?]")) << "options after -h are never read";
}

TEST_F(CommandLine, RejectedOptionsWriteProgressAndExit255) {
    // -v without its argument is an invalid option; -k takes only "pre" or "post", so another
    // case, an empty word or a longer word is refused, even after a valid -x.
    struct Case {
        std::vector<std::string> args;
        const char *log;
    } cases[] = {
        {{"-Q"}, "updater: invalid option [?]"},
        {{"-v"}, "updater: invalid option [?]"},
        {{"-k", "Pre"}, "updater: invalid option for -k [pre/post]"},
        {{"-k", ""}, "updater: invalid option for -k [pre/post]"},
        {{"-x", "-k", "prefix"}, "updater: invalid option for -k [pre/post]"},
    };
    for (const auto &c : cases) {
        // Removed before each case so the comparison proves this run wrote the record.
        std::filesystem::remove(root_.At("/tmp/update.progress"));
        logs_.clear();
        EXPECT_EQ(Run(c.args), 255) << c.args[0];
        // Every rejected command line leaves the same progress record.
        EXPECT_EQ(Progress(), "A:-21:      ") << c.args[0];
        EXPECT_TRUE(Logged(c.log)) << c.args[0];
    }
}

// A package directory named by more characters than its buffer holds is refused in every
// mode: cut, the name would stand for an ancestor directory (here the cut leaves only
// slashes after a real directory), whose files are not the package's.
TEST_F(CommandLine, PackageDirectoryThatDoesNotFitIsNeverCut) {
    const std::string pkg = root_.path().string() + "/pkg";
    root_.Write("pkg/texts/enu/strings", "confirm_continue=\"planted\"\n");
    root_.Write("pkg/VERSION", "unique=\"x\"\n");
    root_.Write("pkg/sub/.keep", "");
    for (const char *option : {"-b", "-f"}) {
        logs_.clear();
        // Three hundred slashes after an existing directory: too long for the buffer, yet if cut
        // it would still name pkg, whose planted files must stay unread.
        std::string word = pkg + std::string(300, '/');
        // Both -b and -f hand the whole word to chdir, which fails with errno 36, and the run ends
        // with status 3.
        EXPECT_EQ(Run({option, word}), 3) << option;
        EXPECT_TRUE(Logged("fail to chdir, errno = 36, File name too long")) << option;
    }
    logs_.clear();
    // For -p the package directory comes from the program path, here one too long to hold; cut, it
    // would reach pkg and its planted strings.
    std::string program = pkg + "/sub" + std::string(1100, '/') + "updater";
    EXPECT_EQ(Run({"-p"}, program), 62);
    EXPECT_TRUE(Logged("Failed to get strings! ", true));
    // The fallback reason written when no strings could be read.
    EXPECT_EQ(kelo::testing::ReadFile(root_.At("/tmp/customized_reason")),
              "can_continue=no\nreason=The update package cannot be checked on this system.\n")
        << "no text from an ancestor directory's strings";
}

TEST_F(CommandLine, BiosAndFactoryEnterTheSecondWord) {
    std::string dir = root_.path().string();
    struct Case {
        std::vector<std::string> args;
        int status;
    } cases[] = {
        // The second word is "-b", not the option's argument: there is no such directory.
        {{"-x", "-b", dir}, 3},
        {{"-b", root_.At("/missing")}, 3},
        {{"-f", root_.At("/missing")}, 3},
    };
    for (const auto &c : cases) {
        logs_.clear();
        // Each command line fails at chdir with errno 2 and ends with status 3.
        EXPECT_EQ(Run(c.args), c.status) << c.args[0] << " " << c.args[1];
        EXPECT_TRUE(Logged("fail to chdir, errno = 2, No such file or directory"));
    }
    // The -Q after the directory is not read as an option, as the last expectation shows; the run
    // gets as far as the BIOS step.
    EXPECT_EQ(Run({"-b", dir, "-Q"}), 21)
        << "no kernel release under the test root: BIOS update fails";
    // The directory word is kept in the settings, and the process is left inside that directory.
    EXPECT_EQ(UPDTSettings().szPackageDir, dir);
    char here[PATH_MAX];
    EXPECT_STREQ(::getcwd(here, sizeof here), dir.c_str());
    EXPECT_TRUE(Logged("fail to upgrade BIOS"));
    EXPECT_FALSE(Logged("updater: invalid option [?]"));
}

TEST_F(CommandLine, SettingsFromOptions) {
    std::string forty(40, 'v');
    // No UI strings beside the program: the precheck tells the front end it failed.
    EXPECT_EQ(Run({"-l", "", "-v", "/" + forty, "-x", "-s", "-p"}), 62);
    const UPDT_SETTINGS &s = UPDTSettings();
    EXPECT_STREQ(s.szLanguage, "enu") << "an empty -l keeps the default";
    // The handover directory keeps 31 characters: the slash and the first 30 v's.
    EXPECT_EQ(std::string(s.szHandoverDir), "/" + forty.substr(0, 30));
    EXPECT_TRUE(s.decompress);
    EXPECT_TRUE(s.sCompletion);
    // argv0 as given, with no path added.
    EXPECT_STREQ(s.szProgramPath, "updater");

    Run({"-l", "abcdefghij", "-r", "/volume3", "-a", "/mnt"});
    // Of the ten letters given to -l, seven are kept.
    EXPECT_STREQ(UPDTSettings().szLanguage, "abcdefg");
    EXPECT_STREQ(UPDTSettings().szHandoverDir, "/volume3");
    // Set by this second command line only.
    EXPECT_TRUE(UPDTSettings().smallUpdate);
    EXPECT_STREQ(UPDTSettings().szRootMountPoint, "/mnt");
    // The root mount point is used to build the recover patch path, which does not exist under the
    // test root.
    EXPECT_TRUE(Logged("fail to verify recover patch at /mnt/.kelo/patch"));
}

TEST_F(CommandLine, GroupUpdateOnEmmcModelsUsesTmp) {
    root_.Write("etc.defaults/keloinfo.conf", "support_emmc_boot=yes\n");
    // Order matters: with -g before -v, the volume stays the handover directory.
    Run({"-g", "-v", "/volume2"});
    EXPECT_STREQ(UPDTSettings().szHandoverDir, "/volume2");
    Run({"-v", "/volume2", "-g"});
    // With -g after -v on a model that boots from eMMC, the volume is replaced by /tmp.
    EXPECT_STREQ(UPDTSettings().szHandoverDir, "/tmp");
    root_.Write("etc.defaults/keloinfo.conf", "support_emmc_boot=no\n");
    // With support_emmc_boot=no, -g keeps the volume wherever it stands.
    Run({"-v", "/volume2", "-g"});
    EXPECT_STREQ(UPDTSettings().szHandoverDir, "/volume2");
}

TEST_F(CommandLine, ModeChoice) {
    struct Case {
        const char *name;
        bool installer;
        std::vector<std::string> args;
        int status;
        std::string log;
    } cases[] = {
        {"disk check needs the installer",
         false,
         {"-d", "/volume1/upd@te"},
         255,
         "Bad parameters: is network install: 0"},
        // A bare program name stands for upd@te in the hand-over directory, in every mode.
        {"precheck",
         false,
         {"-p", "-k", "pre"},
         62,
         "Failed to get strings! /volume1/upd@te/texts/enu/strings"},
        // The cluster check is on and cannot read the running version: only the pre
        // hooks fail.
        {"pre hooks win over post hooks",
         false,
         {"-k", "post", "-k", "pre"},
         57,
         "upgrade flow is interruptted by hard type pre-hook, err=57"},
        {"full upgrade from a bare name",
         false,
         {"-v", "/volume1"},
         3,
         "fail to chdir, errno = 2, No such file or directory"},
        {"installer ignores precheck",
         true,
         {"-p"},
         3,
         "fail to chdir, errno = 2, No such file or directory"},
        {"installer disk check",
         true,
         {"-d", "/volume1/upd@te", "-a", "/x"},
         5,
         "fail to mount root partition at " + root_.At("/tmpRoot")},
        {"installer recover check",
         true,
         {"-a", "/x"},
         255,
         "fail to verify recover patch at /x/.kelo/patch"},
    };
    // Turns on the cluster check that the pre hooks consult.
    root_.Write("usr/kelo/etc/ccc/cccinfo.conf", "runccc=\"yes\"\n");
    for (const auto &c : cases) {
        // The installer cases come last because the removed initrd is not restored for the cases
        // after them.
        if (c.installer) std::filesystem::remove_all(root_.At("/initrd"));
        logs_.clear();
        EXPECT_EQ(Run(c.args), c.status) << c.name;
        // Some lines end in the error status, which names a source line.
        EXPECT_TRUE(Logged(c.log, true)) << c.name;
        // networkInstall, set when initrd is missing, shows which kind of run took place.
        EXPECT_EQ(UPDTSettings().networkInstall, c.installer) << c.name;
    }
}

// -1 becomes 255 and 259 becomes 3: an exit status keeps only the low eight bits.
TEST_F(CommandLine, ExitStatusIsErrorNumberModulo256) {
    EXPECT_EQ(UPDTExitStatus(0), 0);
    EXPECT_EQ(UPDTExitStatus(-1), 255);
    EXPECT_EQ(UPDTExitStatus(21), 21);
    EXPECT_EQ(UPDTExitStatus(256 + 3), 3);
}

// UPDTExecute returns 0 or -1; the logged ret is the child's exit code, or -1 when the child was
// killed by a signal or could not be started.
TEST_F(CommandLine, ExecuteReportsEveryFailure) {
    struct Case {
        std::vector<std::string> argv;
        int result;
        const char *log;
    } cases[] = {
        {{"/bin/true"}, 0, nullptr},
        {{"/bin/sh", "-c", "exit 3"},
         -1,
         "UPDTExecute(%d): failed to execute cmd=[/bin/sh -c 'exit 3'], ret = 3"},
        {{"/bin/sh", "-c", "kill -TERM $$"},
         -1,
         "UPDTExecute(%d): failed to execute cmd=[/bin/sh -c 'kill -TERM $$'], ret = -1"},
        {{"/no/such"}, -1, "UPDTExecute(%d): failed to execute cmd=[/no/such], ret = -1"},
    };
    for (const auto &c : cases) {
        logs_.clear();
        kelo::Command cmd;
        cmd.argv = c.argv;
        EXPECT_EQ(UPDTExecute(cmd), c.result) << c.argv[0];
        // Success logs nothing.
        if (c.log == nullptr) {
            EXPECT_TRUE(logs_.empty());
            continue;
        }
        // Each failure gives exactly one line, at LOG_ERR.
        ASSERT_EQ(logs_.size(), 1u);
        // The operation's own line number sits inside the text.
        std::string text = logs_[0].text.substr(logs_[0].text.find(' ') + 1);
        // Masks the number inside the parentheses: for "UPDTExecute(57): failed ...", at is 12,
        // close finds the ')' at 14, and the rebuilt "UPDTExecute(%d): failed ..." is compared
        // whole with the expected line.
        std::string expected = c.log;
        auto at = expected.find("%d");
        auto close = text.find(')', at);
        ASSERT_NE(close, std::string::npos) << text;
        EXPECT_EQ(text.substr(0, at) + "%d" + text.substr(close), expected) << text;
        EXPECT_EQ(logs_[0].priority, LOG_ERR);
    }
}

}  // namespace
