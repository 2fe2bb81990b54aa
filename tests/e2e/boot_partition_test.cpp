// The boot partition operations on the appliance's real ext2 partitions, driven in the
// boot device stage's order by a small program inside the root, and the recover-patch
// check of the real updater.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "appliance_env.h"
#include "listed_dir.h"
#include "internal/text/checksum_entry.h"
#include "kelo/checksum.h"
#include "unit/temp_dir.h"

namespace {

namespace fs = std::filesystem;

constexpr const char *kBootPatch = "/.kelo-sim/bin/bootpatch";
constexpr const char *kPkg = "/volume1/upd@te";

using Files = e2e::Files;
using e2e::ListedDir;

const char *const kPackageVersion =
    "unique=\"kelo_x86_ks1621+\"\nmajorversion=\"6\"\nminorversion=\"2\"\nbuildphase=\"0\"\n"
    "productversion=\"6.2\"\nbuildnumber=\"23739\"\nextractsize=\"1\"\n"
    "packageextractsize=\"1\"\nindexdbextractsize=\"0\"\nkelohdpackimgextractsize=\"0\"\n";

const Files kOld = {{"zImage", "old kernel"},    {"rd.gz", "old ramdisk"},
                    {"vendor", "old vendor"},    {"grub_cksum.kelo", "old grub"},
                    {"hda1.tgz", "old archive"}, {"updater", "old tool"},
                    {"VERSION", "old version"},  {"checksum.kelo", "old list\n"}};

Files NewFiles(size_t big = 0) {
    return {{"zImage", "new kernel" + std::string(big, 'k')},
            {"rd.gz", "new ramdisk" + std::string(big, 'r')},
            {"grub_cksum.kelo", "new grub" + std::string(big, 'g')},
            {"hda1.tgz", "new archive"},
            {"updater", "new tool"},
            {"VERSION", kPackageVersion}};
}

struct Layout {
    bool emmcBoot = false;
    uint64_t volumeBytes = 64 * sim::kMiB;
    uint64_t partitionBytes = 16 * sim::kMiB;
    Files partition = kOld;
};

sim::ApplianceConfig Config(const ListedDir &package, const Layout &s) {
    sim::ApplianceConfig c;
    c.boot.sizeBytes = s.partitionBytes;
    for (const auto &[name, content] : s.partition) c.boot.files.push_back({name, content});
    c.volumes = {{"/volume1", s.volumeBytes, false}};
    if (s.emmcBoot) c.keloinfo.push_back({"support_emmc_boot", "yes"});
    c.copies = {{KELO_SIM_BOOTPATCH, kBootPatch}, {package.Path(), kPkg}};
    return c;
}

sim::RunResult Steps(sim::Appliance &app, std::vector<std::string> steps) {
    sim::RunOptions o;
    o.program = kBootPatch;
    o.args = {"bootpatch"};
    o.args.insert(o.args.end(), steps.begin(), steps.end());
    o.cwd = kPkg;
    return app.Run(o);
}

std::string Explain(const sim::RunResult &r) {
    std::string text = "out:\n" + r.out + "err:\n" + r.err + "syslog:\n";
    for (const auto &m : r.syslog) text += m.text + "\n";
    return text;
}

// Every "1" written to the install flag is matched by a "0".
void ExpectBalancedFlag(const sim::RunResult &r) {
    auto ones = std::count(r.installFlagWrites.begin(), r.installFlagWrites.end(), "1");
    auto zeros = std::count(r.installFlagWrites.begin(), r.installFlagWrites.end(), "0");
    EXPECT_EQ(ones, zeros) << Explain(r);
    EXPECT_EQ(ones + zeros, static_cast<long>(r.installFlagWrites.size()));
}

struct InstallCase {
    const char *name;
    bool emmcBoot;
};

class BootFiles : public ::testing::TestWithParam<InstallCase> {};

// Init, backup, install, verification after a remount, and a restore from the backup.
TEST_P(BootFiles, InstallVerifyAndRestore) {
    ListedDir package(NewFiles(), {"zImage", "rd.gz", "grub_cksum.kelo", "hda1.tgz"});
    Layout s;
    s.emmcBoot = GetParam().emmcBoot;
    E2E_APPLIANCE(app, Config(package, s));

    sim::RunResult r = Steps(*app, {"mount", "init", "backup", "install", "umount", "mount",
                                    "verify", "umount", "semval"});
    EXPECT_EQ(r.out,
              "mount 0\ninit 0\nbackup 0\ninstall 0\numount 0\nmount 0\nverify 0\numount 0\n"
              "semval 1\n")
        << Explain(r);
    ExpectBalancedFlag(r);
    EXPECT_EQ(r.installFlagWrites.size(), 4u);

    Files after = app->PartitionFiles("/dev/keloboot2");
    std::string list = package.Line("zImage") + package.Line("rd.gz") +
                       package.Line("grub_cksum.kelo") +
                       (s.emmcBoot ? package.Line("hda1.tgz") : "");
    EXPECT_EQ(after["checksum.kelo"], list) << "exactly the selected lines";
    EXPECT_EQ(after["zImage"], "new kernel");
    EXPECT_EQ(after["rd.gz"], "new ramdisk");
    EXPECT_EQ(after["grub_cksum.kelo"], "new grub");
    EXPECT_EQ(after["vendor"], "old vendor") << "not in the package";
    EXPECT_EQ(after.count("updater") + after.count("VERSION"), 0u);
    if (s.emmcBoot) {
        EXPECT_EQ(after["hda1.tgz"], "new archive");
    } else {
        EXPECT_EQ(after.count("hda1.tgz"), 0u);
    }
    for (const auto &[name, content] : after)
        EXPECT_EQ(name.find(".kelo-new"), std::string::npos) << name;
    EXPECT_EQ(app->ReadFile("/volume1/kelob@ckup/zImage").value_or(""), "old kernel");
    EXPECT_EQ(app->ReadFile("/volume1/kelob@ckup/checksum.kelo").value_or(""), "old list\n");
    EXPECT_FALSE(app->Exists("/volume1/kelob@ckup/vendor"));

    // A later run keeps the backup the journal names, and restores from it.
    r = Steps(*app, {"mount", "init", "backup", "restore", "umount", "semval"});
    EXPECT_EQ(r.out, "mount 0\ninit 0\nbackup 0\nrestore 0\numount 0\nsemval 1\n") << Explain(r);
    EXPECT_TRUE(r.Logged("keeping [/volume1/kelob@ckup]")) << Explain(r);
    Files restored = app->PartitionFiles("/dev/keloboot2");
    EXPECT_EQ(restored, kOld);
}

INSTANTIATE_TEST_SUITE_P(Flags, BootFiles,
                         ::testing::Values(InstallCase{"ArchiveRemoved", false},
                                           InstallCase{"ArchiveKeptOnEmmcBoot", true}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(BootFilesEdges, NoChecksumFlagLeavesTheListAsItWas) {
    ListedDir package(NewFiles(), {"zImage", "rd.gz", "grub_cksum.kelo"});
    E2E_APPLIANCE(app, Config(package, {}));
    sim::RunResult r = Steps(*app, {"-n", "mount", "init", "install", "umount"});
    EXPECT_EQ(r.out, "mount 0\ninit 0\ninstall 0\numount 0\n") << Explain(r);
    Files after = app->PartitionFiles("/dev/keloboot2");
    EXPECT_EQ(after["checksum.kelo"], "old list\n");
    EXPECT_EQ(after["zImage"], "new kernel");
}

TEST(BootFilesEdges, BackupMissingACopyIsReplacedNeverTrusted) {
    ListedDir package(NewFiles(), {"zImage", "rd.gz", "grub_cksum.kelo"});
    E2E_APPLIANCE(app, Config(package, {}));
    ASSERT_EQ(Steps(*app, {"mount", "init", "backup", "umount"}).out,
              "mount 0\ninit 0\nbackup 0\numount 0\n");
    // The journal names the backup, but its ramdisk is gone: it is no longer the old set,
    // and a restore from it would delete the partition's ramdisk.
    app->Remove("/volume1/kelob@ckup/rd.gz");
    sim::RunResult r = Steps(*app, {"mount", "init", "backup", "install", "restore", "umount"});
    EXPECT_EQ(r.out, "mount 0\ninit 0\nbackup 0\ninstall 0\nrestore 0\numount 0\n") << Explain(r);
    EXPECT_TRUE(r.Logged("not a whole backup of the installed system's boot files")) << Explain(r);
    Files after = app->PartitionFiles("/dev/keloboot2");
    EXPECT_EQ(after["rd.gz"], "old ramdisk");
    EXPECT_EQ(after["zImage"], "old kernel");
}

// A volume too small for the kernel's backup: the backup fails before anything is
// written to the partition.
TEST(BootFilesEdges, BackupThatCannotCopyARequiredFileFails) {
    ListedDir package(NewFiles(), {"zImage", "rd.gz", "grub_cksum.kelo"});
    Layout s;
    s.volumeBytes = 2 * sim::kMiB;
    s.partition["zImage"] = std::string(3 * sim::kMiB, 'z');
    E2E_APPLIANCE(app, Config(package, s));
    sim::RunResult r = Steps(*app, {"mount", "init", "backup", "umount"});
    EXPECT_EQ(r.out, "mount 0\ninit 0\nbackup -1\numount 0\n") << Explain(r);
    EXPECT_TRUE(r.Logged("fail to backup images.")) << Explain(r);
    EXPECT_TRUE(r.Logged("/bootmnt/zImage: No space left on device")) << Explain(r);
    EXPECT_FALSE(app->Exists("/volume1/.kelob@ckup.kelo-new")) << "no half backup left";
    EXPECT_EQ(app->PartitionFiles("/dev/keloboot2")["zImage"], s.partition["zImage"]);
}

// A kill in the middle of writing each boot file: every name still holds the whole
// old or the whole new file.
TEST(BootFilesEdges, KilledWhileInstallingLeavesWholeFiles) {
    const size_t big = 6 * sim::kMiB;
    ListedDir package(NewFiles(big), {"zImage", "rd.gz", "grub_cksum.kelo"});
    Layout s;
    s.partitionBytes = 64 * sim::kMiB;
    s.partition["zImage"] += std::string(big, 'K');
    s.partition["rd.gz"] += std::string(big, 'R');
    s.partition["grub_cksum.kelo"] += std::string(big, 'G');
    E2E_APPLIANCE(app, Config(package, s));
    Files fresh = NewFiles(big);
    fresh["checksum.kelo"] =
        package.Line("zImage") + package.Line("rd.gz") + package.Line("grub_cksum.kelo");
    for (const char *name : {"zImage", "rd.gz", "grub_cksum.kelo", "checksum.kelo"}) {
        SCOPED_TRACE(name);
        sim::RunResult r = Steps(*app, {"mount", "init", "kill-install", name, "umount", "semval"});
        EXPECT_NE(r.out.find("kill-install"), std::string::npos) << Explain(r);
        if (std::string(name) != "checksum.kelo") {
            EXPECT_NE(r.out.find("killed while writing"), std::string::npos) << Explain(r);
        }
        EXPECT_NE(r.out.find("semval 1"), std::string::npos) << Explain(r);
        Files now = app->PartitionFiles("/dev/keloboot2");
        for (const char *f : {"zImage", "rd.gz", "grub_cksum.kelo", "checksum.kelo"}) {
            bool whole = now[f] == s.partition[f] || now[f] == fresh[f];
            EXPECT_TRUE(whole) << f << " holds " << now[f].size() << " bytes";
        }
    }
}

// Another program of the appliance holds the boot semaphore: a mount waits until that
// holder is killed, then goes on; nothing ever raises the semaphore above one.
TEST(BootLock, MountWaitsForAnotherHolderAndADeadHolderReleases) {
    ListedDir package(NewFiles(), {"zImage"});
    E2E_APPLIANCE(app, Config(package, {}));
    sim::RunResult r = Steps(*app, {"contend", "semval"});
    EXPECT_EQ(r.out,
              "holder has it 0\n"
              "mount waits 1 mounted 0\n"
              "mounted 0 while held 0\n"
              "mounter done 0 semval 1\n"
              "semval 1\n")
        << Explain(r);
    ExpectBalancedFlag(r);

    // Unmounts without a mount, and a mount that fails: still one.
    r = Steps(*app, {"umount", "umount", "block-mountpoint", "mount", "semval"});
    EXPECT_EQ(r.out, "umount 0\numount 0\nblock-mountpoint 0\nmount -1\nsemval 1\n") << Explain(r);
    ExpectBalancedFlag(r);
    EXPECT_TRUE(r.Logged("KELOBootDeviceMount")) << Explain(r);
}

// Names another user could have made first in /tmp at the boot code's old scratch names:
// the run works in its own private directory and never mounts on, writes through or
// waits on them.
TEST(BootLock, PlantedNamesInTmp) {
    ListedDir package(NewFiles(), {"zImage", "rd.gz", "grub_cksum.kelo"});
    sim::ApplianceConfig c = Config(package, {});
    c.files.push_back({"/volume1/victim", "precious"});
    E2E_APPLIANCE(app, c);
    sim::RunResult r = Steps(*app, {"link", "/volume1", "/tmp/bootmnt", "link", "/volume1/victim",
                                    "/tmp/cksum.tmp", "fifo", "/tmp/checksum.kelo.tmp", "mount",
                                    "init", "install", "verify", "umount", "semval"});
    EXPECT_EQ(r.out,
              "link 0\nlink 0\nfifo 0\nmount 0\ninit 0\ninstall 0\nverify 0\numount 0\n"
              "semval 1\n")
        << Explain(r);
    EXPECT_EQ(app->ReadFile("/volume1/victim").value_or(""), "precious");
    EXPECT_FALSE(app->Exists("/volume1/zImage"));
    EXPECT_EQ(app->PartitionFiles("/dev/keloboot2")["zImage"], NewFiles()["zImage"]);
    ExpectBalancedFlag(r);
}

// -a: the real updater verifies the recovery copy under a root mount point.
TEST(RecoverCheck, PassesOnAGoodCopyAndFailsOnABadOne) {
    ListedDir recovery({{"zImage", "recovery kernel"}, {"rd.gz", "recovery ramdisk"}},
                       {"zImage", "rd.gz"});
    ListedDir package(NewFiles(), {"zImage"});
    sim::ApplianceConfig c = Config(package, {});
    c.copies.push_back({recovery.Path(), "/tmpRoot/.kelo/patch"});
    c.files.push_back({"/volume1/victim", "precious"});
    E2E_APPLIANCE(app, c);

    sim::RunResult r = app->Run({"updater", "-a", "/tmpRoot"});
    EXPECT_EQ(r.exitStatus, 0) << Explain(r);
    EXPECT_FALSE(r.Logged("fail to verify recover patch")) << Explain(r);
    EXPECT_EQ(r.CallsOf("cksum").size(), 2u);

    // A link planted at the scratch name of the verification is never written through.
    app->Remove("/tmp/cksum.tmp");
    ASSERT_EQ(Steps(*app, {"link", "/volume1/victim", "/tmp/cksum.tmp"}).out, "link 0\n");
    r = app->Run({"updater", "-a", "/tmpRoot"});
    EXPECT_EQ(r.exitStatus, 0) << Explain(r);
    EXPECT_EQ(app->ReadFile("/volume1/victim").value_or(""), "precious");

    app->WriteFile("/tmpRoot/.kelo/patch/rd.gz", "recovery ramdisX");
    r = app->Run({"updater", "-a", "/tmpRoot"});
    EXPECT_EQ(r.exitStatus, 255) << Explain(r);
    EXPECT_TRUE(r.Logged("fail to verify recover patch at /tmpRoot/.kelo/patch")) << Explain(r);
    EXPECT_TRUE(r.Logged("): fail to copy checksum file.")) << Explain(r);

    r = app->Run({"updater", "-a", "/nowhere"});
    EXPECT_EQ(r.exitStatus, 255) << Explain(r);
    EXPECT_TRUE(r.Logged("fail to verify recover patch at /nowhere/.kelo/patch")) << Explain(r);
}

// -a after a cut between the two renames of the copy's swap (a file system that cannot
// exchange names): the copy's name is free, the new copy complete beside it, the old one
// moved aside. The new copy takes the name when it verifies, else the old one goes back.
// Only a copy the tool can vouch for (root's own, verifying) is ever put in place: a
// directory of another user's, or one that does not verify, stays where it is.
TEST(RecoverCheck, SettlesACutBetweenTheRenamesOfTheSwap) {
    enum class State { Good, Damaged, NotRoots, None };
    struct Case {
        const char *name;
        State fresh, old;
        const char *kernelAfter;  // "": nothing put in place
    } cases[] = {
        {"new copy complete", State::Good, State::Good, "new recovery kernel"},
        {"new copy damaged", State::Damaged, State::Good, "old recovery kernel"},
        {"new copy another user's", State::NotRoots, State::Good, "old recovery kernel"},
        {"only a copy of another user's", State::NotRoots, State::None, ""},
        {"neither copy verifies", State::Damaged, State::Damaged, ""},
    };
    for (const Case &tc : cases) {
        SCOPED_TRACE(tc.name);
        ListedDir fresh({{"zImage", "new recovery kernel"}}, {"zImage"});
        ListedDir old({{"zImage", "old recovery kernel"}}, {"zImage"});
        ListedDir package(NewFiles(), {"zImage"});
        sim::ApplianceConfig c = Config(package, {});
        const std::string freshDir = "/tmpRoot/.kelo/.patch.kelo-new";
        const std::string oldDir = "/tmpRoot/.kelo/.patch.kelo-old";
        c.copies.push_back({fresh.Path(), freshDir});
        if (tc.old != State::None) c.copies.push_back({old.Path(), oldDir});
        E2E_APPLIANCE(app, c);
        for (const auto &[state, dir] : {std::pair{tc.fresh, freshDir}, std::pair{tc.old, oldDir}}) {
            if (state == State::Damaged) app->WriteFile(dir + "/zImage", "cut");
            if (state == State::NotRoots) {
                sim::RunOptions chown;
                chown.program = "/bin/chown";
                chown.args = {"chown", "-R", "65534:65534", dir};
                chown.trace = false;
                ASSERT_EQ(app->Run(chown).exitStatus, 0);
            }
        }

        sim::RunResult r = app->Run({"updater", "-a", "/tmpRoot"});
        const bool settled = tc.kernelAfter[0] != '\0';
        EXPECT_EQ(r.exitStatus, settled ? 0 : 255) << Explain(r);
        EXPECT_EQ(app->ReadFile("/tmpRoot/.kelo/patch/zImage").value_or(""), tc.kernelAfter);
        EXPECT_EQ(r.Logged("put back in place after an interrupted run"), settled) << Explain(r);
        if (!settled) {
            EXPECT_TRUE(app->Exists(freshDir + "/zImage")) << "left where it was";
            EXPECT_EQ(app->Exists(oldDir + "/zImage"), tc.old != State::None);
        }
    }
}

}  // namespace
