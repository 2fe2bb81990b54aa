// The admission analysis that opens a full upgrade: version ladder, build rules,
// incompatible packages, model identity and the space rules, with the texts the front
// end shows. The full upgrade reaches it; these tests skip while the full upgrade is
// not part of the build.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "eligibility_env.h"

namespace {

using namespace e2e;

// The refusal text that precedes the incompatible packages' names, which are joined with <br>.
constexpr const char *kHeading =
    "<span style=\"color:red\">The following installed packages are not supported in KOS 6.0. "
    "You must uninstall/disable the packages below before upgrading to KOS 6.0.</span><br><br>";
// The message-file text for a system partition too small for the package; it comes with exit 16.
constexpr const char *kSystemVolumeMsg =
    "System volume is insufficient to extract upgrade patch, please backup all files and restore "
    "to factory default.";
// 512 MiB is 524288 KiB, the capacity that the refusal's log line names.
constexpr uint64_t kSystemBytes = 512 * sim::kMiB;  // 524288 KiB of system partition

// A RAID model whose system partition is /dev/md0; the package lies in the hand-over
// directory's upd@te and the data volume is large.
sim::ApplianceConfig Config(const KeyValues &system, const KeyValues &package) {
    // A starting point for the tests. They then replace keloinfo, disks, volumes, files or plans
    // as each case needs.
    sim::ApplianceConfig c;
    c.version = system;
    c.disks = {{"/dev/md0", kSystemBytes, sim::PartitionFs::None, {}, {}}};
    c.volumes = {{"/volume1", 256 * sim::kMiB, false}};
    c.files = {PackageVersionFile(kPackageDir, package)};
    return c;
}

// Runs the full upgrade as the framework starts it.
#define RUN_UPGRADE(app, r) \
    sim::RunResult r = (app)->Run({std::string(kPackageDir) + "/updater"}, kPackageDir)

// The analysis let the upgrade go on: it named both versions in the update log and
// left no refusal text.
void ExpectAdmitted(sim::Appliance &app, const sim::RunResult &r, const std::string &line) {
    // Admission is proven three ways: no analysis error is logged, the version line appears in the
    // update log, and no message file is written.
    EXPECT_FALSE(r.Logged(" fail to analyze, error = ")) << Fixed(r);
    // The tab before the line and the newline after it make the line match a whole field, for
    // example "\tUpgrade from version 6.1.15047 to version 6.2.23739\n".
    EXPECT_NE(ReadOr(app, sim::kUpdateLogFile).find("\t" + line + "\n"), std::string::npos)
        << ReadOr(app, sim::kUpdateLogFile);
    // The "" default makes an absent message file count as empty.
    EXPECT_EQ(ReadOr(app, sim::kMessageFile, ""), "");
}

// Each system version below a rung is refused with exit 20, and the message names the rung to
// reach first. The log carries major×100+minor, so 4.99 logs orgKOSVersion=499. Build 5564 lies
// below 5565, so 5.0 and 5.2 both need 5.2-5565.
TEST(Analysis, VersionLadder) {
    struct Case {
        int major, minor;
        const char *required;
    } cases[] = {{2, 0, "2.1"},  {2, 1, "4.3"},      {4, 2, "4.3"},     {4, 3, "5.0"},
                 {4, 99, "5.0"}, {5, 0, "5.2-5565"}, {5, 2, "5.2-5565"}};
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.major) + "." + std::to_string(c.minor));
        E2E_APPLIANCE(app,
                      Config(SystemVersion(c.major, c.minor, 5564), PackageVersion(6, 2, 23739)));
        RUN_UPGRADE(app, r);
        EXPECT_EQ(r.exitStatus, 20) << Fixed(r);
        EXPECT_EQ(ReadOr(*app, sim::kMessageFile),
                  ExtraMsg(std::string("Please upgrade to KOS ") + c.required + " first."));
        EXPECT_TRUE(LoggedExactly(r, "orgKOSVersion=" + std::to_string(c.major * 100 + c.minor)))
            << Fixed(r);
    }
}

