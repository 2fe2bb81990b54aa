/*
 * Exercises UPDTCheckVersion, which compares installed system info with an update patch and either
 * accepts it or returns -1 with an error number written through its last argument. The
 * EligibilityTest fixture builds the inputs with Sys and Patch, plants enabled packages with
 * Enable, and reads back the update message file, the update log and the log. Cases cover the
 * ladder of intermediate versions, the build-number rule, the checks that installer and on-disk
 * flags skip or relax, and argument handling. updt::RequiredVersion is checked directly against
 * the ladder message.
 */
#include <string>

#include "unit/updater/eligibility_fixture.h"
#include "updater/admission/version_rules.h"

namespace {

using kelo::testing::ExtraMsgLine;

// The message file holds this heading followed directly by the names of the blocking packages.
constexpr const char *kHeading =
    "<span style=\"color:red\">The following installed packages are not supported in KOS 6.0. "
    "You must uninstall/disable the packages below before upgrading to KOS 6.0.</span><br><br>";

class CheckVersionTest : public kelo::testing::EligibilityTest {
  protected:
    // err is reset to -100 before every call, so a value of -100 afterwards means the function
    // stored no error number.
    int Check(const UPDT_SYS_INFO &sys, const UPDT_PATCH_INFO &patch, int networkInstall = 0,
              int onDisk = 0) {
        err = -100;
        return UPDTCheckVersion(&sys, &patch, networkInstall, onDisk, &err);
    }
    int err = -100;
};

// The version is encoded as major*100+minor. For example, 4.2 becomes 402 and needs 4.3, 4.3 needs
// 5.0, and both 5.0 and 5.2 need 5.2-5565. Build 5000 is below 5565, so every case fails with
// error 20.
TEST_F(CheckVersionTest, LadderNamesTheVersionToReachFirst) {
    struct Case {
        int major, minor;
        const char *required;
    } cases[] = {
        {2, 0, "2.1"},  {2, 1, "4.3"},      {4, 2, "4.3"},      {4, 3, "5.0"},
        {4, 99, "5.0"}, {5, 0, "5.2-5565"}, {5, 2, "5.2-5565"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.major) + "." + std::to_string(c.minor));
        EXPECT_EQ(Check(Sys(c.major, c.minor, 5000), Patch(6, 2, 23739)), -1);
        EXPECT_EQ(err, 20);
        EXPECT_EQ(MessageFile(),
                  ExtraMsgLine(std::string("Please upgrade to KOS ") + c.required + " first."));
        EXPECT_EQ(updt::RequiredVersion(c.major * 100 + c.minor), std::string(c.required));
        EXPECT_TRUE(Logged("orgKOSVersion=" + std::to_string(c.major * 100 + c.minor)));
    }
}

// On 5.2, build 5564 still fails the ladder. From 5565 the ladder passes, but the enabled package
// blocks the upgrade up to build 7277. At 7278 the check passes with no message and no error
// number.
TEST_F(CheckVersionTest, BuildBoundariesOfTheLadderAndThePackageCheck) {
    Enable("Symform");
    struct Case {
        int build;
        int result;
        int err;
        std::string msg;
    } cases[] = {
        {5564, -1, 20, ExtraMsgLine("Please upgrade to KOS 5.2-5565 first.")},
        {5565, -1, 20, ExtraMsgLine(std::string(kHeading) + "Symform")},
        {7277, -1, 20, ExtraMsgLine(std::string(kHeading) + "Symform")},
        {7278, 0, -100, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.build);
        // The message file is removed between cases so that one case's message cannot satisfy the
        // next.
        std::filesystem::remove(dir / "tmp/update.message");
        EXPECT_EQ(Check(Sys(5, 2, c.build), Patch(6, 2, 23739)), c.result);
        EXPECT_EQ(err, c.err);
        EXPECT_EQ(MessageFile(), c.msg);
    }
}

// With networkInstall set, even build 5000 passes and the enabled package raises no message.
TEST_F(CheckVersionTest, InstallerEnvironmentSkipsLadderAndPackages) {
    Enable("Asterisk");
    EXPECT_EQ(Check(Sys(5, 2, 5000), Patch(6, 2, 23739), 1), 0);
    EXPECT_EQ(Check(Sys(5, 2, 7000), Patch(6, 2, 23739), 1), 0);
    EXPECT_EQ(MessageFile(), "");
}

