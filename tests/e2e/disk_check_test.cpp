// The disk check (-d) of the installer environment: the package at the given path
// against the system installed on the disk, mounted at /tmpRoot for the check.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "eligibility_env.h"

namespace {

using namespace e2e;

// The installed system's files on its partition.
std::vector<sim::FileSpec> DiskSystem(const KeyValues &version,
                                      const std::string &keloinfo = "unique=\"" +
                                                                    std::string(kModel) + "\"\n") {
    // The two files the check reads from the disk: VERSION built from the given keys, and
    // keloinfo.conf naming kModel as "unique" unless a test passes other text. The paths are
    // relative to the partition, which the check sees under /tmpRoot, as the expected log lines
    // show (/tmpRoot/etc.defaults/VERSION).
    return {{"etc.defaults/VERSION", KeyValueText(version)},
            {"etc.defaults/keloinfo.conf", keloinfo}};
}

// An installer-environment appliance with one 16 MiB ext2 partition at device, /dev/md0 by
// default, holding the disk files, plus the package's VERSION under kPackageDir. Tests edit the
// returned config before building it, for instance by clearing files or replacing disks.
sim::ApplianceConfig Installer(std::vector<sim::FileSpec> disk, const KeyValues &package,
                               const std::string &device = "/dev/md0") {
    sim::ApplianceConfig c;
    c.installerEnvironment = true;
    // An empty disk vector still gives a formatted partition, only without a system on it; the
    // "disk without a system" case relies on that.
    c.disks = {{device, 16 * sim::kMiB, sim::PartitionFs::Ext2, std::move(disk), {}}};
    c.files = {PackageVersionFile(kPackageDir, package)};
    return c;
}

sim::RunResult DiskCheck(sim::Appliance &app) {
    // Only -d and the package path are passed, so each test's exit status and syslog lines come
    // from the disk check alone.
    return app.Run({"updater", "-d", kPackageDir});
}

// Exit codes the cases expect: 0 pass, 10 older package, 13 package major version 1, 9 package
// without model, 7 missing or zero package build. Equal builds (23739 against 23739) pass, while
// 23740 against 23739 gives 10, so only a strictly older package is refused. A broken disk system
// still exits 0: the check logs what it could not read, as with build 0 on disk, and lets the
// package through.
TEST(DiskCheck, PackageAgainstTheSystemOnDisk) {
    struct Case {
        const char *name;
        std::vector<sim::FileSpec> disk;
        KeyValues package;
        int exit;
        std::vector<std::string> logs;
    } cases[] = {
        {"newer package",
         DiskSystem(SystemVersion(6, 1, 15047, "6.1")),
         PackageVersion(6, 2, 23739),
         0,
         {"orgBuildNumber = 15047, newBuildNumber=23739"}},
        {"same build may be applied again",
         DiskSystem(SystemVersion(6, 2, 23739)),
         PackageVersion(6, 2, 23739),
         0,
         {"orgBuildNumber = 23739, newBuildNumber=23739"}},
        {"older package",
         DiskSystem(SystemVersion(6, 2, 23740)),
         PackageVersion(6, 2, 23739),
         10,
         {"orgBuildNumber = 23740, newBuildNumber=23739"}},
        {"no version ladder on disk",
         DiskSystem(SystemVersion(4, 3, 3000)),
         PackageVersion(6, 2, 23739),
         0,
         {}},
        {"package major version 1",
         DiskSystem(SystemVersion(6, 1, 15047)),
         PackageVersion(1, 0, 23739),
         13,
         {"orgMajorVersion=6, patch version: 1"}},
        {"package without model",
         DiskSystem(SystemVersion(6, 1, 15047)),
         Without(PackageVersion(6, 2, 23739), "unique"),
         9,
         {}},
        {"package without build number",
         DiskSystem(SystemVersion(6, 1, 15047)),
         Without(PackageVersion(6, 2, 23739), "buildnumber"),
         7,
         {"Fail to read new build number"}},
        {"package build 0",
         DiskSystem(SystemVersion(6, 1, 15047)),
         PackageVersion(6, 2, 0),
         7,
         {"bad buildnumber or version of patch in [/volume1/upd@te/VERSION]: 0, 6, 2"}},
        {"disk without a system, broken package",
         {},
         Without(PackageVersion(6, 2, 23739), "unique"),
         0,
         {"fail to read company in /tmpRoot/etc.defaults/keloinfo.conf"}},
        {"disk system with build 0",
         DiskSystem(SystemVersion(6, 1, 0)),
         PackageVersion(6, 2, 23739),
         0,
         {"bad buildnumber or version of system in [/tmpRoot]: 0, 6, 1"}},
        {"disk system without version keys",
         DiskSystem(Without(SystemVersion(6, 1, 1), "minorversion")),
         PackageVersion(6, 2, 23739),
         0,
         {"fail to read minor version in /tmpRoot/etc.defaults/VERSION"}},
    };
    // Each case builds a fresh appliance, so no mount, log or update log carries over from the
    // case before it.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        E2E_APPLIANCE(app, Installer(c.disk, c.package));
        sim::RunResult r = DiskCheck(*app);
        EXPECT_EQ(r.exitStatus, c.exit) << Fixed(r);
        for (const std::string &line : c.logs)
            EXPECT_TRUE(LoggedExactly(r, line)) << line << "\n" << Fixed(r);
        EXPECT_FALSE(TmpRootMounted(*app)) << "/tmpRoot is unmounted on every path";
    }
}

