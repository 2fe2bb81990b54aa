// Oversized and malformed input from the package, the strings file and the command
// line: each ends in its own exit status and verdict, never in a crash, a pass that
// should have been a stop, or a file read from outside the package.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "appliance_env.h"
#include "eligibility_env.h"
#include "sim/appliance/appliance.h"

namespace {

using namespace e2e;

// Where the probe is placed inside the appliance; Base copies it there and prepare rows start it.
constexpr const char *kProbe = "/.kelo-sim/bin/probe";
const std::string kUpdater = std::string(kPackageDir) + "/updater";
const std::string kStringsFile = std::string(kPackageDir) + "/texts/enu/strings";

// One malformed-input case: a change to the base config, an optional probe command run first, the
// updater's arguments and working directory, the expected exit status, and further checks.
struct Row {
    const char *name;
    std::function<void(sim::ApplianceConfig &)> setUp;
    std::vector<std::string> prepare;  // a probe command run before the updater
    std::vector<std::string> args;
    std::string cwd;
    int exitStatus;
    std::function<void(sim::Appliance &, const sim::RunResult &)> verdict;
};

// Lets gtest print a row by its name instead of by its raw bytes.
void PrintTo(const Row &row, std::ostream *os) {
    *os << row.name;
}

// System 6.1-15047 with a package for 6.2-23739 in kPackageDir, plus the probe copied in; every
// row starts from this.
sim::ApplianceConfig Base() {
    sim::ApplianceConfig c;
    c.version = SystemVersion(6, 1, 15047, "6.1");
    c.files = {PackageVersionFile(kPackageDir, PackageVersion(6, 2, 23739))};
    c.copies.push_back({KELO_SIM_PROBE, kProbe});
    return c;
}

std::string LastProgress(const sim::RunResult &r) {
    return r.progress.empty() ? "<none>" : Field(r.progress.back());
}

// The package directory of the deep row: its absolute path does not fit 256 bytes.
const std::string kDeepDir = "/volume1/" + std::string(120, 'd') + "/" + std::string(140, 'e');

// The row name also becomes the test name, so each name must be unique and a valid gtest name.
const Row kRows[] = {
    {"ValueOfTwoGiBInThePackageVersion",
     [](sim::ApplianceConfig &c) {
         // The installer environment gets an md0 disk that holds its own VERSION and
         // keloinfo.conf.
         c.installerEnvironment = true;
         c.disks = {{"/dev/md0",
                     16 * sim::kMiB,
                     sim::PartitionFs::Ext2,
                     {{"etc.defaults/VERSION", KeyValueText(SystemVersion(6, 1, 15047))},
                      {"etc.defaults/keloinfo.conf", "unique=\"" + std::string(kModel) + "\"\n"}},
                     {}}};
         // The package VERSION is cut down to "unique=", and before the updater runs the probe
         // grows it to (2 << 30) + 7 = 2147483655 bytes.
         c.files[0].content = "unique=";
     },
     {"grow", std::string(kPackageDir) + "/VERSION", std::to_string((2LL << 30) + 7)},
     {"updater", "-d", kPackageDir},
     "/",
     9,
     [](sim::Appliance &app, const sim::RunResult &) {
         // Status 9 is expected, and the disk check's temporary root must not be left mounted.
         EXPECT_FALSE(TmpRootMounted(app)) << "the disk check unmounts on every path";
     }},
    {"TranslationLongerThanItsBuffer",
     [](sim::ApplianceConfig &c) {
         c.version = SystemVersion(5, 2, 5000, "5.2");
         // A 600-character translation is used for a system older than the package allows, so the
         // stop text has to be truncated.
         c.files.push_back(
             {kStringsFile, "not_enough_version=\"%s " + std::string(600, 'L') + "\"\n"});
     },
     {},
     {kUpdater, "-p"},
     kPackageDir,
     62,
     [](sim::Appliance &app, const sim::RunResult &) {
         // Only 511 - 3 = 508 of the 600 L's are expected to remain after the cut, with
         // can_continue=no still in place.
         EXPECT_EQ(ReadOr(app, kReasonFile),
                   "can_continue=no\nreason=KOS 5.2-5565 " + std::string(511 - 3, 'L') + "\n")
             << "a text that does not fit is cut, and the stop stands";
     }},
    {"ProgramPathLongerThanItsBuffer",
     [](sim::ApplianceConfig &c) {
         // The path cut at 255 characters would name this directory, with a package
         // for another model in it.
         std::string cut = "/volume1/" + std::string(300, 'p');
         // "/volume1/" is 9 characters, so the first 255 characters of the long path are that
         // prefix and 246 p's, and a valid package is placed exactly there.
         c.files.push_back(PackageVersionFile(cut.substr(0, 255), PackageVersion(6, 2, 23739)));
     },
     {},
     {"/volume1/" + std::string(300, 'p') + "/updater"},
     "/",
     3,
     [](sim::Appliance &, const sim::RunResult &r) {
         // Status 3 with progress A:-3, and no upgrade analysis logged, shows that the package at
         // the shortened path was not used.
         EXPECT_EQ(LastProgress(r), "A:-3");
         EXPECT_FALSE(r.Logged("Upgrade from version")) << "nothing was analysed";
     }},
    {"PackageDirectoryDeeperThanItsBuffer",
     [](sim::ApplianceConfig &c) {
         // The deep directory really holds a valid package, so the failure can only come from the
         // length of its path.
         c.files.push_back(PackageVersionFile(kDeepDir, PackageVersion(6, 2, 23739)));
     },
     {},
     {"./updater"},
     kDeepDir,
     3,
     [](sim::Appliance &, const sim::RunResult &r) {
         EXPECT_EQ(LastProgress(r), "A:-3");
         EXPECT_TRUE(r.Logged("fail to chdir, errno = 34, ")) << Fixed(r);
     }},
    {"LanguageCodeLeavingTexts",
     [](sim::ApplianceConfig &c) {
         c.version = SystemVersion(5, 2, 5000, "5.2");
         // The strings file sits at the package root rather than under texts/enu; the updater is
         // run with "-l ..".
         c.files.push_back({std::string(kPackageDir) + "/strings", "not_enough_version=\"x\"\n"});
     },
     {},
     {kUpdater, "-p", "-l", ".."},
     kPackageDir,
     62,
     [](sim::Appliance &app, const sim::RunResult &r) {
         // A language without strings still gets a verdict: the upgrade may not go on.
         EXPECT_NE(ReadOr(app, kReasonFile).find("can_continue=no"), std::string::npos)
             << ReadOr(app, kReasonFile);
         EXPECT_TRUE(r.Logged("Failed to get strings! ")) << Fixed(r);
     }},
    {"NegativeExtractSize",
     [](sim::ApplianceConfig &c) {
         // The fifth PackageVersion argument is negative, so reading the patch size must fail.
         c.files[0] = PackageVersionFile(kPackageDir, PackageVersion(6, 2, 23739, 0, -10240));
     },
     {},
     {kUpdater},
     kPackageDir,
     7,
     [](sim::Appliance &, const sim::RunResult &r) {
         EXPECT_EQ(LastProgress(r), "A:-7");
         EXPECT_TRUE(LoggedExactly(r, "Fail to get patch size")) << Fixed(r);
     }},
    {"NegativePackageExtractSize",
     [](sim::ApplianceConfig &c) {
         // The fourth argument is -1 this time, and the updater must report the package size
         // instead.
         c.files[0] = PackageVersionFile(kPackageDir, PackageVersion(6, 2, 23739, -1));
     },
     {},
     {kUpdater},
     kPackageDir,
     7,
     [](sim::Appliance &, const sim::RunResult &r) {
         EXPECT_EQ(LastProgress(r), "A:-7");
         EXPECT_TRUE(LoggedExactly(r, "Fail to get package size")) << Fixed(r);
     }},
};

class MalformedInput : public ::testing::TestWithParam<Row> {};

TEST_P(MalformedInput, EndsWithItsOwnExitStatusAndVerdict) {
    const Row &row = GetParam();
    sim::ApplianceConfig config = Base();
    row.setUp(config);
    E2E_APPLIANCE(app, config);
    // The prepare command runs the probe untraced, under the argument name "probe", and must
    // succeed before the updater starts.
    if (!row.prepare.empty()) {
        sim::RunOptions o;
        o.program = kProbe;
        o.args = {"probe"};
        o.args.insert(o.args.end(), row.prepare.begin(), row.prepare.end());
        o.trace = false;
        ASSERT_EQ(app->Run(o).exitStatus, 0);
    }
    // Every row then runs its updater in its own working directory.
    sim::RunResult r = app->Run(row.args, row.cwd);
    // A crash shows up as a signal; every row must end through an exit status.
    EXPECT_EQ(r.termSignal, 0) << "killed by a signal";
    EXPECT_EQ(r.exitStatus, row.exitStatus) << Fixed(r);
    row.verdict(*app, r);
}

// Each case is named after its row name.
INSTANTIATE_TEST_SUITE_P(Rows, MalformedInput, ::testing::ValuesIn(kRows),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