// Both packages are enabled in every case. Build 5564 is stopped by the ladder before the package
// check. Builds 5565 through 7277 reach the check and are refused, while 7278 is admitted with the
// same packages enabled.
TEST(Analysis, BuildBoundariesOfTheLadderAndThePackageCheck) {
    struct Case {
        int build;
        int exit;  // 0: admitted
        std::string msg;
    } cases[] = {
        {5564, 20, ExtraMsg("Please upgrade to KOS 5.2-5565 first.")},
        {5565, 20, ExtraMsg(std::string(kHeading) + "Symform<br>Asterisk")},
        {7277, 20, ExtraMsg(std::string(kHeading) + "Symform<br>Asterisk")},
        {7278, 0, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.build);
        sim::ApplianceConfig config =
            Config(SystemVersion(5, 2, c.build, "5.2"), PackageVersion(6, 2, 23739));
        config.files.push_back(Enabled("Asterisk"));
        config.files.push_back(Enabled("Symform"));
        E2E_APPLIANCE(app, config);
        RUN_UPGRADE(app, r);
        // An exit of 20 here comes with a message file, unlike the refusals in the next test.
        if (c.exit != 0) {
            EXPECT_EQ(r.exitStatus, c.exit) << Fixed(r);
            EXPECT_EQ(ReadOr(*app, sim::kMessageFile), c.msg);
        } else {
            ExpectAdmitted(
                *app, r,
                "Upgrade from version 5.2." + std::to_string(c.build) + " to version 6.2.23739");
        }
    }
}