TEST(DiskCheck, PackageVersionFileMissing) {
    // Installer gets empty package keys and then the file list is cleared, so no package VERSION
    // exists at all; this exits 7, like a VERSION without a build number.
    sim::ApplianceConfig c = Installer(DiskSystem(SystemVersion(6, 1, 15047)), {});
    c.files.clear();
    E2E_APPLIANCE(app, c);
    sim::RunResult r = DiskCheck(*app);
    EXPECT_EQ(r.exitStatus, 7) << Fixed(r);
    EXPECT_TRUE(LoggedExactly(r, "the file [/volume1/upd@te/VERSION]")) << Fixed(r);
    EXPECT_FALSE(TmpRootMounted(*app));
}

TEST(DiskCheck, PassWritesTheVersionLineToTheUpdateLog) {
    E2E_APPLIANCE(
        app, Installer(DiskSystem(SystemVersion(6, 1, 15047, "6.1")), PackageVersion(6, 2, 23739)));
    sim::RunResult r = DiskCheck(*app);
    ASSERT_EQ(r.exitStatus, 0) << Fixed(r);
    // The line carries dotted major.minor.build for both sides, 6.1.15047 from the disk and
    // 6.2.23739 from the package; the leading tab and trailing newline make it match a whole
    // line's text after its time stamp.
    std::string log = ReadOr(*app, sim::kUpdateLogFile);
    EXPECT_NE(log.find("\tUpgrade from version 6.1.15047 to version 6.2.23739\n"),
              std::string::npos)
        << log;
}

// Exit 5 whenever nothing can be mounted at /dev/md0: no partition, a partition with
// PartitionFs::None, or a system only on /dev/sda1, which is not tried without supportraid "no" in
// keloinfo. The log names /dev/md0 in all three cases.
TEST(DiskCheck, UnmountableSystemPartitionIs5) {
    struct Case {
        const char *name;
        std::vector<sim::PartitionConfig> disks;
    } cases[] = {
        {"no system partition", {}},
        {"system partition without a file system",
         {{"/dev/md0", 4 * sim::kMiB, sim::PartitionFs::None, {}, {}}}},
        {"the other model's device only",
         {{"/dev/sda1",
           16 * sim::kMiB,
           sim::PartitionFs::Ext2,
           DiskSystem(SystemVersion(6, 1, 15047)),
           {}}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        sim::ApplianceConfig config = Installer({}, PackageVersion(6, 2, 23739));
        config.disks = c.disks;
        E2E_APPLIANCE(app, config);
        sim::RunResult r = DiskCheck(*app);
        EXPECT_EQ(r.exitStatus, 5) << Fixed(r);
        EXPECT_TRUE(LoggedExactly(r, "fail to mount root partition at /tmpRoot")) << Fixed(r);
        EXPECT_TRUE(r.Logged(" mount root partition failed. devPath=/dev/md0, path=/tmpRoot"))
            << Fixed(r);
        EXPECT_FALSE(TmpRootMounted(*app));
    }
}

// With supportraid "no" the check mounts /dev/sda1 instead; the disk's build 23740 against the
// package's 23739 gives 10, which can only come from reading that disk.
TEST(DiskCheck, ModelsWithoutRaidUseTheFirstDiskPartition) {
    sim::ApplianceConfig c =
        Installer(DiskSystem(SystemVersion(6, 2, 23740)), PackageVersion(6, 2, 23739), "/dev/sda1");
    c.keloinfo = {{"unique", kModel}, {"supportraid", "no"}};
    E2E_APPLIANCE(app, c);
    sim::RunResult r = DiskCheck(*app);
    EXPECT_EQ(r.exitStatus, 10) << Fixed(r);
    EXPECT_FALSE(TmpRootMounted(*app));
}

// /tmpRoot is made and /dev/md0 mounted on it before the check, with the appliance's own mkdir and
// mount. The check logs the existing mount, still reads the disk (exit 10 from 23740 against
// 23739), and unmounts it afterwards.
TEST(DiskCheck, AlreadyMountedPartitionIsUsedAndUnmounted) {
    E2E_APPLIANCE(app,
                  Installer(DiskSystem(SystemVersion(6, 2, 23740)), PackageVersion(6, 2, 23739)));
    sim::RunOptions mount;
    mount.args = {"mkdir", "-p", "/tmpRoot"};
    mount.program = "/bin/mkdir";
    mount.trace = false;
    ASSERT_EQ(app->Run(mount).exitStatus, 0);
    mount.args = {"mount", "/dev/md0", "/tmpRoot"};
    mount.program = "/bin/mount";
    ASSERT_EQ(app->Run(mount).exitStatus, 0);
    ASSERT_TRUE(TmpRootMounted(*app));

    sim::RunResult r = DiskCheck(*app);
    EXPECT_EQ(r.exitStatus, 10) << Fixed(r);
    EXPECT_TRUE(LoggedExactly(r, "already mounted. dev=/dev/md0, path=/tmpRoot")) << Fixed(r);
    EXPECT_FALSE(TmpRootMounted(*app));
}

// The same config outside the installer environment is refused with 255 and the "Bad parameters"
// line, and /tmpRoot is left unmounted.
TEST(DiskCheck, OnlyInTheInstallerEnvironment) {
    sim::ApplianceConfig c =
        Installer(DiskSystem(SystemVersion(6, 1, 15047)), PackageVersion(6, 2, 23739));
    c.installerEnvironment = false;
    E2E_APPLIANCE(app, c);
    sim::RunResult r = DiskCheck(*app);
    EXPECT_EQ(r.exitStatus, 255) << Fixed(r);
    EXPECT_TRUE(LoggedExactly(r, "Bad parameters: is network install: 0")) << Fixed(r);
    EXPECT_FALSE(TmpRootMounted(*app));
}

}  // namespace