// The patch build must be greater than the system build. Either flag lets an equal build pass, but
// neither lets an older build pass; each refusal stores error 10.
TEST_F(CheckVersionTest, BuildRule) {
    struct Case {
        const char *name;
        int sysBuild, patchBuild, networkInstall, onDisk;
        int result;
    } cases[] = {
        {"newer", 23000, 23001, 0, 0, 0},
        {"equal", 23000, 23000, 0, 0, -1},
        {"older", 23000, 22999, 0, 0, -1},
        {"equal, installer", 23000, 23000, 1, 0, 0},
        {"equal, on disk", 23000, 23000, 0, 1, 0},
        {"equal, installer on disk", 23000, 23000, 1, 1, 0},
        {"older, installer on disk", 23000, 22999, 1, 1, -1},
        {"older, on disk", 23000, 22999, 0, 1, -1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(
            Check(Sys(6, 1, c.sysBuild), Patch(6, 2, c.patchBuild), c.networkInstall, c.onDisk),
            c.result);
        EXPECT_EQ(err, c.result == 0 ? -100 : 10);
        EXPECT_TRUE(Logged("orgBuildNumber = " + std::to_string(c.sysBuild) +
                           ", newBuildNumber=" + std::to_string(c.patchBuild)));
    }
}

// A major version of 1 or less on either side gives error 13, and the installer and on-disk flags
// do not lift that rule.
TEST_F(CheckVersionTest, MajorVersionOfOneOrLessIsRefused) {
    EXPECT_EQ(Check(Sys(1, 9, 23000), Patch(6, 2, 23739)), -1);
    EXPECT_EQ(err, 13);
    EXPECT_TRUE(Logged("orgMajorVersion=1, patch version: 6"));
    EXPECT_EQ(Check(Sys(6, 1, 23000), Patch(1, 0, 23739), 1, 1), -1);
    EXPECT_EQ(err, 13);
}

// Each passing check appends one log line. The text after the first tab is the first line's
// message and the text after the second tab is the second's. With a product string the version
// reads 6.1.15047; with buildPhase 3 and no product string it reads 6.1.3.15047.
TEST_F(CheckVersionTest, UpdateLogNamesBothVersions) {
    ASSERT_EQ(Check(Sys(6, 1, 15047, "6.1"), Patch(6, 2, 23739, "6.2")), 0);
    UPDT_SYS_INFO noProduct = Sys(6, 1, 15047);
    noProduct.buildPhase = 3;
    ASSERT_EQ(Check(noProduct, Patch(6, 2, 23739, "6.2")), 0);

    std::string log = UpdateLog();
    auto first = log.find('\t');
    auto second = log.find('\t', first + 1);
    ASSERT_NE(second, std::string::npos) << log;
    EXPECT_EQ(log.substr(first + 1, log.find('\n') - first - 1),
              "Upgrade from version 6.1.15047 to version 6.2.23739");
    EXPECT_EQ(log.substr(second + 1), "Upgrade from version 6.1.3.15047 to version 6.2.23739\n");
}

TEST_F(CheckVersionTest, FailedCheckWritesNoUpdateLogLine) {
    // Equal builds fail the build rule, and the log stays empty.
    EXPECT_EQ(Check(Sys(6, 1, 23739), Patch(6, 2, 23739)), -1);
    EXPECT_EQ(UpdateLog(), "");
}

// A null system, patch or error pointer each gives -1 without writing anything to e.
TEST_F(CheckVersionTest, MissingArgumentsStoreNoErrorNumber) {
    UPDT_SYS_INFO sys = Sys(6, 1, 1);
    UPDT_PATCH_INFO patch = Patch(6, 2, 2);
    int e = -100;
    EXPECT_EQ(UPDTCheckVersion(nullptr, &patch, 0, 0, &e), -1);
    EXPECT_EQ(UPDTCheckVersion(&sys, nullptr, 0, 0, &e), -1);
    EXPECT_EQ(UPDTCheckVersion(&sys, &patch, 0, 0, nullptr), -1);
    EXPECT_EQ(e, -100);
}

}  // namespace