// Each refusal has its own exit code, and none of them writes a message file. A case with an empty
// log checks only the exit.
TEST(Analysis, RefusalsAndTheirErrorNumbers) {
    struct Case {
        const char *name;
        KeyValues system;
        std::vector<std::pair<std::string, std::string>> keloinfo;
        KeyValues package;
        // The failure codes seen are 6, 7, 8, 9, 10, 12 and 13.
        int exit;
        std::string log;
    } cases[] = {
        {"same build",
         SystemVersion(6, 2, 23739),
         {{"unique", kModel}},
         PackageVersion(6, 2, 23739),
         10,
         "orgBuildNumber = 23739, newBuildNumber=23739"},
        {"older package",
         SystemVersion(6, 2, 23740),
         {{"unique", kModel}},
         PackageVersion(6, 2, 23739),
         10,
         "orgBuildNumber = 23740, newBuildNumber=23739"},
        {"another model's package",
         SystemVersion(6, 1, 15047),
         {{"unique", kModel}},
         PackageVersion(6, 2, 23739, 0, 400000, "kelo_x86_ds918"),
         12,
         std::string("Org Unique = [") + kModel + "], New Unique=[kelo_x86_ds918]"},
        {"system major version 1",
         SystemVersion(1, 5, 23000),
         {{"unique", kModel}},
         PackageVersion(6, 2, 23739),
         13,
         "orgMajorVersion=1, patch version: 6"},
        {"system version unreadable",
         Without(SystemVersion(6, 1, 15047), "buildnumber"),
         {{"unique", kModel}},
         PackageVersion(6, 2, 23739),
         6,
         "fail to read buildnumber in //etc.defaults/VERSION"},
        {"system model unreadable",
         SystemVersion(6, 1, 15047),
         {{"os_name", "KOS"}},
         PackageVersion(6, 2, 23739),
         8,
         "fail to read company in //etc.defaults/keloinfo.conf"},
        {"package version unreadable",
         SystemVersion(6, 1, 15047),
         {{"unique", kModel}},
         Without(PackageVersion(6, 2, 23739), "extractsize"),
         7,
         "Fail to get patch size"},
        {"package model unreadable",
         SystemVersion(6, 1, 15047),
         {{"unique", kModel}},
         Without(PackageVersion(6, 2, 23739), "unique"),
         9,
         ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        sim::ApplianceConfig config = Config(c.system, c.package);
        config.keloinfo = c.keloinfo;
        // supportraid=yes makes the model a RAID one, so /dev/md0 from Config is the system
        // partition.
        config.keloinfo.emplace_back("supportraid", "yes");
        E2E_APPLIANCE(app, config);
        RUN_UPGRADE(app, r);
        EXPECT_EQ(r.exitStatus, c.exit) << Fixed(r);
        if (!c.log.empty()) {
            EXPECT_TRUE(LoggedExactly(r, c.log)) << c.log << "\n" << Fixed(r);
        }
        EXPECT_EQ(ReadOr(*app, sim::kMessageFile, ""), "");
    }
}

// RAID models: the capacity of /dev/md0 against extractsize plus 10240 KiB.
TEST(Analysis, RaidSystemPartitionCapacity) {
    // 524288 KiB. The package is admitted while extractsize + 10240 ≤ 524288. So 514047 and 514048
    // pass, and 514049 is refused, logging "(524288 < 524289)".
    const int64_t capacity = kSystemBytes / 1024;
    struct Case {
        int64_t extractSize;
        bool admitted;
    } cases[] = {
        {capacity - 10240 - 1, true}, {capacity - 10240, true}, {capacity - 10240 + 1, false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.extractSize);
        E2E_APPLIANCE(app, Config(SystemVersion(6, 1, 15047, "6.1"),
                                  PackageVersion(6, 2, 23739, 0, c.extractSize)));
        RUN_UPGRADE(app, r);
        if (c.admitted) {
            ExpectAdmitted(*app, r, "Upgrade from version 6.1.15047 to version 6.2.23739");
        } else {
            EXPECT_EQ(r.exitStatus, 16) << Fixed(r);
            EXPECT_EQ(ReadOr(*app, sim::kMessageFile), ExtraMsg(kSystemVolumeMsg));
            EXPECT_TRUE(LoggedExactly(r, "System Partition is not sufficient. (524288 < " +
                                             std::to_string(c.extractSize + 10240) + ")"))
                << Fixed(r);
        }
    }
}

// Other models: partition 1 of /dev/sda from the partition tool, grown to 361431 KiB
// when the next boot will resize it.
TEST(Analysis, DiskSystemPartitionCapacity) {
    // Every query gets the same line: partition 1 of 530082 sectors, and partition 3
    // starting at sector 1333332 (beyond the growth) or 1333331 (in its way).
    struct Case {
        // capacity is the size the analysis should find. 530082 sectors of 512 bytes are 265041
        // KiB, the size used when the partition cannot grow.
        const char *name;
        int64_t p3Start;
        bool failPartition3Query;
        int64_t capacity;
    } cases[] = {
        {"resizeable", 1333332, false, 361431},
        {"partition 3 in the way", 1333331, false, 265041},
        {"partition 3 unknown", 1333332, true, 265041},
    };
    for (const Case &c : cases) {
        // over 0 makes extractsize + 10240 equal the capacity, which is admitted. over 1 goes one
        // KiB past it and is refused with exit 16.
        for (int64_t over : {0, 1}) {
            SCOPED_TRACE(std::string(c.name) + (over ? ", one KiB short" : ", exactly"));
            sim::ApplianceConfig config =
                Config(SystemVersion(6, 1, 15047, "6.1"),
                       PackageVersion(6, 2, 23739, 0, c.capacity - 10240 + over));
            config.keloinfo = {{"unique", kModel}, {"supportraid", "no"}};
            config.disks.clear();
            sim::StandinPlan sfdisk;
            sfdisk.program = "sfdisk";
            sfdisk.output = "/dev/sda1 " + std::to_string(c.p3Start) + " 1863413 530082 fd Linux";
            // The second sfdisk call, the -N3 query, fails. The size then stays at partition 1's
            // own 265041 KiB.
            if (c.failPartition3Query) sfdisk.failOnCalls = {2};
            config.plans = {sfdisk};
            E2E_APPLIANCE(app, config);
            RUN_UPGRADE(app, r);
            std::vector<sim::StandinCall> calls = r.CallsOf("sfdisk");
            // ASSERT stops the case before calls[0] and calls[1] are read from a shorter vector.
            ASSERT_GE(calls.size(), 2u) << Fixed(r);
            // Partition 1 is queried first and partition 3 second, both in sectors.
            EXPECT_EQ(calls[0].args, (std::vector<std::string>{"-l", "-uS", "-N1", "/dev/sda"}));
            EXPECT_EQ(calls[1].args, (std::vector<std::string>{"-l", "-uS", "-N3", "/dev/sda"}));
            if (over == 0) {
                ExpectAdmitted(*app, r, "Upgrade from version 6.1.15047 to version 6.2.23739");
            } else {
                EXPECT_EQ(r.exitStatus, 16) << Fixed(r);
                EXPECT_EQ(ReadOr(*app, sim::kMessageFile), ExtraMsg(kSystemVolumeMsg));
            }
            if (c.p3Start == 1333331) {
                EXPECT_TRUE(LoggedExactly(r, "System Partition is not resizeable. (1333331)"));
            }
            if (c.failPartition3Query) {
                EXPECT_TRUE(LoggedExactly(r, "RCPartitionConfigs(/dev/sda3) failed"));
            }
        }
    }
}

// Systems up to build 7277 unpack the package's add-ons onto a data volume: the first
// internal volume needs more than twice their size free.
TEST(Analysis, DataVolumeSpaceOnOldSystems) {
    struct Case {
        const char *name;
        int build;
        // The volume's size in KiB, passed to the config in bytes.
        uint64_t volumeKiB;
        bool admitted;
    } cases[] = {
        {"exactly twice the size is not enough", 7277, 2000000, false},
        {"a page more is enough", 7277, 2000004, true},
        {"newer systems are not asked", 7278, 2000000, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The package lies outside the data volume so that its free space is its size.
        sim::ApplianceConfig config = Config(SystemVersion(5, 2, c.build, "5.2"), {});
        // The package directory differs from kPackageDir, so the run below is started directly
        // instead of through RUN_UPGRADE.
        config.files = {PackageVersionFile("/root/upd@te", PackageVersion(6, 2, 23739, 1000000))};
        // A tmpfs volume of exactly volumeKiB.
        config.volumes = {{"/volume1", c.volumeKiB * 1024, false, sim::VolumeFs::Tmpfs}};
        E2E_APPLIANCE(app, config);
        sim::RunResult r = app->Run({"/root/upd@te/updater"}, "/root/upd@te");
        if (c.admitted) {
            ExpectAdmitted(
                *app, r,
                "Upgrade from version 5.2." + std::to_string(c.build) + " to version 6.2.23739");
        } else {
            EXPECT_EQ(r.exitStatus, 16) << Fixed(r);
            EXPECT_EQ(ReadOr(*app, sim::kMessageFile),
                      ExtraMsg("Insufficient capacity for update. Please make sure the volume has "
                               "at least 1954.00 MB available."));
            EXPECT_TRUE(LoggedExactly(r, "CheckPackageSize, err=-1")) << Fixed(r);
        }
    }
}

// From the installer environment the running root is no system; the package is checked
// against the system on the disk, mounted at /tmpRoot and unmounted again.
TEST(Analysis, InstallerEnvironmentChecksTheDisk) {
    struct Case {
        const char *name;
        sim::PartitionFs fs;
        KeyValues disk;  // empty: no system on the disk
        int exit;        // 0: admitted
    } cases[] = {
        {"older system on disk", sim::PartitionFs::Ext2, SystemVersion(6, 1, 15047), 0},
        {"same build on disk", sim::PartitionFs::Ext2, SystemVersion(6, 2, 23739), 0},
        {"newer system on disk", sim::PartitionFs::Ext2, SystemVersion(6, 2, 23740), 10},
        {"no readable system on disk", sim::PartitionFs::Ext2, {}, 0},
        {"disk cannot be mounted", sim::PartitionFs::None, {}, 5},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The installer's own version files are old and belong to no installed system.
        sim::ApplianceConfig config =
            Config(SystemVersion(5, 2, 5000, "5.2"), PackageVersion(6, 2, 23739));
        config.installerEnvironment = true;
        // The disk's file system decides whether /tmpRoot can be mounted.
        config.disks[0].fs = c.fs;
        if (!c.disk.empty()) {
            config.disks[0].files = {
                {"etc.defaults/VERSION", KeyValueText(c.disk)},
                {"etc.defaults/keloinfo.conf", "unique=\"" + std::string(kModel) + "\"\n"}};
        }
        E2E_APPLIANCE(app, config);
        RUN_UPGRADE(app, r);
        if (c.exit != 0) {
            EXPECT_EQ(r.exitStatus, c.exit) << Fixed(r);
        } else {
            EXPECT_FALSE(r.Logged(" fail to analyze, error = ")) << Fixed(r);
        }
        if (c.exit == 5) {
            EXPECT_TRUE(LoggedExactly(r, "fail to mount root partition at /tmpRoot")) << Fixed(r);
        }
        // Checked in every case, admitted or refused, mounted or not.
        EXPECT_FALSE(TmpRootMounted(*app)) << "/tmpRoot is unmounted whichever step ended";
    }
}

}  // namespace
