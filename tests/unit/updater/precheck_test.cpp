/*
 * Checks UPDTPrecheck, which compares the installed system in etc.defaults with the unpacked
 * package under pkg/, then looks at enabled packages and data volumes, and leaves its verdict in
 * tmp/customized_reason. A system too old for the package is a hard stop (can_continue=no).
 * Incompatible or never supported packages and a full volume are soft findings: their reason is
 * built from the chosen language's strings file and asks the user. The call returns 0 when there
 * is nothing to tell and 62 otherwise, and failures before any judgement end in a stop verdict
 * too.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>

#include "unit/updater/eligibility_fixture.h"
#include "updater/modes/modes.h"

namespace {

// A package's display name as one HTML list item, in the form the reason lists findings. The
// display name can differ from the name Enable takes: IDrive shows as iDrive.
std::string Item(const std::string &name) {
    return "<li style=\"list-style-position: inside;\">" + name + "</li>";
}

// The English strings file. not_enough_version carries the %s that the required product and
// version fill; the other keys head the lists and close the reason.
constexpr const char *kStrings =
    "not_enough_version=\"Please update to %s first.\"\n"
    "incompatible_desc=\"Incompatible:\"\n"
    "never_support_desc=\"Never supported:\"\n"
    "full_volume_desc=\"Volume full.\"\n"
    "confirm_continue=\"Continue?\"\n";

// An installed system, an unpacked package with its UI strings, and a mount table
// without data volumes unless a test adds one.
class PrecheckTest : public kelo::testing::EligibilityTest {
  protected:
    // Both sides name model kelo_x86_ds918, the system is 6.1-15047 and the package 6.2-23739, so
    // by default nothing stops the upgrade. Tests that loop call SetUp again to put these files
    // back.
    void SetUp() override {
        EligibilityTest::SetUp();
        dir.Write("etc.defaults/keloinfo.conf", "unique=\"kelo_x86_ds918\"\n");
        SetSystemBuild(15047);
        dir.Write("pkg/VERSION",
                  "unique=\"kelo_x86_ds918\"\nmajorversion=\"6\"\nminorversion=\"2\"\n"
                  "buildphase=\"0\"\nbuildnumber=\"23739\"\nextractsize=\"400000\"\n"
                  "packageextractsize=\"1000\"\nindexdbextractsize=\"0\"\n"
                  "kelohdpackimgextractsize=\"0\"\n");
        dir.Write("pkg/texts/enu/strings", kStrings);
        // Only proc is mounted, so there is no data volume to check for space.
        dir.Write("proc/mounts", "proc /proc proc rw 0 0\n");
    }
    void SetSystemBuild(int build, int major = 6, int minor = 1) {
        dir.Write("etc.defaults/VERSION", "majorversion=\"" + std::to_string(major) +
                                              "\"\nminorversion=\"" + std::to_string(minor) +
                                              "\"\nbuildphase=\"0\"\nbuildnumber=\"" +
                                              std::to_string(build) + "\"\n");
    }
    // A read-write internal volume whose mount point does not exist: no free space.
    void FullVolume() { dir.Write("proc/mounts", "/dev/vg1 /volume1 ext4 rw,relatime 0 0\n"); }

    // The package files read are those under pkg/, where this program path points. language picks
    // pkg/texts/<language>/strings.
    int Run(const char *language = "enu") {
        std::string program = dir / "pkg/updater";
        return UPDTPrecheck(program.c_str(), language);
    }
    [[nodiscard]] std::string Verdict() const {
        return kelo::testing::ReadFile(dir / "tmp/customized_reason");
    }
    // For example, VerdictOf with yes and an empty reason gives can_continue=yes, a newline,
    // reason= and a final newline.
    static std::string VerdictOf(const char *canContinue, const std::string &reason) {
        return std::string("can_continue=") + canContinue + "\nreason=" + reason + "\n";
    }
};

TEST_F(PrecheckTest, NothingToTell) {
    EXPECT_EQ(Run(), 0);
    EXPECT_EQ(Verdict(), VerdictOf("yes", ""));
}

// 5.2-5000 is below the 5.2-5565 this package needs. The verdict is no with the version text
// alone, the enabled package left out, and 502 is logged for the system's 5.2.
TEST_F(PrecheckTest, TooOldSystemIsAHardStop) {
    SetSystemBuild(5000, 5, 2);
    Enable("Symform");
    EXPECT_EQ(Run(), 62);
    EXPECT_EQ(Verdict(), VerdictOf("no", "Please update to KOS 5.2-5565 first."));
    EXPECT_TRUE(Logged("orgKOSVersion=502"));
    EXPECT_TRUE(Logged("Version not enough"));
}

// From 4.1 the required step, 4.3, has no build number, and the product name comes from os_name in
// keloinfo.conf.
TEST_F(PrecheckTest, TooOldSystemUsesTheSystemsProductName) {
    SetSystemBuild(3000, 4, 1);
    dir.Write("etc.defaults/keloinfo.conf", "unique=\"kelo_x86_ds918\"\nos_name=\"KOS-X\"\n");
    EXPECT_EQ(Run(), 62);
    EXPECT_EQ(Verdict(), VerdictOf("no", "Please update to KOS-X 4.3 first."));
}

// The text is not handed to printf as a format. Only the first %s is filled; %n, %d and the second
// %s stay as written, and %% comes out as one %.
TEST_F(PrecheckTest, TranslatedTextIsNeverUsedAsAFormat) {
    SetSystemBuild(5000, 5, 2);
    dir.Write("pkg/texts/enu/strings", "not_enough_version=\"%n%d %s needs %s at 100%%\"\n");
    EXPECT_EQ(Run(), 62);
    EXPECT_EQ(Verdict(), VerdictOf("no", "%n%d KOS 5.2-5565 needs %s at 100%"));
}

TEST_F(PrecheckTest, TooOldSystemStaysStoppedWhateverTheText) {
    SetSystemBuild(5000, 5, 2);
    // Longer than the 512-byte buffer: cut, not taken for a missing text.
    std::string longText = "%s " + std::string(600, 'L');
    dir.Write("pkg/texts/enu/strings", "not_enough_version=\"" + longText + "\"\n");
    EXPECT_EQ(Run(), 62);
    // The text is cut to 511 bytes before filling: %s and a space take 3 of them, leaving 508 L's
    // after the product and version.
    EXPECT_EQ(Verdict(), VerdictOf("no", "KOS 5.2-5565 " + std::string(511 - 3, 'L')));

    // A strings file that cannot be read at all still stops the upgrade.
    std::string strings = dir.Write("pkg/texts/enu/strings", kStrings);
    // At 64 MiB the file is not read, and the built-in fallback says upgrade where the strings
    // file says update.
    ASSERT_EQ(::truncate(strings.c_str(), 64LL << 20), 0);
    EXPECT_EQ(Run(), 62);
    EXPECT_EQ(Verdict(), VerdictOf("no", "Please upgrade to KOS 5.2-5565 first."));
}

// Without not_enough_version the version stop is dropped and only the soft checks run: nothing
// found gives 0 and yes.
TEST_F(PrecheckTest, TooOldSystemWithoutTheTextGoesOnToTheSoftChecks) {
    SetSystemBuild(5000, 5, 2);
    dir.Write("pkg/texts/enu/strings", "confirm_continue=\"Continue?\"\n");
    EXPECT_EQ(Run(), 0);
    EXPECT_EQ(Verdict(), VerdictOf("yes", ""));

    Enable("IDrive");
    EXPECT_EQ(Run(), 62);
    // With incompatible_desc missing as well, the item list has no heading.
    EXPECT_EQ(Verdict(), VerdictOf("yes", Item("iDrive") + "<br><br>Continue?"));
}

// A package list is followed by <br><br> and the question, or by <br> and the volume text when the
// volume is full too. The volume text is followed by <br> and the question.
TEST_F(PrecheckTest, SoftFindingsAskTheUser) {
    struct Case {
        const char *name;
        const char *package;
        bool fullVolume;
        std::string reason;
    } cases[] = {
        {"incompatible package", "IDrive", false,
         "Incompatible:" + Item("iDrive") + "<br><br>Continue?"},
        {"never supported package", "Asterisk", false,
         "Never supported:" + Item("Asterisk") + "<br><br>Continue?"},
        {"full volume", nullptr, true, "Volume full.<br>Continue?"},
        {"both", "Zarafa", true,
         "Incompatible:" + Item("Zarafa") + "<br>Volume full.<br>Continue?"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Removing var/packages and rerunning SetUp drops the previous case's package and restores
        // the proc-only mount table.
        std::filesystem::remove_all(dir / "var/packages");
        SetUp();
        if (c.package != nullptr) Enable(c.package);
        if (c.fullVolume) FullVolume();
        EXPECT_EQ(Run(), 62);
        EXPECT_EQ(Verdict(), VerdictOf("yes", c.reason));
        EXPECT_TRUE(Logged("Inform user or block update flow"));
    }
}

// USB and SATA mounts give no full-volume finding, though their mount points do not exist either.
TEST_F(PrecheckTest, ExternalVolumesNeverCount) {
    dir.Write("proc/mounts",
              "/dev/sdq1 /volumeUSB1/usbshare vfat rw 0 0\n/dev/sdr1 /volumeSATA1 ext4 rw 0 0\n");
    EXPECT_EQ(Run(), 0);
    EXPECT_EQ(Verdict(), VerdictOf("yes", ""));
}

// A precheck that cannot judge the package still ends with a verdict, and it stops the
// upgrade: the old verdict is gone, and a name left free would be anyone's to fill.
TEST_F(PrecheckTest, FailuresBeforeTheVerdictStopTheUpgrade) {
    const std::string stop =
        VerdictOf("no", "The update package cannot be checked on this system.");
    struct Case {
        const char *name;
        std::function<void()> spoil;
        const char *language;
    } cases[] = {
        {"no strings for the language", [] {}, "fre"},
        {"strings a directory",
         [&] {
             std::filesystem::remove(dir / "pkg/texts/enu/strings");
             std::filesystem::create_directories(dir / "pkg/texts/enu/strings");
         },
         "enu"},
        {"unreadable system version",
         [&] { dir.Write("etc.defaults/VERSION", "majorversion=6\n"); }, "enu"},
        {"no system model", [&] { dir.Write("etc.defaults/keloinfo.conf", "os_name=\"KOS\"\n"); },
         "enu"},
        {"package without VERSION", [&] { std::filesystem::remove(dir / "pkg/VERSION"); }, "enu"},
        {"unreadable package version", [&] { dir.Write("pkg/VERSION", "unique=x\n"); }, "enu"},
        {"package VERSION through a link",
         [&] {
             // The link leads to an exact copy of the package VERSION, so only its being a link
             // makes the precheck refuse it.
             dir.Write("elsewhere/VERSION", kelo::testing::ReadFile(dir / "pkg/VERSION"));
             std::filesystem::remove(dir / "pkg/VERSION");
             std::filesystem::create_symlink(dir / "elsewhere/VERSION", dir / "pkg/VERSION");
         },
         "enu"},
        // A language code may not lead out of texts/ to another strings file.
        {"language leaving texts/", [&] { dir.Write("pkg/strings", kStrings); }, ".."},
        {"language with a slash", [] {}, "enu/"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(dir / "elsewhere");
        std::filesystem::remove_all(dir / "pkg");
        SetUp();
        // A go-ahead from an earlier run is planted first, and each case must overwrite it with
        // the stop.
        dir.Write("tmp/customized_reason", "can_continue=yes\nreason=old\n");
        c.spoil();
        EXPECT_EQ(Run(c.language), 62);
        EXPECT_EQ(Verdict(), stop);
    }
}

// Started with umask 0, the precheck still leaves a verdict only root may write: else
// anyone turns a stop into can_continue=yes after the run.
TEST_F(PrecheckTest, VerdictIsRootsAloneWhateverTheUmask) {
    struct Case {
        const char *name;
        int build;
        const char *language;
    } cases[] = {
        {"go ahead", 15047, "enu"},
        {"too old a system", 5000, "enu"},
        {"no strings", 15047, "fre"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Builds below 5565 get version 5.2 and so are too old; the others get 6.1 and pass.
        SetSystemBuild(c.build, c.build < 5565 ? 5 : 6, c.build < 5565 ? 2 : 1);
        mode_t old = ::umask(0);
        (void)Run(c.language);
        ::umask(old);
        struct stat st {};
        ASSERT_EQ(::stat((dir / "tmp/customized_reason").c_str(), &st), 0);
        // The mode must be exactly 0644: owner read and write, others read only, no special bits,
        // whichever branch wrote the verdict.
        EXPECT_EQ(st.st_mode & 07777, 0644u);
    }
}

// The German file has only confirm_continue, so Asterisk is listed without a heading and the
// question comes from that file, not from the English one.
TEST_F(PrecheckTest, LanguageChoosesTheStringsFile) {
    dir.Write("pkg/texts/ger/strings", "confirm_continue=\"Weiter?\"\n");
    Enable("Asterisk");
    EXPECT_EQ(Run("ger"), 62);
    EXPECT_EQ(Verdict(), VerdictOf("yes", Item("Asterisk") + "<br><br>Weiter?"));
}

}  // namespace
