// The updater's command line as the upgrade framework meets it: exit status, the
// progress record, syslog lines and the update log.
#include <gtest/gtest.h>
#include <syslog.h>

#include <regex>
#include <sstream>

#include "appliance_env.h"

namespace {

const std::vector<std::string> kUsage = {
    "updater [-h] [[-g][-v vol][-x]] [-d vol] [-a] [-k type]",
    " -g: for group update",
    " -v: specify an avaible volume for upgrade task.",
    " -x: decompress hda1.tgz to KeloUpgrade.tar, default to mv hda1.tgz to KeloUpgrade.tar.gz",
    " -d: specify an upd@ter path and check version of system on disk.",
    " -a: check the recover patch is available or not.",
    " -k: execute pre/post hook",
    " -f: update factory partition.",
    " -b: update bios.",
};

std::vector<std::string> Lines(const std::string &text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) lines.push_back(line);
    return lines;
}

class CommandLine : public ::testing::Test {
  protected:
    void SetUp() override {
        sim::ApplianceConfig config;
        config.files.push_back({"/volume1/pkg/VERSION", "buildnumber=\"7200\"\n"});
        config.files.push_back({"/volume1/-b/placeholder", ""});
        e2e::MakeAppliance(config, &app_);
    }
    sim::RunResult Run(std::vector<std::string> args, std::string cwd = "/") {
        args.insert(args.begin(), "/usr/kelo/sbin/updater");
        return app_->Run(args, cwd);
    }
    std::unique_ptr<sim::Appliance> app_;
};

// -h: banner and the nine usage lines, exit 0; the start is logged and written to
// the update log before that, and no later option is read.
TEST_F(CommandLine, HelpPrintsUsageAndStillLogsTheStart) {
    for (const auto &args : {std::vector<std::string>{"-h"}, {"-g", "-h"}, {"-h", "-z"}}) {
        sim::RunResult r = Run(args);
        EXPECT_EQ(r.exitStatus, 0) << args.back();
        std::vector<std::string> out = Lines(r.out);
        ASSERT_EQ(out.size(), kUsage.size() + 1) << r.out;
        EXPECT_FALSE(out[0].empty()) << "banner";
        EXPECT_EQ(std::vector<std::string>(out.begin() + 1, out.end()), kUsage);
        ASSERT_TRUE(r.Logged("Start of the updater..."));
        EXPECT_EQ(r.LogsWith("Start of the updater...")[0].Severity(), LOG_ERR);
        EXPECT_TRUE(r.progress.empty()) << "help writes no progress record";
    }
    std::vector<std::string> log = Lines(app_->ReadFile(sim::kUpdateLogFile).value_or(""));
    ASSERT_EQ(log.size(), 3u) << "one line per run, appended";
    const std::regex line(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d\tStart of the update\.\.\.)");
    for (const auto &l : log) EXPECT_TRUE(std::regex_match(l, line)) << l;
}

// Rejected options: exit -1 (255) and the progress record A -21 with six blanks.
struct BadOption {
    const char *fault;
    std::vector<std::string> args;
    const char *logLine;
};

// Test listings name a case by its fault, not by its bytes.
void PrintTo(const BadOption &c, std::ostream *os) {
    *os << c.fault;
}

class CommandLineBadOption : public CommandLine, public ::testing::WithParamInterface<BadOption> {};

TEST_P(CommandLineBadOption, ExitsMinusOneWithProgressAMinus21) {
    const BadOption &c = GetParam();
    sim::RunResult r = Run(c.args);
    EXPECT_EQ(r.exitStatus, 255) << c.fault;
    EXPECT_EQ(r.progress, std::vector<std::string>{"A:-21:      "}) << c.fault;
    EXPECT_EQ(app_->ReadFile(sim::kProgressFile), "A:-21:      ");
    EXPECT_TRUE(r.Logged(c.logLine)) << c.fault;
    EXPECT_TRUE(r.Logged("Start of the updater..."));
}

INSTANTIATE_TEST_SUITE_P(
    Options, CommandLineBadOption,
    ::testing::Values(
        BadOption{"unknown option", {"-z"}, "updater: invalid option [?]"},
        BadOption{"missing option argument", {"-v"}, "updater: invalid option [?]"},
        BadOption{
            "unknown option after good ones", {"-g", "-x", "-q"}, "updater: invalid option [?]"},
        BadOption{
            "-k compared without case", {"-k", "Pre"}, "updater: invalid option for -k [pre/post]"},
        BadOption{"-k with a longer word",
                  {"-k", "prehook"},
                  "updater: invalid option for -k [pre/post]"},
        BadOption{"-k empty", {"-k", ""}, "updater: invalid option for -k [pre/post]"}),
    [](const ::testing::TestParamInfo<BadOption> &info) {
        std::string name;
        for (const char *p = info.param.fault; *p != '\0'; ++p)
            if (std::isalnum(static_cast<unsigned char>(*p))) name += *p;
        return name;
    });

// -d belongs to the installer environment; on a running system it is refused
// without a progress record.
TEST_F(CommandLine, DiskCheckOutsideTheInstallerIsRefused) {
    sim::RunResult r = Run({"-d", "/volume1/pkg"});
    EXPECT_EQ(r.exitStatus, 255);
    EXPECT_TRUE(r.Logged("Bad parameters: is network install: 0"));
    EXPECT_TRUE(r.progress.empty());
}

TEST(CommandLineInstaller, DiskCheckInTheInstallerIsNotRefused) {
    sim::ApplianceConfig config;
    config.installerEnvironment = true;
    E2E_APPLIANCE(app, config);
    sim::RunResult r = app->Run({"/usr/kelo/sbin/updater", "-d", "/volume1"});
    EXPECT_FALSE(r.Logged("Bad parameters"));
}

// -b and -f enter the second command-line word, whatever option it belongs to.
TEST_F(CommandLine, BiosAndFactoryModesEnterTheSecondWord) {
    for (const char *mode : {"-b", "-f"}) {
        sim::RunResult r = Run({mode, "/nonexistent"});
        EXPECT_EQ(r.exitStatus, 3) << mode;
        EXPECT_TRUE(r.Logged("fail to chdir, errno = 2, No such file or directory")) << mode;
        EXPECT_TRUE(r.progress.empty()) << mode;
    }
    // "updater -x -b /volume1/pkg" tries the directory named "-b": missing in /, present in
    // /volume1.
    sim::RunResult missing = Run({"-x", "-b", "/volume1/pkg"});
    EXPECT_EQ(missing.exitStatus, 3);
    EXPECT_TRUE(missing.Logged("fail to chdir"));
    sim::RunResult entered = Run({"-x", "-b", "/nonexistent"}, "/volume1");
    EXPECT_NE(entered.exitStatus, 3);
    EXPECT_FALSE(entered.Logged("fail to chdir"));
    // Options after -b are never read: no A -21 for the unknown one.
    sim::RunResult after = Run({"-b", "/volume1/pkg", "-z"});
    EXPECT_FALSE(after.Logged("invalid option"));
    EXPECT_TRUE(after.progress.empty());
}

}  // namespace
