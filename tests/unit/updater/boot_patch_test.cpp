// The boot patch operations on a partition stand-in (a directory at the mount point of
// a temporary system root), a package in the working directory and a hand-over
// directory under the same root.
#include "updater/boot_device/boot_patch.h"

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "internal/base/text_copy.h"
#include "internal/files/durable_replace.h"
#include "internal/files/file_digest.h"
#include "kelo/system.h"
#include "unit/isolated_child.h"
#include "unit/updater/eligibility_fixture.h"
#include "updater/boot_device/cut_leftovers.h"
#include "updater/common/journal.h"
#include "updater/common/settings.h"

namespace {

namespace fs = std::filesystem;

const char *const kVersion =
    "unique=\"kelo_x86_ds918\"\nmajorversion=\"6\"\nminorversion=\"2\"\nbuildphase=\"0\"\n"
    "productversion=\"6.2\"\nbuildnumber=\"23739\"\nextractsize=\"1\"\n"
    "packageextractsize=\"1\"\nindexdbextractsize=\"0\"\nkelohdpackimgextractsize=\"0\"\n";

class BootPatchTest : public kelo::testing::EligibilityTest {
  protected:
    void SetUp() override {
        EligibilityTest::SetUp();
        (void)updt::ReleaseJournal();  // no hold left by an earlier test
        for (const char *tool : {"cp", "grep", "mkdir", "rm", "sync"}) {
            fs::create_directories(dir / "bin");
            fs::create_symlink(std::string("/bin/") + tool, dir.path() / "bin" / tool);
        }
        dir.Write("etc.defaults/keloinfo.conf", "unique=\"kelo_x86_ds918\"\nos_name=\"KOS\"\n");
        dir.Write("etc.defaults/VERSION", kVersion);
        fs::create_directories(dir / "tmp/bootmnt");
        fs::create_directories(dir / "volume1");
        UPDTSettings() = UPDT_SETTINGS{};
        kelo::CopyCut(UPDTSettings().szHandoverDir, dir / "volume1");
        ASSERT_EQ(std::string(UPDTSettings().szHandoverDir), dir / "volume1")
            << "temporary directory too long for the hand-over setting";
        fs::create_directories(dir / "pkg");
        cwd = fs::current_path();
        fs::current_path(dir / "pkg");
        std::copy(std::begin(g_rgKELOBootPatch), std::end(g_rgKELOBootPatch), table);
    }
    void TearDown() override {
        if (HasFailure()) {
            for (const auto &l : logs) std::fprintf(stderr, "log: %s\n", l.c_str());
        }
        fs::current_path(cwd);
        UPDTSettings() = UPDT_SETTINGS{};
        EligibilityTest::TearDown();
    }

    // A package with the three required files, its version file and checksum list.
    void Package(const std::map<std::string, std::string> &extra = {}) {
        std::map<std::string, std::string> files = {{"zImage", "new kernel"},
                                                    {"rd.gz", "new ramdisk"},
                                                    {"grub_cksum.kelo", "new grub"},
                                                    {"VERSION", kVersion}};
        files.insert(extra.begin(), extra.end());
        for (const auto &[name, content] : files) dir.Write("pkg/" + name, content);
        dir.Write("pkg/checksum.kelo",
                  "1 10 zImage 12 400\n"
                  "2 11 rd.gz 13 401\n"
                  "3 8 grub_cksum.kelo 9 402\n"
                  "4 6 vendor 7 403\n"
                  "5 3 hda1.tgz 4 404\n"
                  "6 9 sub/zimage.sig 9 405\n");
    }
    void Partition(const std::map<std::string, std::string> &files) {
        for (const auto &[name, content] : files) dir.Write("tmp/bootmnt/" + name, content);
    }
    std::map<std::string, std::string> PartitionFiles() const {
        std::map<std::string, std::string> files;
        for (const auto &e : fs::directory_iterator(dir / "tmp/bootmnt"))
            files[e.path().filename().string()] = kelo::testing::ReadFile(e.path().string());
        return files;
    }
    std::string Backup(const std::string &name) const {
        std::string p = dir / ("volume1/kelob@ckup/" + name);
        return fs::exists(p) ? kelo::testing::ReadFile(p) : "<none>";
    }

