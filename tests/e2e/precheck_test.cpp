// The precheck (-p) the web front end runs before an upgrade: verdict file, exit
// status and log lines, on the simulated appliance.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "eligibility_env.h"

namespace {

using namespace e2e;

// The package sits outside the data volumes so that their free space is exactly
// their size.
constexpr const char *kDir = "/root/upd@te";
// The enu strings file of the package, placed by Config as its second file; the %s of
// not_enough_version receives the required system version, as in "Your KOS 5.0 is required before
// this update."
constexpr const char *kStrings =
    "not_enough_version=\"Your %s is required before this update.\"\n"
    "incompatible_desc=\"<b>Incompatible:</b>\"\n"
    "never_support_desc=\"<b>Never supported:</b>\"\n"
    "full_volume_desc=\"A volume is full.\"\n"
    "confirm_continue=\"Continue anyway?\"\n";

// One package name as an HTML list item; expected reasons join these directly after their heading,
// with nothing between items.
std::string Item(const std::string &name) {
    return "<li style=\"list-style-position: inside;\">" + name + "</li>";
}

// Builds the whole reason file the precheck must leave: two newline-ended lines, so an empty
// reason gives "reason=" followed by a newline. Tests compare it exactly, so any extra line or
// missing newline fails.
std::string Verdict(const char *canContinue, const std::string &reason) {
    return std::string("can_continue=") + canContinue + "\nreason=" + reason + "\n";
}

// The verdict of a precheck that could not judge the package.
const std::string kCannotCheck =
    Verdict("no", "The update package cannot be checked on this system.");

// A 6.1-15047 system and, by default, a 6.2-23739 package. Order matters: files[0] is the package
// VERSION and files[1] the strings, and later tests overwrite or copy them by index.
sim::ApplianceConfig Config(KeyValues package = PackageVersion(6, 2, 23739)) {
    sim::ApplianceConfig c;
    c.version = SystemVersion(6, 1, 15047, "6.1");
    c.files = {PackageVersionFile(kDir, package),
               {std::string(kDir) + "/texts/enu/strings", kStrings}};
    return c;
}

// Runs the package's updater with -p from the package directory; an empty language passes no -l,
// and the expected texts then come from texts/enu.
sim::RunResult Precheck(sim::Appliance &app, const std::string &language = "") {
    std::vector<std::string> args = {std::string(kDir) + "/updater", "-p"};
    if (!language.empty()) args.insert(args.end(), {"-l", language});
    return app.Run(args, kDir);
}

// A stale "no" verdict is placed first, so the test shows the precheck rewrites it to "yes" with
// an empty reason, even with nothing to report.
TEST(Precheck, NothingToTellStillWritesTheVerdict) {
    sim::ApplianceConfig c = Config();
    c.files.push_back({kReasonFile, "can_continue=no\nreason=stale\n"});
    E2E_APPLIANCE(app, c);
    sim::RunResult r = Precheck(*app);
    EXPECT_EQ(r.exitStatus, 0) << Fixed(r);
    EXPECT_EQ(ReadOr(*app, kReasonFile), Verdict("yes", ""));
    EXPECT_FALSE(LoggedExactly(r, "Inform user or block update flow"));
    EXPECT_FALSE(app->Exists(sim::kMessageFile)) << "the precheck never writes the message file";
}

TEST(Precheck, TooOldSystem) {
    struct Case {
        const char *name;
        KeyValues system;
        const char *strings;
        std::vector<sim::FileSpec> extra;
        int exit;
        std::string verdict;
    } cases[] = {
        {"5.2 below the first direct build",
         SystemVersion(5, 2, 5564),
         kStrings,
         {},
         62,
         Verdict("no", "Your KOS 5.2-5565 is required before this update.")},
        {"4.3 needs 5.0",
         SystemVersion(4, 3, 3000),
         kStrings,
         {},
         62,
         Verdict("no", "Your KOS 5.0 is required before this update.")},
        {"first direct build", SystemVersion(5, 2, 5565), kStrings, {}, 0, Verdict("yes", "")},
        {"no text for the stop: the soft checks decide",
         SystemVersion(5, 2, 5000),
         "confirm_continue=\"Continue anyway?\"\n",
         {Enabled("IDrive")},
         62,
         Verdict("yes", Item("iDrive") + "<br><br>Continue anyway?")},
        {"no text for the stop and nothing else to tell",
         SystemVersion(5, 2, 5000),
         "confirm_continue=\"Continue anyway?\"\n",
         {},
         0,
         Verdict("yes", "")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        sim::ApplianceConfig config = Config();
        config.version = c.system;
        // Index 1 is the strings file in Config's order.
        config.files[1].content = c.strings;
        config.files.insert(config.files.end(), c.extra.begin(), c.extra.end());
        E2E_APPLIANCE(app, config);
        sim::RunResult r = Precheck(*app);
        EXPECT_EQ(r.exitStatus, c.exit) << Fixed(r);
        EXPECT_EQ(ReadOr(*app, kReasonFile), c.verdict);
        // The stop is logged exactly in the cases whose verdict is "no".
        EXPECT_EQ(LoggedExactly(r, "Version not enough"),
                  c.verdict.find("=no") != std::string::npos);
    }
}

// For system 5.2 the log carries the version as 502.
TEST(Precheck, TooOldSystemLogsItsVersion) {
    sim::ApplianceConfig c = Config();
    c.version = SystemVersion(5, 2, 5000);
    E2E_APPLIANCE(app, c);
    sim::RunResult r = Precheck(*app);
    EXPECT_EQ(r.exitStatus, 62);
    EXPECT_TRUE(LoggedExactly(r, "orgKOSVersion=502")) << Fixed(r);
    EXPECT_TRUE(LoggedExactly(r, "Version not enough")) << Fixed(r);
}

// Soft findings still exit 62, but with can_continue=yes, so the user may confirm. Incompatible
// names appear in the order they were enabled, while never-supported ones do not: LoadBalancer
// then Asterisk come out as Asterisk then LoadBalancer. Lists end with "<br><br>" before the
// question, and the full-volume text with a single "<br>".
TEST(Precheck, SoftFindingsLetTheUserConfirm) {
    struct Case {
        const char *name;
        std::vector<const char *> enabled;
        uint64_t volumeBytes;
        std::string reason;
    } cases[] = {
        {"incompatible packages",
         {"Symform", "CloudFleet"},
         256 * sim::kMiB,
         "<b>Incompatible:</b>" + Item("Symform") + Item("CloudFleet") +
             "<br><br>Continue anyway?"},
        {"never-supported packages",
         {"LoadBalancer", "Asterisk"},
         256 * sim::kMiB,
         "<b>Never supported:</b>" + Item("Asterisk") + Item("LoadBalancer") +
             "<br><br>Continue anyway?"},
        {"both lists",
         {"MinimServer", "Asterisk"},
         256 * sim::kMiB,
         "<b>Incompatible:</b>" + Item("MinimServer") + "<br><b>Never supported:</b>" +
             Item("Asterisk") + "<br><br>Continue anyway?"},
        {"full volume", {}, 1 * sim::kMiB, "A volume is full.<br>Continue anyway?"},
        {"packages and a full volume",
         {"IDrive"},
         1 * sim::kMiB,
         "<b>Incompatible:</b>" + Item("iDrive") + "<br>A volume is full.<br>Continue anyway?"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Twice 1000 KiB is needed: a 1 MiB volume is full, a 256 MiB one is not.
        sim::ApplianceConfig config = Config(PackageVersion(6, 2, 23739, 1000));
        // One writable internal volume replaces the appliance's default volumes, so only its size
        // decides fullness.
        config.volumes = {{"/volume1", c.volumeBytes, false}};
        for (const char *pkg : c.enabled) config.files.push_back(Enabled(pkg));
        E2E_APPLIANCE(app, config);
        sim::RunResult r = Precheck(*app);
        EXPECT_EQ(r.exitStatus, 62) << Fixed(r);
        EXPECT_EQ(ReadOr(*app, kReasonFile), Verdict("yes", c.reason));
        EXPECT_TRUE(LoggedExactly(r, "Inform user or block update flow")) << Fixed(r);
    }
}

// Free space of the data volumes against twice the add-on size, on tmpfs volumes.
// Free space comes in whole 4 KiB pages and the need is even, so the closest cases
// around the boundary are 2 KiB apart.
TEST(Precheck, DataVolumeSpace) {
    // The need is twice the extract size in KiB. With 511 it is 1022 KiB against 1024 KiB free, so
    // not full. With 512 the need is exactly 1024, and that already counts as full: free space
    // must exceed the need. With 513 the need is 1026, so full again.
    const uint64_t KiB = 1024;
    struct Case {
        const char *name;
        std::vector<sim::VolumeConfig> volumes;
        int64_t packageExtractSize;
        bool full;
        // A null walk means no internal volume was seen, and the case expects no fullness then,
        // whatever the room.
        const char *walk;  // the walk's count line, when an internal volume was seen
    } cases[] = {
        {"2 KiB more than needed",
         {{"/volume1", 1024 * KiB, false}},
         511,
         false,
         "Find [1] internal volume, external volume count= [0]"},
        {"exactly what is needed",
         {{"/volume1", 1024 * KiB, false}},
         512,
         true,
         "Find [1] internal volume, external volume count= [0]"},
        {"2 KiB less than needed",
         {{"/volume1", 1024 * KiB, false}},
         513,
         true,
         "Find [1] internal volume, external volume count= [0]"},
        {"nothing needed, a page free",
         {{"/volume1", 4 * KiB, false}},
         0,
         false,
         "Find [1] internal volume, external volume count= [0]"},
        {"a later internal volume has room",
         {{"/volume1", 1024 * KiB, false}, {"/volume2", 4096 * KiB, false}},
         1000,
         false,
         "Find [2] internal volume, external volume count= [0]"},
        {"external volumes only",
         {{"/volumeUSB1", 4 * KiB, false}, {"/volumeSATA1", 4 * KiB, false}},
         1000,
         false,
         nullptr},
        {"no volume", {}, 1000, false, nullptr},
        {"read-only volume is not listed", {{"/volume1", 4 * KiB, true}}, 1000, false, nullptr},
        {"read-only room does not count",
         {{"/volume1", 4096 * KiB, true}, {"/volume2", 4 * KiB, false}},
         1000,
         true,
         "Find [1] internal volume, external volume count= [0]"},
        {"external room does not count",
         {{"/volumeUSB1", 4096 * KiB, false}, {"/volume1", 4 * KiB, false}},
         1000,
         true,
         "Find [2] internal volume, external volume count= [1]"},
    };
    // Any single writable internal volume with room is enough: in the two-volume case /volume1's
    // 1024 KiB falls short of 2000 KiB, but /volume2's 4096 KiB passes. Read-only and /volumeUSB
    // or /volumeSATA room never counts.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        sim::ApplianceConfig config = Config(PackageVersion(6, 2, 23739, c.packageExtractSize));
        config.volumes = c.volumes;
        for (auto &v : config.volumes) v.fs = sim::VolumeFs::Tmpfs;  // free space to the page
        E2E_APPLIANCE(app, config);
        sim::RunResult r = Precheck(*app);
        // A full volume is a soft finding, so the exit is 62 while the verdict stays "yes".
        EXPECT_EQ(r.exitStatus, c.full ? 62 : 0) << Fixed(r);
        EXPECT_EQ(ReadOr(*app, kReasonFile),
                  Verdict("yes", c.full ? "A volume is full.<br>Continue anyway?" : ""));
        EXPECT_TRUE(LoggedExactly(
            r, c.full ? "CheckPackageSizeFullVolume, err=-1" : "CheckPackageSizeFullVolume, err=0"))
            << Fixed(r);
        // When no internal volume was walked, no line mentioning internal volumes may be logged at
        // all.
        if (c.walk != nullptr) {
            EXPECT_TRUE(LoggedExactly(r, std::string("[CheckPackageSizeFullVolume] ") + c.walk))
                << Fixed(r);
        } else {
            EXPECT_FALSE(r.Logged("internal volume")) << Fixed(r);
        }
    }
}

// enabled/x makes "enabled" a directory, and Zarafa has only an INFO file. Neither counts as
// enabled, so nothing is reported.
TEST(Precheck, EnabledMarkerMustBeARegularFile) {
    sim::ApplianceConfig c = Config();
    c.files.push_back({"/var/packages/Symform/enabled/x", ""});
    c.files.push_back({"/var/packages/Zarafa/INFO", ""});
    E2E_APPLIANCE(app, c);
    sim::RunResult r = Precheck(*app);
    EXPECT_EQ(r.exitStatus, 0) << Fixed(r);
    EXPECT_EQ(ReadOr(*app, kReasonFile), Verdict("yes", ""));
}

// The ger strings supply only the two keys this finding needs.
TEST(Precheck, LanguageChoosesTheStrings) {
    sim::ApplianceConfig c = Config();
    c.files.push_back({std::string(kDir) + "/texts/ger/strings",
                       "never_support_desc=\"Nie:\"\nconfirm_continue=\"Weiter?\"\n"});
    c.files.push_back(Enabled("Asterisk"));
    E2E_APPLIANCE(app, c);
    sim::RunResult r = Precheck(*app, "ger");
    EXPECT_EQ(r.exitStatus, 62) << Fixed(r);
    EXPECT_EQ(ReadOr(*app, kReasonFile),
              Verdict("yes", "Nie:" + Item("Asterisk") + "<br><br>Weiter?"));
}

// Every case must end with exit 62 and the fixed cannot-check verdict, replacing a stale "yes".
// Each unreadable field logs its own error number: 6 for the system build phase, 8 for the system
// model, 7 for the package extract size, 9 for the package model.
TEST(Precheck, FailuresBeforeTheVerdictStopTheUpgrade) {
    struct Case {
        const char *name;
        std::string language;
        KeyValues system;
        std::vector<std::pair<std::string, std::string>> keloinfo;
        KeyValues package;
        std::vector<std::string> logs;
    } cases[] = {
        {"no strings for the language",
         "fre",
         SystemVersion(6, 1, 15047),
         {{"unique", kModel}},
         PackageVersion(6, 2, 23739),
         {}},
        {"system version unreadable",
         "",
         Without(SystemVersion(6, 1, 15047), "buildphase"),
         {{"unique", kModel}},
         PackageVersion(6, 2, 23739),
         {"Failed to get system info, errorNum = 6", "Failed to parse version to update"}},
        {"system model unreadable",
         "",
         SystemVersion(6, 1, 15047),
         {{"os_name", "KOS"}},
         PackageVersion(6, 2, 23739),
         {"Failed to get system info, errorNum = 8", "Failed to parse version to update"}},
        {"package version unreadable",
         "",
         SystemVersion(6, 1, 15047),
         {{"unique", kModel}},
         Without(PackageVersion(6, 2, 23739), "kelohdpackimgextractsize"),
         {"Fail to get kelohdpack size", "Failed to get patch info, errorNum = 7",
          "soft check failed"}},
        {"package model unreadable",
         "",
         SystemVersion(6, 1, 15047),
         {{"unique", kModel}},
         Without(PackageVersion(6, 2, 23739), "unique"),
         {"Failed to get patch info, errorNum = 9", "soft check failed"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        sim::ApplianceConfig config = Config(c.package);
        config.version = c.system;
        // Listing only os_name leaves out "unique", which makes the system model unreadable.
        config.keloinfo = c.keloinfo;
        config.files.push_back({kReasonFile, "can_continue=yes\nreason=stale\n"});
        E2E_APPLIANCE(app, config);
        sim::RunResult r = Precheck(*app, c.language);
        EXPECT_EQ(r.exitStatus, 62) << Fixed(r);
        EXPECT_EQ(ReadOr(*app, kReasonFile), kCannotCheck) << "the old verdict is replaced";
        for (const std::string &line : c.logs)
            EXPECT_TRUE(LoggedExactly(r, line)) << line << "\n" << Fixed(r);
        // Only the missing-language case logs the path of the strings file it looked for.
        if (c.language == "fre") {
            EXPECT_TRUE(r.Logged(" Failed to get strings! /root/upd@te/texts/fre/strings["))
                << Fixed(r);
        }
    }
}

// The strings file is copied into a verdict every user may read: reached through a link
// (of the file, or of the language's directory) it could be any file of root's. Such
// strings count as none, as for a missing file, and the log says why; so does a package
// VERSION behind a link.
TEST(Precheck, PackageFilesThroughALinkAreNone) {
    // Systems 5.2-5000 hit the too-old stop, which reads the strings for its text. At 6.1 the
    // version passes and the soft checks read the package VERSION.
    struct Case {
        const char *name;
        KeyValues system;
        std::string link;    // made in the package
        std::string target;  // what it points to
        const char *then;    // logged after the refusal
    } cases[] = {
        {"the strings file", SystemVersion(5, 2, 5000), std::string(kDir) + "/texts/enu/strings",
         "/etc/secret/strings", " Failed to get strings! "},
        {"the language directory", SystemVersion(5, 2, 5000), std::string(kDir) + "/texts/enu",
         "/etc/secret", " Failed to get strings! "},
        {"the package's VERSION", SystemVersion(6, 1, 15047), std::string(kDir) + "/VERSION",
         "/etc/secret/VERSION", " soft check failed"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        sim::ApplianceConfig config = Config();
        config.version = c.system;
        // Files only root may read, holding a SECRET marker; if their text reached the verdict,
        // the test would catch it.
        config.files.push_back({"/etc/secret/strings", "not_enough_version=\"SECRET %s\"\n", 0600});
        // A valid copy of the package's own VERSION, so the refusal can only come from the link,
        // not from bad content.
        config.files.push_back({"/etc/secret/VERSION", config.files[0].content, 0600});
        E2E_APPLIANCE(app, config);
        sim::RunOptions ln;
        ln.program = "/bin/sh";
        // Config already made the file or directory at the link path, so the shell removes it
        // before linking; "sh" fills $0, leaving $1 as the link and $2 as the target.
        ln.args = {"sh", "-c", "rm -rf \"$1\" && ln -s \"$2\" \"$1\"", "sh", c.link, c.target};
        ln.trace = false;
        ASSERT_EQ(app->Run(ln).exitStatus, 0);

        sim::RunResult r = Precheck(*app);
        EXPECT_EQ(r.exitStatus, 62) << Fixed(r);
        EXPECT_TRUE(r.Logged(c.link + " is a symbolic link, refused")) << Fixed(r);
        EXPECT_TRUE(r.Logged(c.then)) << Fixed(r);
        EXPECT_EQ(ReadOr(*app, kReasonFile), kCannotCheck) << "nothing of the link's target";
    }
}

// A program path longer than the package directory's buffer is never cut to stand for an
// ancestor directory: here the cut would leave only slashes after the package's own
// parent, whose texts/ and VERSION are not the package's. The precheck stops the
// upgrade without reading them, as the full upgrade refuses such a path.
TEST(Precheck, ProgramPathTooLongForItsBufferNamesNoPackage) {
    // sub/.keep only makes the sub directory exist, so sub's parent directory, the package's own,
    // is reachable.
    sim::ApplianceConfig c = Config();
    c.files.push_back({std::string(kDir) + "/sub/.keep", ""});
    E2E_APPLIANCE(app, c);
    // 1100 slashes push the path past the package directory's buffer; cutting it would leave only
    // slashes after the package's parent.
    std::vector<std::string> args = {
        std::string(kDir) + "/sub" + std::string(1100, '/') + "updater", "-p"};
    sim::RunResult r = app->Run(args, kDir);
    EXPECT_EQ(r.exitStatus, 62) << Fixed(r);
    EXPECT_TRUE(r.Logged(" Failed to get strings! [")) << Fixed(r);
    EXPECT_EQ(ReadOr(*app, kReasonFile), kCannotCheck)
        << "no text from another directory's strings";
}

}  // namespace