    fs::path cwd;
    KELOBootPatchEntry table[KELO_BOOT_PATCH_COUNT];
};

TEST_F(BootPatchTest, InitNeedsEveryRequiredFile) {
    for (const char *name : {"zImage", "rd.gz", "grub_cksum.kelo"}) {
        SCOPED_TRACE(name);
        Package();
        fs::remove(dir / ("pkg/" + std::string(name)));
        EXPECT_EQ(KELOBootInitPatch(table, KELO_BOOT_PATCH_COUNT), -1);
        EXPECT_TRUE(Logged(std::string("Lake of ") + name + " for upgrade"));
    }
}

TEST_F(BootPatchTest, InitMarksPresenceAndSizes) {
    Package({{"vender", std::string(5000, 'v')}});
    Partition({{"hda1.tgz", std::string(3000, 'h')}});
    ASSERT_EQ(KELOBootInitPatch(table, KELO_BOOT_PATCH_COUNT), 0);
    std::map<std::string, std::pair<int, int64_t>> got;
    for (const auto &e : table) got[e.szBootName] = {e.fPresent, e.cbSize};
    struct stat st;
    ::stat("vender", &st);
    EXPECT_EQ(got["vendor"], std::make_pair(1, int64_t{st.st_blocks} * 512));
    ::stat((dir / "tmp/bootmnt/hda1.tgz").c_str(), &st);
    EXPECT_EQ(got["hda1.tgz"], std::make_pair(0, int64_t{st.st_blocks} * 512))
        << "absent from the package: the size of what stays on the partition";
    EXPECT_EQ(got["updater"], std::make_pair(0, int64_t{0}));
    EXPECT_EQ(got["VERSION"].first, 1);
    EXPECT_EQ(got["checksum.kelo"].first, 1);
}

TEST_F(BootPatchTest, BackupCopiesPresentFilesAndFailsOnARequiredOne) {
    Package({{"vender", "new vendor"}});
    Partition({{"zImage", "old kernel"},
               {"rd.gz", "old ramdisk"},
               {"vendor", "old vendor"},
               {"grub_cksum.kelo", "old grub"},
               {"checksum.kelo", "old list"}});
    ASSERT_EQ(KELOBootInitPatch(table, KELO_BOOT_PATCH_COUNT), 0);
    dir.Write("volume1/kelob@ckup/VERSION", "stale from an earlier run");
    ASSERT_EQ(KELOBootBackupPatch(table, KELO_BOOT_PATCH_COUNT), 0);
    EXPECT_EQ(Backup("zImage"), "old kernel");
    EXPECT_EQ(Backup("vendor"), "old vendor");
    EXPECT_EQ(Backup("checksum.kelo"), "old list");
    EXPECT_EQ(Backup("VERSION"), "<none>") << "a backup of nothing leaves nothing to restore";
    EXPECT_EQ(Backup("installed.VERSION"), kVersion);

    EXPECT_NE(Backup("backup.manifest").find("present 10 "), std::string::npos)
        << Backup("backup.manifest");
    EXPECT_NE(Backup("backup.manifest").find("absent - - VERSION"), std::string::npos);

    // A file that is there but cannot be copied fails the backup, an optional one too:
    // without its copy a restore would lose it. (Each time as after a completed run,
    // which removes the journal and the backup.)
    for (const char *name : {"vendor", "rd.gz"}) {
        SCOPED_TRACE(name);
        fs::remove_all(dir / "volume1/kelob@ckup");
        fs::remove(dir / "volume1/kelo-upgrade.journal");
        fs::remove(dir / ("tmp/bootmnt/" + std::string(name)));
        fs::create_directory(dir / ("tmp/bootmnt/" + std::string(name)));
        EXPECT_EQ(KELOBootBackupPatch(table, KELO_BOOT_PATCH_COUNT), -1);
        EXPECT_TRUE(LoggedPart("fail to backup images. " + (dir / "tmp/bootmnt/") + name));
        EXPECT_FALSE(fs::exists(dir / "volume1/kelob@ckup"));
        EXPECT_FALSE(fs::exists(dir / "volume1/.kelob@ckup.kelo-new")) << "no half backup left";
        EXPECT_FALSE(fs::exists(dir / "volume1/kelo-upgrade.journal"));
        fs::remove(dir / ("tmp/bootmnt/" + std::string(name)));
        dir.Write("tmp/bootmnt/" + std::string(name), "old");
    }
}

// The backup may be the only old copy once a restore failed: every copy and the
// directory that names them are on the device before the backup returns, and a copy
// that cannot be flushed, the list's as any other, fails the backup.
TEST_F(BootPatchTest, BackupIsFlushedBeforeItReturns) {
    Package({{"vender", "new vendor"}});
    Partition({{"zImage", "old kernel"},
               {"rd.gz", "old ramdisk"},
               {"grub_cksum.kelo", "old grub"},
               {"checksum.kelo", "old list"}});
    ASSERT_EQ(KELOBootInitPatch(table, KELO_BOOT_PATCH_COUNT), 0);
    std::set<std::string> flushed;
    kelo::test::SetFlushObserver([&](int, const std::string &path) { flushed.insert(path); });
    EXPECT_EQ(KELOBootBackupPatch(table, KELO_BOOT_PATCH_COUNT), 0);
    kelo::test::SetFlushObserver({});
    const std::string staged = dir / "volume1/.kelob@ckup.kelo-new";
    for (const std::string &want :
         {staged + "/zImage", staged + "/rd.gz", staged + "/grub_cksum.kelo",
          staged + "/checksum.kelo", staged, std::string(dir / "volume1")})
        EXPECT_EQ(flushed.count(want), 1u) << want;

    for (const char *name : {"zImage", "checksum.kelo"}) {
        SCOPED_TRACE(name);
        fs::remove_all(dir / "volume1/kelob@ckup");
        int pipeFds[2];
        ASSERT_EQ(::pipe(pipeFds), 0);
        // fsync on a pipe fails: the flush of that one copy goes wrong.
        kelo::test::SetFlushObserver([&](int fd, const std::string &path) {
            if (path == staged + "/" + name) ::dup2(pipeFds[0], fd);
        });
        EXPECT_EQ(KELOBootBackupPatch(table, KELO_BOOT_PATCH_COUNT), -1);
        kelo::test::SetFlushObserver({});
        ::close(pipeFds[0]);
        ::close(pipeFds[1]);
        EXPECT_FALSE(fs::exists(dir / "volume1/kelob@ckup"));
    }
}

// A backup that the journal records as an interrupted run's (cut, killed, or failed after
// a failed restore) is the old boot set while it is whole: the next run keeps it whatever
// the partition holds by then. Without the journal (a completed run's removal cut short,
// or a backup made by hand), of another system, not whole, or not root's alone, it is
// replaced by what the partition holds. Only the lost+found entries whose bytes stay in
// the backup, the package or an untouched partition file are removed.
TEST_F(BootPatchTest, BackupOfAnInterruptedRunIsKept) {
    struct Case {
        const char *name;
        std::function<void()> after;  // what happened to the backup since the cut
        bool kept;
    };
    const std::string backup = dir / "volume1/kelob@ckup";
    const Case cases[] = {
        {"recorded by a run that did not complete", [] {}, true},
        {"its journal removed (a completed run's removal cut short)",
         [&] { fs::remove(dir / "volume1/kelo-upgrade.journal"); }, false},
        {"of another system",
         [&] { dir.Write("volume1/kelob@ckup/installed.VERSION", "buildnumber=\"1\"\n"); },
         false},
        {"without a system record", [&] { fs::remove(backup + "/installed.VERSION"); }, false},
        {"its kernel gone, the record kept (a removal by an older build cut short)",
         [&] { fs::remove(backup + "/zImage"); }, false},
        {"a copy that others may write",
         [&] { fs::permissions(backup + "/rd.gz", static_cast<fs::perms>(0666)); }, false},
        {"a copy replaced by a FIFO",
         [&] {
             fs::remove(backup + "/rd.gz");
             ASSERT_EQ(::mkfifo((backup + "/rd.gz").c_str(), 0644), 0);
         },
         false},
        {"a directory others may write",
         [&] { fs::permissions(backup, static_cast<fs::perms>(0777)); }, false},
        {"a copy replaced by a link",
         [&] {
             fs::remove(backup + "/zImage");
             fs::create_symlink(dir / "elsewhere/zImage", backup + "/zImage");
         },
         false},
        {"a link to a directory elsewhere",
         [&] {
             fs::rename(backup, dir / "elsewhere/kelob@ckup");
             fs::create_directory_symlink(dir / "elsewhere/kelob@ckup", backup);
         },
         false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        for (const char *p : {"tmp/bootmnt", "volume1/kelob@ckup", "elsewhere"}) fs::remove_all(dir / p);
        fs::remove(dir / "volume1/kelo-upgrade.journal");
        dir.Write("elsewhere/zImage", "old kernel");
        Package();
        Partition({{"zImage", "old kernel"},
                   {"rd.gz", "old ramdisk"},
                   {"grub_cksum.kelo", "old grub"},
                   {"vendor", "untouched vendor"},
                   {"checksum.kelo", "old list"}});
        std::copy(std::begin(g_rgKELOBootPatch), std::end(g_rgKELOBootPatch), table);
        ASSERT_EQ(KELOBootInitPatch(table, KELO_BOOT_PATCH_COUNT), 0);
        ASSERT_EQ(KELOBootBackupPatch(table, KELO_BOOT_PATCH_COUNT), 0);
        ASSERT_EQ(updt::AdvanceJournal(updt::UpgradePhase::BootSwap), 0);
        // A cut inside the swap pass: the kernel is new, the rest and the list old; the
        // old kernel went to lost+found.
        Partition({{"zImage", "new kernel"},
                   {"lost+found/#12", "old kernel"},
                   {"lost+found/#13", "untouched vendor"},
                   {"lost+found/#14", "somebody's data"}});
        c.after();

        std::copy(std::begin(g_rgKELOBootPatch), std::end(g_rgKELOBootPatch), table);
        ASSERT_EQ(KELOBootInitPatch(table, KELO_BOOT_PATCH_COUNT), 0);
        ASSERT_EQ(KELOBootBackupPatch(table, KELO_BOOT_PATCH_COUNT), 0);
        EXPECT_EQ(Backup("zImage"), c.kept ? "old kernel" : "new kernel");
        EXPECT_EQ(Backup("rd.gz"), "old ramdisk");
        EXPECT_EQ(Backup("installed.VERSION"), kVersion);
        // The install clears lost+found once the backup is in place.
        ASSERT_EQ(KELOBootInstallPatch(table, KELO_BOOT_PATCH_COUNT, 0), 0);
        std::set<std::string> lost;
        for (const auto &e : fs::directory_iterator(dir / "tmp/bootmnt/lost+found"))
            lost.insert(e.path().filename().string());
        std::set<std::string> wantLost = {"#14"};
        if (!c.kept) wantLost.insert("#12");  // its only copy went with the old backup
        EXPECT_EQ(lost, wantLost);
        EXPECT_EQ(LoggedPart("keeping [" + backup + "]"), c.kept);
        EXPECT_FALSE(fs::is_symlink(backup));
        EXPECT_EQ(kelo::testing::ReadFile(dir / "elsewhere/zImage"), "old kernel")
            << "what a link led to is left alone";
        // The restore puts back the old set in every case the backup kept it, and never
        // removes a file the backup has no copy of.
        ASSERT_EQ(KELOBootRestorePatch(table, KELO_BOOT_PATCH_COUNT), 0);
        auto files = PartitionFiles();
        EXPECT_EQ(files["zImage"], c.kept ? "old kernel" : "new kernel");
        EXPECT_EQ(files["rd.gz"], "old ramdisk");
        EXPECT_EQ(files["vendor"], "untouched vendor");
        logs.clear();
    }
}

struct InstallCase {
    const char *name;
    bool emmcBoot;
    bool noChecksum;
    std::map<std::string, std::string> partitionAfter;
    std::string listAfter;
};

TEST_F(BootPatchTest, InstallCopiesRemovesAndSelectsChecksumLines) {
    const std::map<std::string, std::string> common = {{"zImage", "new kernel"},
                                                       {"rd.gz", "new ramdisk"},
                                                       {"grub_cksum.kelo", "new grub"},
                                                       {"vender", "new vendor"},
                                                       {"vendor", "old vendor"}};
    const std::string selected =
        "1 10 zImage 12 400\n6 9 sub/zimage.sig 9 405\n2 11 rd.gz 13 401\n"
        "4 6 vendor 7 403\n3 8 grub_cksum.kelo 9 402\n";
    std::vector<InstallCase> cases = {
        {"archive removed without the eMMC-boot flag", false, false, common, selected},
        {"archive installed with it", true, false, common, selected + "5 3 hda1.tgz 4 404\n"},
        {"list left as it was without checksums", false, true, common, "old list"},
    };
    cases[1].partitionAfter["hda1.tgz"] = "new archive";
    for (auto &tc : cases) {
        SCOPED_TRACE(tc.name);
        fs::remove_all(dir / "tmp/bootmnt");
        Package({{"vender", "new vendor"}, {"hda1.tgz", "new archive"}, {"updater", "tool"}});
        Partition({{"zImage", "old kernel"},
                   {"vendor", "old vendor"},
                   {"hda1.tgz", "old archive"},
                   {"updater", "old tool"},
                   {"VERSION", "old version"},
                   {"checksum.kelo", "old list"}});
        dir.Write("etc.defaults/keloinfo.conf",
                  std::string("unique=\"kelo_x86_ds918\"\n") +
                      (tc.emmcBoot ? "support_emmc_boot=\"yes\"\n" : ""));
        kelo::test::ResetFlagCaches();
        std::copy(std::begin(g_rgKELOBootPatch), std::end(g_rgKELOBootPatch), table);
        ASSERT_EQ(KELOBootInitPatch(table, KELO_BOOT_PATCH_COUNT), 0);
        ASSERT_EQ(KELOBootInstallPatch(table, KELO_BOOT_PATCH_COUNT, tc.noChecksum), 0);
        auto files = PartitionFiles();
        std::string list = files["checksum.kelo"];
        files.erase("checksum.kelo");
        EXPECT_EQ(files, tc.partitionAfter);
        EXPECT_EQ(list, tc.listAfter);
    }
    EXPECT_TRUE(Logged("file [" + (dir / "tmp/bootmnt") + "/updater] is being removed"));
    EXPECT_TRUE(Logged("file [zImage] is being copied to [" + (dir / "tmp/bootmnt") + "]"));
    EXPECT_TRUE(Logged("checksum generated by [" + (dir / "bin/grep") +
                       " -i rd.gz checksum.kelo >> " + (dir / "tmp/checksum.kelo.tmp") + "]"));
    EXPECT_TRUE(Logged("checksum file updated by [rename " +
                       (dir / "tmp/bootmnt/.checksum.kelo.kelo-new") + " " +
                       (dir / "tmp/bootmnt/checksum.kelo") + "]"));
}

TEST_F(BootPatchTest, InstallFailures) {
    struct Case {
        const char *name;
        std::function<void()> arrange;
        int result;
        const char *logged;
    };
    std::vector<Case> cases = {
        {"package version unreadable", [&] { fs::remove(dir / "pkg/VERSION"); }, 7,
         "Failed to get patch (.) info"},
        {"system version unreadable", [&] { fs::remove(dir / "etc.defaults/VERSION"); }, 6,
         "Failed to get sys (/) info"},
        {"no checksum line for a file", [&] { dir.Write("pkg/checksum.kelo", "1 2 zImage 2 3\n"); },
         -1, nullptr},
        {"scratch list name is a directory",
         [&] { fs::create_directory(dir / "tmp/checksum.kelo.tmp"); }, -1, nullptr},
        {"a boot file cannot be staged",
         [&] { fs::create_directories(dir / "tmp/bootmnt/.zImage.kelo-new/x"); }, -1,
         "fail to install patch. (File exists)"},
    };
    for (auto &tc : cases) {
        SCOPED_TRACE(tc.name);
        fs::remove_all(dir / "tmp/checksum.kelo.tmp");
        fs::remove_all(dir / "tmp/bootmnt/.zImage.kelo-new");
        dir.Write("etc.defaults/VERSION", kVersion);
        Package();
        Partition({{"zImage", "old kernel"}});
        std::copy(std::begin(g_rgKELOBootPatch), std::end(g_rgKELOBootPatch), table);
        ASSERT_EQ(KELOBootInitPatch(table, KELO_BOOT_PATCH_COUNT), 0);
        tc.arrange();
        EXPECT_EQ(KELOBootInstallPatch(table, KELO_BOOT_PATCH_COUNT, 0), tc.result);
        if (tc.logged != nullptr) {
            EXPECT_TRUE(Logged(tc.logged));
        }
        EXPECT_EQ(kelo::testing::ReadFile(dir / "tmp/bootmnt/checksum.kelo"), "")
            << "the partition's list is replaced only after every file";
    }
}

// A list that cannot be put in place says what was tried and why it failed, and never
// that it was updated.
TEST_F(BootPatchTest, FailedListReplacementSaysWhatFailed) {
    Package();
    Partition({{"zImage", "old kernel"}, {"checksum.kelo/x", "a directory in the list's place"}});
    ASSERT_EQ(KELOBootInitPatch(table, KELO_BOOT_PATCH_COUNT), 0);
    EXPECT_EQ(KELOBootInstallPatch(table, KELO_BOOT_PATCH_COUNT, 0), -1);
    EXPECT_TRUE(Logged("Cmd [rename " + (dir / "tmp/bootmnt/.checksum.kelo.kelo-new") + " " +
                       (dir / "tmp/bootmnt/checksum.kelo") + "] fail, ret = -1 [Is a directory]"));
    EXPECT_FALSE(LoggedPart("checksum file updated by"));
}

// The install stopped at each of its moments, as a power cut would stop it: until the
// swap pass the partition holds the old files and the old list, with the new files
// staged whole beside them; inside the pass the list is still the old one; the new list
// comes last.
TEST_F(BootPatchTest, InstallStagesEveryFileThenSwapsThemBeforeTheList) {
    Package({{"vender", "new vendor"}, {"updater", "tool"}});
    Partition({{"zImage", "old kernel"},
               {"rd.gz", "old ramdisk"},
               {"vendor", "old vendor"},
               {"grub_cksum.kelo", "old grub"},
               {"updater", "old tool"},
               {"checksum.kelo", "old list"}});
    ASSERT_EQ(KELOBootInitPatch(table, KELO_BOOT_PATCH_COUNT), 0);
    std::map<std::string, std::string> atSwapStart;
    std::vector<std::string> listDuringPass;
    std::vector<std::string> order;
    kelo::test::SetLogSink([&](int, const std::string &text) {
        logs.push_back(text);
        for (const char *mark : {"is being copied", "is being removed", "boot files staged; swapping",
                                 "process done.", "checksum file updated by", "boot files swapped ("}) {
            if (text.find(mark) != std::string::npos) order.push_back(mark);
        }
        if (text.find("boot files staged; swapping") != std::string::npos) atSwapStart = PartitionFiles();
        if (text.find("process done.") != std::string::npos)
            listDuringPass.push_back(PartitionFiles()["checksum.kelo"]);
    });
    ASSERT_EQ(KELOBootInstallPatch(table, KELO_BOOT_PATCH_COUNT, 0), 0);

    EXPECT_EQ(atSwapStart, (std::map<std::string, std::string>{
                               {"zImage", "old kernel"},
                               {"rd.gz", "old ramdisk"},
                               {"vendor", "old vendor"},
                               {"grub_cksum.kelo", "old grub"},
                               {"updater", "old tool"},
                               {"checksum.kelo", "old list"},
                               {".zImage.kelo-new", "new kernel"},
                               {".rd.gz.kelo-new", "new ramdisk"},
                               {".vender.kelo-new", "new vendor"},
                               {".grub_cksum.kelo.kelo-new", "new grub"},
                               {".checksum.kelo.kelo-new",
                                "1 10 zImage 12 400\n6 9 sub/zimage.sig 9 405\n2 11 rd.gz 13 401\n"
                                "4 6 vendor 7 403\n3 8 grub_cksum.kelo 9 402\n"},
                           }));
    EXPECT_EQ(listDuringPass, std::vector<std::string>(6, "old list"));
    const std::vector<std::string> wantOrder = {
        "is being copied", "is being copied", "is being copied", "is being copied",
        "is being removed", "is being removed", "boot files staged; swapping",
        "process done.", "process done.", "process done.", "process done.", "process done.",
        "process done.", "checksum file updated by", "boot files swapped ("};
    EXPECT_EQ(order, wantOrder);
    auto after = PartitionFiles();
    EXPECT_EQ(after["zImage"], "new kernel");
    EXPECT_EQ(after.count("updater"), 0u);
    for (const auto &[name, content] : after)
        EXPECT_EQ(name.find(".kelo-new"), std::string::npos) << name;
}

// A partition that cannot hold the old and the new files at once still gets the new
// files, one after the other, and says so.
TEST_F(BootPatchTest, InstallWithoutRoomToStageEveryFileGoesOneByOne) {
    Package();
    dir.Write("pkg/zImage", std::string(300 * 1024, 'k'));
    dir.Write("pkg/rd.gz", std::string(300 * 1024, 'r'));
    std::string mp = dir / "tmp/bootmnt";
    KELO_RUN_ISOLATED([&] {
        kelo::testing::ChildChecks c;
        if (::mount("tmpfs", mp.c_str(), "tmpfs", 0, "size=1m") != 0)
            return std::string("SKIP:no tmpfs");
        Partition({{"zImage", std::string(300 * 1024, 'o')},
                   {"rd.gz", std::string(300 * 1024, 'p')},
                   {"checksum.kelo", "old list"}});
        c.Eq(KELOBootInitPatch(table, KELO_BOOT_PATCH_COUNT), 0, "init");
        c.Eq(KELOBootInstallPatch(table, KELO_BOOT_PATCH_COUNT, 0), 0, "install");
        auto files = PartitionFiles();
        c.True(files["zImage"] == std::string(300 * 1024, 'k'), "new kernel");
        c.True(files["rd.gz"] == std::string(300 * 1024, 'r'), "new ramdisk");
        c.True(files["checksum.kelo"].find("rd.gz") != std::string::npos, "new list");
        c.True(Logged("no room to stage every boot file beside the old ones; installing them one "
                      "by one"),
               "fallback logged");
        c.True(!Logged("boot files staged; swapping"), "no swap pass");
        for (const auto &[name, content] : files)
            c.True(name.find(".kelo-new") == std::string::npos, "leftover " + name);
        return c.Failures();
    });
}

// What a cut run leaves on the partition is cleared by the next one: staged copies, and
// old boot files the file system check put in lost+found whose bytes the backup or the
// package keep. Nothing else there is touched, and no link there is followed.
TEST_F(BootPatchTest, InstallClearsTheLeftoversOfACutRun) {
    Package();
    Partition({{"zImage", "old kernel"},
               {".vender.kelo-new", "half a vendor file"},
               {"lost+found/#12", "old kernel"},
               {"lost+found/#13", "new ramdisk"},
               {"lost+found/#14", "somebody's data"},
               {"lost+found/notes", "old kernel"}});
    ASSERT_EQ(KELOBootInitPatch(table, KELO_BOOT_PATCH_COUNT), 0);
    ASSERT_EQ(KELOBootBackupPatch(table, KELO_BOOT_PATCH_COUNT), 0);
    ASSERT_EQ(KELOBootInstallPatch(table, KELO_BOOT_PATCH_COUNT, 0), 0);
    std::vector<std::string> lost;
    for (const auto &e : fs::directory_iterator(dir / "tmp/bootmnt/lost+found"))
        lost.push_back(e.path().filename().string());
    std::sort(lost.begin(), lost.end());
    EXPECT_EQ(lost, (std::vector<std::string>{"#14", "notes"}));
    EXPECT_FALSE(fs::exists(dir / "tmp/bootmnt/.vender.kelo-new"));
    EXPECT_TRUE(Logged("removed [" + (dir / "tmp/bootmnt/lost+found/#12") + "], a copy of [" +
                       (dir / "volume1/kelob@ckup/zImage") + "] left by an interrupted run"));

    // lost+found and the partition's top as links to directories elsewhere: what is
    // there is not the partition's to clear.
    std::string elsewhere = dir / "elsewhere";
    dir.Write("elsewhere/#15", "new kernel");
    dir.Write("elsewhere/.zImage.kelo-new", "someone's file");
    fs::remove_all(dir / "tmp/bootmnt/lost+found");
    fs::create_directory_symlink(elsewhere, dir / "tmp/bootmnt/lost+found");
    ASSERT_EQ(KELOBootInstallPatch(table, KELO_BOOT_PATCH_COUNT, 0), 0);
    EXPECT_TRUE(fs::exists(dir / "elsewhere/#15"));
    updt::ClearStagingLeftovers(dir / "tmp/bootmnt", "lost+found");
    EXPECT_TRUE(fs::exists(dir / "elsewhere/.zImage.kelo-new"));
}

// A link planted at the scratch list's name is replaced, never written through.
TEST_F(BootPatchTest, InstallNeverWritesThroughAPlantedScratchList) {
    Package();
    std::string victim = dir.Write("victim", "precious");
    fs::create_symlink(victim, dir / "tmp/checksum.kelo.tmp");
    ASSERT_EQ(KELOBootInitPatch(table, KELO_BOOT_PATCH_COUNT), 0);
    ASSERT_EQ(KELOBootInstallPatch(table, KELO_BOOT_PATCH_COUNT, 0), 0);
    EXPECT_EQ(kelo::testing::ReadFile(victim), "precious");
    EXPECT_FALSE(fs::is_symlink(dir / "tmp/checksum.kelo.tmp"));
}

// The restore walks the manifest of the held backup: what the partition had goes back,
// what it did not have goes, and what no run holding the backup looked at stays.
TEST_F(BootPatchTest, RestorePutsBackWhatTheManifestLists) {
    Package();
    Partition({{"zImage", "old kernel"}, {"grub_cksum.kelo", "old grub"},
               {"vendor", "untouched vendor"}, {"hda1.tgz", "kept archive"}});
    ASSERT_EQ(KELOBootInitPatch(table, KELO_BOOT_PATCH_COUNT), 0);
    ASSERT_EQ(KELOBootBackupPatch(table, KELO_BOOT_PATCH_COUNT), 0);
    Partition({{"zImage", "new kernel"}, {"rd.gz", "new ramdisk"}, {"grub_cksum.kelo", "new grub"}});
    ASSERT_EQ(KELOBootRestorePatch(table, KELO_BOOT_PATCH_COUNT), 0);
    auto files = PartitionFiles();
    EXPECT_EQ(files["zImage"], "old kernel");
    EXPECT_EQ(files["grub_cksum.kelo"], "old grub");
    EXPECT_EQ(files.count("rd.gz"), 0u) << "the partition had none: removed";
    EXPECT_EQ(files["vendor"], "untouched vendor");
    EXPECT_EQ(files["hda1.tgz"], "kept archive");
    EXPECT_TRUE(Logged("Skip restoring [vendor]"));
    EXPECT_FALSE(updt::RestoreReadBackFailed());

    // A copy in the backup that is not what the manifest says is never written.
    dir.Write("volume1/kelob@ckup/zImage", "damaged");
    Partition({{"zImage", "new kernel"}});
    EXPECT_EQ(KELOBootRestorePatch(table, KELO_BOOT_PATCH_COUNT), -1);
    EXPECT_EQ(PartitionFiles()["zImage"], "new kernel");
    EXPECT_TRUE(Logged("Restore [zImage] fail, remove it from keloboot"));
    EXPECT_TRUE(Logged("Restoring [checksum.kelo]")) << "the loop went on after the failure";
}

// A kept backup made by a run whose package had no vender file has no copy of vendor; this
// run's package replaces it, so the original, still on the partition, joins the backup.
TEST_F(BootPatchTest, KeptBackupGetsTheEntriesThisRunTouches) {
    Package();
    Partition({{"zImage", "old kernel"}, {"rd.gz", "old ramdisk"}, {"grub_cksum.kelo", "old grub"},
               {"vendor", "old vendor"}});
    ASSERT_EQ(KELOBootInitPatch(table, KELO_BOOT_PATCH_COUNT), 0);
    ASSERT_EQ(KELOBootBackupPatch(table, KELO_BOOT_PATCH_COUNT), 0);
    ASSERT_EQ(updt::AdvanceJournal(updt::UpgradePhase::BootSwap), 0);
    Partition({{"zImage", "new kernel"}});

    Package({{"vender", "new vendor"}});
    std::copy(std::begin(g_rgKELOBootPatch), std::end(g_rgKELOBootPatch), table);
    ASSERT_EQ(KELOBootInitPatch(table, KELO_BOOT_PATCH_COUNT), 0);
    ASSERT_EQ(KELOBootBackupPatch(table, KELO_BOOT_PATCH_COUNT), 0);
    EXPECT_TRUE(LoggedPart("added [vendor] to the kept backup"));
    ASSERT_EQ(KELOBootInstallPatch(table, KELO_BOOT_PATCH_COUNT, 0), 0);
    ASSERT_EQ(KELOBootRestorePatch(table, KELO_BOOT_PATCH_COUNT), 0);
    auto files = PartitionFiles();
    EXPECT_EQ(files["zImage"], "old kernel");
    EXPECT_EQ(files["vendor"], "old vendor");
}

// What a restore wrote is read back from the device: a file that does not read back is
// restored once more, and one that still does not ends the restore with the flag set.
TEST_F(BootPatchTest, RestoreReadsBackWhatItWrote) {
    struct Case {
        const char *name;
        int badReads;  // reads of zImage from the device that come back wrong
        int result;
    };
    for (const Case &c : {Case{"reads back", 0, 0}, Case{"wrong once, then right", 1, 0},
                          Case{"never right", 100, -1}}) {
        SCOPED_TRACE(c.name);
        fs::remove_all(dir / "volume1/kelob@ckup");
        fs::remove(dir / "volume1/kelo-upgrade.journal");
        Package();
        Partition({{"zImage", "old kernel"}, {"rd.gz", "old ramdisk"}, {"grub_cksum.kelo", "old grub"}});
        std::copy(std::begin(g_rgKELOBootPatch), std::end(g_rgKELOBootPatch), table);
        ASSERT_EQ(KELOBootInitPatch(table, KELO_BOOT_PATCH_COUNT), 0);
        ASSERT_EQ(KELOBootBackupPatch(table, KELO_BOOT_PATCH_COUNT), 0);
        Partition({{"zImage", "new kernel"}});
        int bad = c.badReads;
        kelo::test::SetDeviceReadFilter([&](const std::string &path, kelo::FileDigest *d) {
            if (path.size() >= 7 && path.substr(path.size() - 7) == "/zImage" && bad-- > 0)
                d->size = 0;  // an empty file where the kernel was written
        });
        EXPECT_EQ(KELOBootRestorePatch(table, KELO_BOOT_PATCH_COUNT), c.result);
        kelo::test::SetDeviceReadFilter({});
        EXPECT_EQ(updt::RestoreReadBackFailed(), c.result != 0);
        EXPECT_EQ(LoggedPart("[zImage] is not as it was before the upgrade; restoring it again"),
                  c.badReads > 0);
        EXPECT_EQ(LoggedPart("the boot partition does not hold the old boot files: [zImage]"),
                  c.result != 0);
        logs.clear();
    }
}

TEST_F(BootPatchTest, CleanUpgradeFilesRemovesEveryLeftover) {
    for (const char *f : {"KeloUpgrade.tar", "KeloUpgrade.tar.gz", "KeloUpgradeIndexdb.txz",
                          "KeloUpgradeKelohdpackImg.txz", "KeloUpgradePackages/a/b", "keep"})
        dir.Write(std::string("volume1/") + f, "x");
    UPDTCleanUpgradeFiles();
    std::vector<std::string> left;
    for (const auto &e : fs::directory_iterator(dir / "volume1"))
        left.push_back(e.path().filename().string());
    EXPECT_EQ(left, std::vector<std::string>{"keep"});
}

TEST_F(BootPatchTest, SystemPatchFileList) {
    for (const char *f : {"zImage", "rd.gz", "hda1.tgz", "indexdb.txz", "kelohdpack_img.txz",
                          "checksum.kelo", "RedBoot.msys"})
        dir.Write(std::string("list/") + f, "x");
    fs::create_directories(dir / "list/texts");
    fs::create_symlink("zImage", dir / "list/link");
    dir.Write("list/" + std::string(64, 'n'), "name too long for a row");
    char rows[32][KELO_SYSTEM_PATCH_ROW];
    int count = -1;
    ASSERT_EQ(KELOSystemPatchFileGet((dir / "list").c_str(), rows, sizeof rows, &count), 0);
    std::vector<std::string> names(rows, rows + count);
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"rd.gz", "zImage"}));

    dir.Write("list/VERSION", "x");
    EXPECT_EQ(KELOSystemPatchFileGet((dir / "list").c_str(), rows, 128, &count), -7);
    EXPECT_EQ(count, 2) << "two rows filled before the third did not fit";
    EXPECT_EQ(KELOSystemPatchFileGet((dir / "none").c_str(), rows, 128, &count), -5);
    EXPECT_EQ(KELOSystemPatchFileGet(nullptr, rows, 128, &count), -1);
    EXPECT_EQ(KELOSystemPatchFileGet(".", rows, 0, &count), -1);
    EXPECT_EQ(KELOSystemPatchFileGet(".", rows, 128, nullptr), -1);
}

}  // namespace
