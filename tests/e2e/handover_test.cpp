// The hand-over of the new system to the next boot, seen from outside: the archive in the
// hand-over directory with its checksum list, the progress while xz runs, the companions,
// the recovery copy in the installed system, and what a failure leaves. The boot device
// stage is skipped here (noflashupdate), so these runs touch no boot partition.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "listed_dir.h"
#include "upgrade_env.h"

namespace {

using namespace e2e;

// Checks a checksum list line against the file it names: CRC and size as POSIX cksum
// prints them, the sample position beyond the size and the sum of the four bytes there.
void ExpectEntryHolds(const std::string &line, const std::string &content,
                      const std::string &name) {
    std::istringstream in(line);
    std::string crc, size, listed;
    int64_t pos = 0, sum = 0;
    in >> crc >> size >> listed >> pos >> sum;
    EXPECT_EQ(listed, name);
    EXPECT_EQ(size, std::to_string(content.size()));
    kelo::testing::TempDir host;
    std::string path = host.Write("f", content);
    kelo::Command cksum;
    cksum.argv = {"/usr/bin/cksum", path};
    std::string out;
    ASSERT_TRUE(kelo::RunCapture(cksum, &out).Succeeded());
    EXPECT_EQ(out.substr(0, out.find(' ')), crc);
    int64_t offset = pos - static_cast<int64_t>(content.size());
    ASSERT_GE(offset, 0);
    int64_t expected = 0;
    for (int64_t i = offset; i < offset + 4 && i < static_cast<int64_t>(content.size()); ++i)
        expected += static_cast<unsigned char>(content[static_cast<size_t>(i)]);
    EXPECT_EQ(sum, expected);
}

TEST(HandOver, UnpacksWithRisingProgressAndListsTheArchive) {
    UpgradeSetup u(512 * 1024);
    u.recipe.texts["noflashupdate"] = "";
    u.tmp.Write("spk/a.spk", "spk");
    u.recipe.copies["packages"] = u.tmp / "spk";
    u.recipe.texts["indexdb.txz"] = "index";
    SetKey(u.recipe, "extractsize", std::to_string(512 + 16));
    u.Place();
    WithProbe(u.config);
    UseSlowXz(u.config);
    E2E_APPLIANCE(app, u.config);

    sim::RunResult r = RunUpdater(*app, {"-x"});
    ASSERT_EQ(r.exitStatus, 0) << "signal " << r.termSignal << "\n" << Fixed(r);
    std::vector<std::string> fields = Fields(r);
    EXPECT_EQ(FixedFields(fields),
              (std::vector<std::string>{"C:0", "C:~", "C:70", "C:100", "R:0", "R:0"}))
        << Joined(fields);
    std::vector<int> values = UnpackValues(fields);
    ASSERT_GE(values.size(), 2u) << Joined(fields);
    for (size_t i = 1; i < values.size(); ++i) EXPECT_LE(values[i - 1], values[i]);
    EXPECT_GT(values.back(), 0) << "the bar moved while xz ran";
    EXPECT_LT(values.back(), 70);

    std::string tar = ReadOr(*app, "/volume1/KeloUpgrade.tar");
    EXPECT_TRUE(tar == u.UnpackedArchive()) << "byte-identical to xz -cd of hda1.tgz";
    std::string list = ReadOr(*app, "/volume1/checksum.kelo");
    ASSERT_EQ(std::count(list.begin(), list.end(), '\n'), 1) << list;
    ExpectEntryHolds(list.substr(0, list.size() - 1), tar, "KeloUpgrade.tar");
    EXPECT_EQ(VerifyWithTool(*app, "/volume1"), 0) << "the tool's own verifier accepts it";
    EXPECT_FALSE(app->Exists("/volume1/KeloUpgrade.tar.gz"));

    EXPECT_EQ(ReadOr(*app, "/volume1/KeloUpgradePackages/a.spk"), "spk");
    EXPECT_EQ(ReadOr(*app, "/volume1/KeloUpgradeIndexdb.txz"), "index");
    EXPECT_FALSE(app->Exists("/volume1/KeloUpgradeKelohdpackImg.txz"));
    EXPECT_FALSE(app->Exists(std::string(kPackageDir) + "/indexdb.txz"));

    EXPECT_TRUE(LoggedExactly(r, "==== Skip flash update ====")) << Fixed(r);
    EXPECT_TRUE(LoggedExactly(r, "Decompress hda1.tgz to KeloUpgrade.tar"));
    EXPECT_TRUE(LoggedExactly(r, "checksum of /volume1/KeloUpgrade.tar is written"));
    EXPECT_TRUE(UpdateLogHas(*app, "Congratulations!! The update has been completed!!"));
    EXPECT_EQ(app->PartitionFiles("/dev/keloboot2"), OldBootFiles());
    EXPECT_EQ(Residue(*app), "");
}

// Whether the archive is unpacked or moved: -x, or else room for the unpacked sizes plus
// 10 MiB in the hand-over directory.
TEST(HandOver, UnpackOrMove) {
    struct Case {
        const char *name;
        std::vector<std::string> options;
        int64_t extractSizeKiB;
        const char *archive;
    } cases[] = {
        {"room for it", {}, 64, "KeloUpgrade.tar"},
        {"too little room", {}, 200000, "KeloUpgrade.tar.gz"},
        {"too little room but -x", {"-x"}, 200000, "KeloUpgrade.tar"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        UpgradeSetup u;
        u.recipe.texts["noflashupdate"] = "";
        SetKey(u.recipe, "extractsize", std::to_string(c.extractSizeKiB));
        u.config.disks[0].sizeBytes = 512 * sim::kMiB;  // the system partition takes any size
        u.Place();
        WithProbe(u.config);
        E2E_APPLIANCE(app, u.config);
        sim::RunResult r = RunUpdater(*app, c.options);
        ASSERT_EQ(r.exitStatus, 0) << "signal " << r.termSignal << "\n" << Fixed(r);
        std::string archive = std::string("/volume1/") + c.archive;
        std::string content = ReadOr(*app, archive);
        std::string list = ReadOr(*app, "/volume1/checksum.kelo");
        ExpectEntryHolds(list.substr(0, list.find('\n')), content, c.archive);
        if (std::string(c.archive) == "KeloUpgrade.tar") {
            EXPECT_TRUE(content == u.UnpackedArchive());
            EXPECT_TRUE(app->Exists(std::string(kPackageDir) + "/hda1.tgz"));
        } else {
            EXPECT_TRUE(LoggedExactly(r, "Move hda1.tgz to KeloUpgrade.tar.gz")) << Fixed(r);
            EXPECT_FALSE(app->Exists(std::string(kPackageDir) + "/hda1.tgz"));
            EXPECT_FALSE(app->Exists("/volume1/KeloUpgrade.tar"));
        }
    }
}

TEST(HandOver, NoArchiveNoList) {
    UpgradeSetup u(0);
    u.recipe.texts["noflashupdate"] = "";
    u.Place();
    WithProbe(u.config);
    E2E_APPLIANCE(app, u.config);
    sim::RunResult r = RunUpdater(*app);
    ASSERT_EQ(r.exitStatus, 0) << "signal " << r.termSignal << "\n" << Fixed(r);
    EXPECT_EQ(Fields(r), (std::vector<std::string>{"C:0", "C:70", "C:100", "R:0", "R:0"}));
    EXPECT_FALSE(app->Exists("/volume1/checksum.kelo"));
    EXPECT_FALSE(app->Exists("/volume1/KeloUpgrade.tar"));
}

// A volume that fills up while xz writes: the half archive is removed again, and with the
// boot device stage skipped nothing is rolled back on the boot partition.
TEST(HandOver, FullVolumeLeavesNoHalfArchive) {
    UpgradeSetup u(8 * 1024 * 1024, true);
    u.recipe.texts["noflashupdate"] = "";
    u.config.volumes[0].sizeBytes = 4 * sim::kMiB;
    u.Place();
    WithProbe(u.config);
    E2E_APPLIANCE(app, u.config);
    sim::RunResult r = RunUpdater(*app, {"-x"});
    EXPECT_EQ(r.exitStatus, 26) << Fixed(r);
    ASSERT_FALSE(r.progress.empty());
    EXPECT_EQ(Field(r.progress.back()), "C:-26");
    EXPECT_TRUE(LoggedExactly(r, "Fail to move/extract hda1 and packages!!")) << Fixed(r);
    EXPECT_FALSE(app->Exists("/volume1/KeloUpgrade.tar"));
    EXPECT_TRUE(UpdateLogHas(*app, "Failed to accomplish the update! (errno = 26)"));
    EXPECT_TRUE(r.LogsWith("fail to rollback flash").empty()) << "nothing to roll back";
    EXPECT_EQ(app->PartitionFiles("/dev/keloboot2"), OldBootFiles());
    EXPECT_EQ(Residue(*app), "");
}

// The recovery copy in the installed system, by model.
TEST(HandOver, MigrationBackup) {
    struct Case {
        const char *name;
        std::vector<std::pair<std::string, std::string>> keloinfo;
        bool systemMountable;
        int exit;
        bool copy;
    } cases[] = {
        {"typical", {}, true, 0, true},
        {"minibox", {{"minibox", "yes"}}, true, 0, false},
        {"failed backup on a single head goes on", {}, false, 0, false},
        {"failed backup on a dual head", {{"support_dual_head", "yes"}}, false, 61, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        UpgradeSetup u;
        u.recipe.texts["noflashupdate"] = "";
        for (const auto &kv : c.keloinfo) u.config.keloinfo.push_back(kv);
        if (!c.systemMountable) u.config.disks[0].fs = sim::PartitionFs::None;
        // A copy of an earlier upgrade, replaced as a whole.
        if (c.copy)
            u.config.disks[0].files = {{".kelo/patch/zImage", "earlier kernel"},
                                       {".kelo/patch/old-only", "earlier file"},
                                       {".kelo/patch/checksum.kelo", "earlier list\n"}};
        u.Place();
        WithProbe(u.config);
        E2E_APPLIANCE(app, u.config);
        sim::RunResult r = RunUpdater(*app);
        EXPECT_EQ(r.exitStatus, c.exit) << Fixed(r);
        EXPECT_EQ(Residue(*app), "");
        if (c.exit != 0) {
            EXPECT_TRUE(LoggedExactly(r, "Failed to backup image")) << Fixed(r);
            EXPECT_EQ(Fields(r).back(), "C:-61");
            EXPECT_FALSE(app->Exists("/volume1/KeloUpgrade.tar")) << "no archive handed over";
            continue;
        }
        if (!c.systemMountable) continue;
        std::map<std::string, std::string> files = app->PartitionFiles("/dev/md0");
        if (!c.copy) {
            EXPECT_EQ(files.count(".kelo/patch/zImage"), 0u);
            continue;
        }
        EXPECT_TRUE(LoggedExactly(
            r, "successfully backup image for System Migration in path (/tmpRoot/.kelo/patch)."))
            << Fixed(r);
        std::string list = files[".kelo/patch/checksum.kelo"];
        for (const char *name : {"zImage", "rd.gz", "grub_cksum.kelo", "VERSION"}) {
            EXPECT_EQ(files[std::string(".kelo/patch/") + name],
                      kelo::testing::ReadFile(u.recipe.dir + "/" + name))
                << name;
            EXPECT_NE(list.find(std::string(" ") + name + " "), std::string::npos) << list;
        }
        EXPECT_EQ(files.count(".kelo/patch/hda1.tgz"), 0u);
        EXPECT_EQ(files.count(".kelo/patch/old-only"), 0u) << "nothing of the earlier copy stays";
        for (const auto &[name, content] : files) {
            if (name.rfind(".kelo/", 0) == 0) {
                EXPECT_EQ(name.rfind(".kelo/patch/", 0), 0u) << "left beside the copy: " << name;
            }
        }
        (void)RunInside(*app, kUpgradeProbe, {"probe", "mount", "/dev/md0", "/tmpRoot"});
        EXPECT_EQ(app->Run({"/usr/kelo/sbin/updater", "-a", "/tmpRoot"}, "/").exitStatus, 0)
            << "the recovery copy passes -a";
        (void)RunInside(*app, kUpgradeProbe, {"probe", "umount", "/tmpRoot"});
    }
}

}  // namespace

namespace {

using namespace e2e;

// A link planted at the recovery list's old name in /tmp is never written through: the
// list is gathered in the run's private directory.
TEST(HandOver, PlantedRecoverListIsNotFollowed) {
    UpgradeSetup u;
    u.recipe.texts["noflashupdate"] = "";
    u.Place();
    WithProbe(u.config);
    u.config.files.push_back({"/etc/precious", "precious\n"});
    E2E_APPLIANCE(app, u.config);
    (void)RunInside(*app, "/bin/ln", {"ln", "-s", "/etc/precious", "/tmp/checksum.kelo.recover"});
    sim::RunResult r = RunUpdater(*app);
    ASSERT_EQ(r.exitStatus, 0) << "signal " << r.termSignal << "\n" << Fixed(r);
    EXPECT_EQ(ReadOr(*app, "/etc/precious"), "precious\n");
    std::string list = app->PartitionFiles("/dev/md0")[".kelo/patch/checksum.kelo"];
    EXPECT_NE(list.find(" zImage "), std::string::npos) << list;
    EXPECT_EQ(Residue(*app), "");
}

}  // namespace

namespace {

using namespace e2e;

// A termination request while xz runs stops it at once and leaves through the failure
// path: no half archive, nothing of xz left running.
TEST(HandOver, TerminationWhileUnpackingStopsXz) {
    UpgradeSetup u(512 * 1024);
    u.recipe.texts["noflashupdate"] = "";
    u.Place();
    UseSlowXz(u.config);
    WithProbe(u.config);
    E2E_APPLIANCE(app, u.config);
    sim::RunOptions o = UpdaterRun({"-x"}, SIGTERM);
    o.interrupt.atProgressWrite = 2;  // C 0 of the stage, then the first record while xz runs
    sim::RunResult r = app->Run(o);
    EXPECT_TRUE(r.interrupted);
    EXPECT_EQ(r.exitStatus, 4) << Fixed(r);
    ASSERT_FALSE(r.progress.empty());
    EXPECT_EQ(Field(r.progress.back()), "C:-4") << Joined(Fields(r));
    EXPECT_FALSE(app->Exists("/volume1/KeloUpgrade.tar"));
    EXPECT_TRUE(UpdateLogHas(*app, "Failed to accomplish the update! (errno = 4)"));
    EXPECT_EQ(Residue(*app), "");
}

// A failed or interrupted run gives back what the hand-over took from the package: the
// package stays whole for the next run, and the next boot finds nothing handed over.
TEST(HandOver, FailedRunLeavesThePackageWhole) {
    struct Case {
        const char *name;
        int64_t extractSizeKiB;  // 200000: too little room to unpack, the archive is moved
        bool cksumFails;
        int termAtRecord;  // the record SIGTERM comes at (C 100 here); 0: none
        int exit;
        const char *last;
    } cases[] = {
        {"moved archive whose list cannot be made", 200000, true, 0, 26, "C:-26"},
        {"request after the companions went", 64, false, 4, 4, "C:-4"},
        {"request after the moved archive and companions went", 200000, false, 3, 4, "C:-4"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        UpgradeSetup u(64 * 1024);  // unpacked, it writes one record of its own
        u.recipe.texts["noflashupdate"] = "";
        u.recipe.copies["packages"] = u.tmp / "spk";
        u.tmp.Write("spk/a.spk", "spk");
        u.recipe.texts["kelohdpack_img.txz"] = "hdpack";
        SetKey(u.recipe, "extractsize", std::to_string(c.extractSizeKiB));
        u.config.disks[0].sizeBytes = 512 * sim::kMiB;
        if (c.cksumFails) {
            sim::StandinPlan cksum;
            cksum.program = "cksum";
            cksum.failAlways = true;
            u.config.plans.push_back(cksum);
        }
        u.Place();
        WithProbe(u.config);
        E2E_APPLIANCE(app, u.config);
        std::string archive = ReadOr(*app, std::string(kPackageDir) + "/hda1.tgz");
        sim::RunOptions o = UpdaterRun({}, c.termAtRecord != 0 ? SIGTERM : 0);
        o.interrupt.atProgressWrite = c.termAtRecord;
        sim::RunResult r = app->Run(o);
        EXPECT_EQ(r.exitStatus, c.exit) << Fixed(r);
        ASSERT_FALSE(r.progress.empty());
        EXPECT_EQ(Field(r.progress.back()), c.last) << Joined(Fields(r));
        EXPECT_TRUE(ReadOr(*app, std::string(kPackageDir) + "/hda1.tgz") == archive);
        EXPECT_EQ(ReadOr(*app, std::string(kPackageDir) + "/packages/a.spk"), "spk");
        EXPECT_EQ(ReadOr(*app, std::string(kPackageDir) + "/kelohdpack_img.txz"), "hdpack");
        for (const char *name : {"KeloUpgrade.tar", "KeloUpgrade.tar.gz", "KeloUpgradePackages",
                                 "KeloUpgradeKelohdpackImg.txz"}) {
            EXPECT_FALSE(app->Exists(std::string("/volume1/") + name)) << name;
        }
        EXPECT_EQ(Residue(*app), "");
    }
}

// A run stopped while the moved archive's list is made: killed outright, or asked to
// stop when the archive had to be copied to another volume (no link possible). Either
// way the package keeps its archive, and running it again hands the archive over whole
// with its list.
TEST(HandOver, StoppedBeforeTheMovedArchiveIsListed) {
    struct Case {
        const char *name;
        int signal;
        const char *packageDir;
    } cases[] = {
        {"killed, same volume", SIGKILL, kPackageDir},
        {"asked to stop, package on another volume", SIGTERM, "/volume2/upd@te"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        UpgradeSetup u;
        u.recipe.texts["noflashupdate"] = "";
        SetKey(u.recipe, "extractsize", "200000");  // too little room to unpack: moved
        u.config.disks[0].sizeBytes = 512 * sim::kMiB;
        // cksum takes its time, so the signal comes while it runs.
        std::erase(u.config.standins, "/usr/bin/cksum");
        u.config.standins.push_back("/usr/kelo/libexec/cksum");
        u.config.files.push_back(
            {"/usr/bin/cksum", "#!/bin/sh\nsleep 1\nexec /usr/kelo/libexec/cksum \"$@\"\n", 0755});
        u.Place(c.packageDir);
        WithProbe(u.config);
        E2E_APPLIANCE(app, u.config);
        const std::string package = std::string(c.packageDir) + "/hda1.tgz";
        std::string archive = ReadOr(*app, package);

        sim::RunOptions o;
        o.args = {std::string(c.packageDir) + "/updater", "-v", "/volume1"};
        o.cwd = c.packageDir;
        o.interrupt.signal = c.signal;
        o.interrupt.when = [&app]() {
            return app->ReadFile("/volume1/KeloUpgrade.tar.gz").has_value();
        };
        sim::RunResult r = app->Run(o);
        ASSERT_TRUE(r.interrupted) << Fixed(r);
        if (c.signal == SIGTERM) {
            EXPECT_EQ(r.exitStatus, 4) << Fixed(r);
            ASSERT_FALSE(r.progress.empty());
            EXPECT_EQ(Field(r.progress.back()), "C:-4");
            EXPECT_FALSE(app->Exists("/volume1/KeloUpgrade.tar.gz"));
        }
        EXPECT_FALSE(app->Exists("/volume1/checksum.kelo")) << "stopped before the list";
        EXPECT_TRUE(ReadOr(*app, package) == archive) << "the package keeps its archive";

        o.interrupt = {};
        sim::RunResult again = app->Run(o);
        ASSERT_EQ(again.exitStatus, 0) << Fixed(again);
        std::string moved = ReadOr(*app, "/volume1/KeloUpgrade.tar.gz");
        EXPECT_TRUE(moved == archive);
        std::string list = ReadOr(*app, "/volume1/checksum.kelo");
        ExpectEntryHolds(list.substr(0, list.find('\n')), moved, "KeloUpgrade.tar.gz");
        EXPECT_FALSE(app->Exists(package));
        EXPECT_EQ(Residue(*app, c.signal != SIGKILL), "");
    }
}

}  // namespace

namespace {

using namespace e2e;

// A recovery copy cut short: when a file was completed before the copy of the next one
// failed, the backup counts as done (also on a dual head) but the log never calls it a
// success; a first file that cannot be copied, or a file whose checksum line cannot be
// selected, fails the backup, which ends a dual-head run with 61. A complete copy of an
// earlier upgrade is never replaced by one cut short; with none, the cut copy is what
// stays (its first file, no list).
TEST(HandOver, RecoveryCopyCutShort) {
    // cp into the recovery copy succeeds once, then fails.
    const std::string cpFailsSecond =
        "#!/bin/sh\n"
        "for a; do last=$a; done\n"
        "case \"$last\" in /tmpRoot/.kelo/*)\n"
        "  n=$(cat /tmp/cp.count 2>/dev/null || echo 0); n=$((n + 1))\n"
        "  echo $n > /tmp/cp.count; [ $n -ge 2 ] && exit 1;;\n"
        "esac\n"
        "exec /bin/cp.real \"$@\"\n";
    const std::string cpFailsFirst =
        "#!/bin/sh\n"
        "for a; do last=$a; done\n"
        "case \"$last\" in /tmpRoot/.kelo/*) exit 1;; esac\n"
        "exec /bin/cp.real \"$@\"\n";
    // The second checksum line the recovery copy selects is not found.
    const std::string grepFailsSecond =
        "#!/bin/sh\n"
        "if [ \"$1 $2\" = \"-i -e\" ]; then\n"
        "  n=$(cat /tmp/grep.count 2>/dev/null || echo 0); n=$((n + 1))\n"
        "  echo $n > /tmp/grep.count; [ $n -ge 2 ] && exit 1\n"
        "fi\n"
        "exec /bin/grep.real \"$@\"\n";
    struct Case {
        const char *name;
        bool dualHead;
        const char *tool;  // "cp" or "grep"
        std::string script;
        int exit;
        std::string log;
        bool earlier = false;  // a complete copy of an earlier upgrade is on the system
    } cases[] = {
        {"second copy fails", false, "cp", cpFailsSecond, 0, "fail to backup image files. file("},
        {"second copy fails on a dual head", true, "cp", cpFailsSecond, 0,
         "fail to backup image files. file("},
        {"first copy fails on a dual head", true, "cp", cpFailsFirst, 61,
         "fail to backup image files. file("},
        {"checksum line not selected", false, "grep", grepFailsSecond, 0,
         "failed to get checksum, file("},
        {"checksum line not selected on a dual head", true, "grep", grepFailsSecond, 61,
         "failed to get checksum, file("},
        {"second copy fails after an earlier complete copy", false, "cp", cpFailsSecond, 0,
         "fail to backup image files. file(", true},
    };
    const ListedDir earlier({{"zImage", "earlier kernel"}, {"rd.gz", "earlier ramdisk"}},
                            {"zImage", "rd.gz"});
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        UpgradeSetup u;
        u.recipe.texts["noflashupdate"] = "";
        if (c.earlier) u.config.disks[0].copies = {{earlier.Path(), ".kelo/patch"}};
        if (c.dualHead) u.config.keloinfo.push_back({"support_dual_head", "yes"});
        u.Place();
        WithProbe(u.config);
        const std::string tool = std::string("/bin/") + c.tool;
        u.config.copies.push_back({std::string("/usr") + tool, tool + ".real"});
        u.config.files.push_back({tool, c.script, 0755});
        E2E_APPLIANCE(app, u.config);
        sim::RunResult r = RunUpdater(*app);
        EXPECT_EQ(r.exitStatus, c.exit) << Fixed(r);
        EXPECT_EQ(r.LogsWith(c.log).size(), 1u) << Fixed(r);
        EXPECT_TRUE(LoggedExactly(r, "fail to back up image to /tmpRoot/.kelo/patch")) << Fixed(r);
        EXPECT_TRUE(r.LogsWith("successfully backup image for System Migration").empty())
            << Fixed(r);
        EXPECT_EQ(LoggedExactly(r, "Failed to backup image"), c.exit == 61) << Fixed(r);
        EXPECT_EQ(Fields(r).back(), c.exit == 0 ? "R:0" : "C:-61") << Joined(Fields(r));
        EXPECT_EQ(app->Exists("/volume1/KeloUpgrade.tar"), c.exit == 0);
        EXPECT_EQ(Residue(*app), "");
        EXPECT_EQ(LoggedExactly(r, "the earlier recovery copy in /tmpRoot/.kelo/patch is kept"),
                  c.earlier)
            << Fixed(r);

        std::map<std::string, std::string> copy;
        for (const auto &[name, content] : app->PartitionFiles("/dev/md0")) {
            if (name.rfind(".kelo/", 0) == 0) copy[name] = content;
        }
        if (c.earlier) {
            EXPECT_EQ(copy[".kelo/patch/zImage"], "earlier kernel");
            EXPECT_EQ(copy.size(), 3u) << "the earlier copy whole, nothing beside it";
            (void)RunInside(*app, kUpgradeProbe, {"probe", "mount", "/dev/md0", "/tmpRoot"});
            EXPECT_EQ(app->Run({"/usr/kelo/sbin/updater", "-a", "/tmpRoot"}, "/").exitStatus, 0);
            (void)RunInside(*app, kUpgradeProbe, {"probe", "umount", "/tmpRoot"});
        } else if (std::string(c.tool) == "cp" && c.exit == 0) {
            EXPECT_EQ(copy.size(), 1u) << "the first file alone";
            EXPECT_EQ(copy.count(".kelo/patch/checksum.kelo"), 0u);
        }
    }
}

// The package on /volume2, handing over to /volume1: what is moved is copied.
sim::RunResult RunFromSecondVolume(sim::Appliance &app) {
    sim::RunOptions o;
    o.args = {"/volume2/upd@te/updater", "-v", "/volume1"};
    o.cwd = "/volume2/upd@te";
    return app.Run(o);
}

// The package on another volume, so the archive is copied out; the copy back fails
// because that volume filled up meanwhile. The archive handed over is then the only copy
// left: it stays, and its list goes so that the next boot takes nothing from a failed run.
TEST(HandOver, FailedMoveBackKeepsTheArchive) {
    UpgradeSetup u;
    u.recipe.texts["noflashupdate"] = "";
    SetKey(u.recipe, "extractsize", "200000");  // too little room to unpack: moved
    u.config.disks[0].sizeBytes = 512 * sim::kMiB;
    std::erase(u.config.standins, "/usr/bin/cksum");
    u.config.files.push_back(
        {"/usr/bin/cksum",
         "#!/bin/sh\ndd if=/dev/zero of=/volume2/filler bs=1M status=none 2>/dev/null\nexit 1\n",
         0755});
    // In memory, a volume filled by dd has not a byte left; ext4 keeps some slack.
    u.config.volumes[1].fs = sim::VolumeFs::Tmpfs;
    u.Place("/volume2/upd@te");
    WithProbe(u.config);
    E2E_APPLIANCE(app, u.config);
    std::string archive = ReadOr(*app, "/volume2/upd@te/hda1.tgz");
    sim::RunResult r = RunFromSecondVolume(*app);
    EXPECT_EQ(r.exitStatus, 26) << Fixed(r);
    EXPECT_TRUE(LoggedExactly(r, "Fail to move/extract hda1 and packages!!")) << Fixed(r);
    EXPECT_TRUE(ReadOr(*app, "/volume1/KeloUpgrade.tar.gz") == archive) << "the only copy stays";
    EXPECT_FALSE(app->Exists("/volume1/checksum.kelo"));
    EXPECT_EQ(Residue(*app), "");
}

// Hand-over files an earlier run left for the next boot, and a run that fails without
// handing anything over: nothing of the earlier run becomes part of this package. Where
// the boot partition is rolled back its clean-up removes them; otherwise they stay as
// they were.
TEST(HandOver, EarlierHandoverIsNotTakenIntoThePackage) {
    struct Case {
        const char *name;
        bool flashSkipped;
        int exit;
        bool earlierKept;
    } cases[] = {
        {"recovery copy fails on a dual head, boot files skipped", true, 61, true},
        {"recovery copy fails on a dual head after the boot files", false, 61, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        UpgradeSetup u(0);  // the package brings no archive and no companions
        if (c.flashSkipped) u.recipe.texts["noflashupdate"] = "";
        u.config.keloinfo.push_back({"support_dual_head", "yes"});
        u.config.disks[0].fs = sim::PartitionFs::None;
        u.config.files.push_back({"/volume1/KeloUpgrade.tar.gz", "earlier archive"});
        u.config.files.push_back({"/volume1/checksum.kelo", "earlier list\n"});
        u.config.files.push_back({"/volume1/KeloUpgradePackages/b.spk", "earlier spk"});
        u.Place();
        WithProbe(u.config);
        E2E_APPLIANCE(app, u.config);
        sim::RunResult r = RunUpdater(*app);
        EXPECT_EQ(r.exitStatus, c.exit) << Fixed(r);
        EXPECT_FALSE(app->Exists(std::string(kPackageDir) + "/hda1.tgz"));
        EXPECT_FALSE(app->Exists(std::string(kPackageDir) + "/packages"));
        if (c.earlierKept) {
            EXPECT_EQ(ReadOr(*app, "/volume1/KeloUpgrade.tar.gz"), "earlier archive");
            EXPECT_EQ(ReadOr(*app, "/volume1/checksum.kelo"), "earlier list\n");
            EXPECT_EQ(ReadOr(*app, "/volume1/KeloUpgradePackages/b.spk"), "earlier spk");
        } else {
            for (const char *name :
                 {"KeloUpgrade.tar.gz", "checksum.kelo", "KeloUpgradePackages"}) {
                EXPECT_FALSE(app->Exists(std::string("/volume1/") + name)) << name;
            }
        }
        EXPECT_EQ(Residue(*app), "");
    }
}

}  // namespace

namespace {

using namespace e2e;

// The package on another volume, so the companions are copied and then their source
// removed; here that removal fails half way. The source's name went first, in one rename,
// so the package never holds part of `packages` under that name. The archive's list then
// cannot be made, and the failed run gives the whole copy back to the package.
TEST(HandOver, HalfRemovedPackagesGoBackWhole) {
    UpgradeSetup u(64 * 1024);
    u.recipe.texts["noflashupdate"] = "";
    u.tmp.Write("spk/a.spk", "spk a");
    u.tmp.Write("spk/b.spk", "spk b");
    u.recipe.copies["packages"] = u.tmp / "spk";
    SetKey(u.recipe, "extractsize", "64");
    u.config.disks[0].sizeBytes = 512 * sim::kMiB;
    sim::StandinPlan cksum;
    cksum.program = "cksum";
    cksum.failAlways = true;
    u.config.plans.push_back(cksum);
    // The removal of the package's `packages`, under its own name or the one it is put
    // under to be removed, fails after one of its files.
    u.config.copies.push_back({"/usr/bin/rm", "/bin/rm.real"});
    u.config.files.push_back({"/bin/rm",
                              "#!/bin/sh\n"
                              "case \"$2\" in\n"
                              "*/upd@te/packages|*/upd@te/.packages.kelo-old)\n"
                              "  /bin/rm.real -f \"$2/b.spk\"; exit 1;;\n"
                              "esac\n"
                              "exec /bin/rm.real \"$@\"\n",
                              0755});
    u.Place("/volume2/upd@te");
    WithProbe(u.config);
    E2E_APPLIANCE(app, u.config);
    sim::RunResult r = RunFromSecondVolume(*app);
    EXPECT_EQ(r.exitStatus, 26) << Fixed(r);
    EXPECT_FALSE(r.LogsWith("/volume2/upd@te/.packages.kelo-old").empty())
        << "the removal did not fail\n"
        << Fixed(r);
    EXPECT_EQ(ReadOr(*app, "/volume2/upd@te/packages/a.spk"), "spk a");
    EXPECT_EQ(ReadOr(*app, "/volume2/upd@te/packages/b.spk"), "spk b");
    EXPECT_FALSE(app->Exists("/volume1/KeloUpgradePackages"));
    EXPECT_FALSE(app->Exists("/volume1/checksum.kelo"));
    EXPECT_FALSE(app->Exists("/volume1/KeloUpgrade.tar"));
}

}  // namespace

namespace {

using namespace e2e;

// What the next boot would find in the hand-over directory.
sim::FileMap Handover(sim::Appliance &app) {
    sim::FileMap files;
    for (const char *name : {"KeloUpgrade.tar", "checksum.kelo"}) {
        std::string path = std::string("/volume1/") + name;
        if (app.Exists(path)) files[name] = ReadOr(app, path);
    }
    return files;
}

// The hand-over of an earlier run of the same release, whose unit never booted it, is
// still there; this run's power goes while xz writes the archive anew. With the cache
// lost or written back, no list stands beside the half-written archive, and the same
// upgrade run again hands the archive over whole with its list.
TEST(HandOver, CutWhileTheArchiveIsRewritten) {
    UpgradeSetup u(512 * 1024);
    u.recipe.texts["noflashupdate"] = "";
    u.Place();
    WithProbe(u.config);
    const std::string earlier = u.UnpackedArchive();
    u.config.files.push_back({"/volume1/KeloUpgrade.tar", earlier});
    u.config.files.push_back({"/volume1/checksum.kelo", ListOf({{"KeloUpgrade.tar", earlier}})});

    // The middle one of xz's writes to the archive in an uncut run.
    int half = -1;
    {
        E2E_APPLIANCE(fresh, u.config);
        sim::RunOptions o = UpdaterRun({"-x"});
        o.watchWrites = true;
        sim::RunResult r = fresh->Run(o);
        ASSERT_EQ(r.exitStatus, 0) << Fixed(r);
        std::vector<int> writes;
        for (size_t i = 0; i < r.cut.writes.size(); ++i) {
            const sim::MediumWrite &w = r.cut.writes[i];
            if (w.medium == "/volume1" && w.call == "write" &&
                w.path.find("/KeloUpgrade.tar") != std::string::npos)
                writes.push_back(static_cast<int>(i));
        }
        ASSERT_GE(writes.size(), 2u) << "xz wrote the archive in one piece";
        half = writes[writes.size() / 2];
    }

    for (bool flushed : {false, true}) {
        SCOPED_TRACE(flushed ? "cache written back" : "cache lost");
        E2E_APPLIANCE(app, u.config);
        sim::RunOptions o = UpdaterRun({"-x"});
        o.powerCut.atWrite = half + 1;
        o.powerCut.flushed = flushed;
        sim::RunResult r = app->Run(o);
        ASSERT_TRUE(r.cut.happened) << Fixed(r);
        const sim::FileMap cut = Handover(*app);
        if (flushed) {
            ASSERT_NE(cut.at("KeloUpgrade.tar"), earlier) << "not cut half way";
        }
        EXPECT_EQ(cut.count("checksum.kelo"), 0u)
            << "a list beside the half-written archive: " << sim::ListProblem(cut, "checksum.kelo");

        sim::RunResult again = RunUpdater(*app, {"-x"});
        ASSERT_EQ(again.exitStatus, 0) << Fixed(again);
        const sim::FileMap after = Handover(*app);
        EXPECT_TRUE(after.at("KeloUpgrade.tar") == earlier);
        EXPECT_EQ(sim::ListProblem(after, "checksum.kelo"), "");
    }
}

}  // namespace

namespace {

using namespace e2e;

// An earlier run's companions are still in the hand-over directory: this run's take their
// names whole, from the same volume (renamed) or from another (copied, flushed, renamed,
// then the source removed), and never land inside the earlier ones.
TEST(HandOver, CompanionsReplaceAnEarlierHandover) {
    for (const char *packageDir : {kPackageDir, "/volume2/upd@te"}) {
        SCOPED_TRACE(packageDir);
        UpgradeSetup u;
        u.recipe.texts["noflashupdate"] = "";
        u.tmp.Write("spk/a.spk", "spk a");
        u.tmp.Write("spk/sub/c.spk", "spk c");
        u.recipe.copies["packages"] = u.tmp / "spk";
        u.recipe.texts["indexdb.txz"] = "index";
        u.config.files.push_back({"/volume1/KeloUpgradePackages/b.spk", "earlier spk"});
        u.config.files.push_back({"/volume1/KeloUpgradePackages/packages/b.spk", "earlier"});
        u.config.files.push_back({"/volume1/KeloUpgradeIndexdb.txz", "earlier index"});
        u.Place(packageDir);
        WithProbe(u.config);
        E2E_APPLIANCE(app, u.config);
        sim::RunOptions o;
        o.args = {std::string(packageDir) + "/updater", "-v", "/volume1"};
        o.cwd = packageDir;
        sim::RunResult r = app->Run(o);
        ASSERT_EQ(r.exitStatus, 0) << Fixed(r);
        EXPECT_EQ(ReadOr(*app, "/volume1/KeloUpgradePackages/a.spk"), "spk a");
        EXPECT_EQ(ReadOr(*app, "/volume1/KeloUpgradePackages/sub/c.spk"), "spk c");
        EXPECT_EQ(ReadOr(*app, "/volume1/KeloUpgradeIndexdb.txz"), "index");
        for (const char *gone : {"KeloUpgradePackages/b.spk", "KeloUpgradePackages/packages",
                                 ".KeloUpgradePackages.kelo-new"}) {
            EXPECT_FALSE(app->Exists(std::string("/volume1/") + gone)) << gone;
        }
        for (const char *source : {"packages", "indexdb.txz"}) {
            EXPECT_FALSE(app->Exists(std::string(packageDir) + "/" + source)) << source;
        }
        EXPECT_EQ(Residue(*app), "");
    }
}

}  // namespace

namespace {

using namespace e2e;

// A run asked to stop after its list was written takes its hand-over back, and the power
// goes during that take-back, with the archive removed and the companions not yet back
// in the package: no list is left to vouch for the archive that is gone.
TEST(HandOver, CutWhileAStoppedRunTakesBack) {
    UpgradeSetup u(64 * 1024);  // unpacked, it writes one record of its own
    u.recipe.texts["noflashupdate"] = "";
    u.tmp.Write("spk/a.spk", "spk");
    u.recipe.copies["packages"] = u.tmp / "spk";
    u.Place();
    WithProbe(u.config);
    const int atC100 = 4;

    // The first change after the archive's removal, in a run stopped the same way.
    int after = -1;
    {
        E2E_APPLIANCE(fresh, u.config);
        sim::RunOptions o = UpdaterRun({}, SIGTERM);
        o.interrupt.atProgressWrite = atC100;
        o.watchWrites = true;
        sim::RunResult r = fresh->Run(o);
        ASSERT_EQ(r.exitStatus, 4) << Fixed(r);
        const auto &w = r.cut.writes;
        for (size_t i = 0; i + 1 < w.size() && after < 0; ++i) {
            if (w[i].call.find("unlink") != std::string::npos &&
                w[i].path == "/volume1/KeloUpgrade.tar")
                after = static_cast<int>(i) + 1;
        }
        ASSERT_GE(after, 0) << "no change after the archive's removal";
    }

    E2E_APPLIANCE(app, u.config);
    sim::RunOptions o = UpdaterRun({}, SIGTERM);
    o.interrupt.atProgressWrite = atC100;
    o.powerCut.atWrite = after + 1;
    o.powerCut.flushed = true;
    sim::RunResult r = app->Run(o);
    ASSERT_TRUE(r.cut.happened) << Fixed(r);
    const sim::FileMap cut = Handover(*app);
    EXPECT_EQ(cut.count("KeloUpgrade.tar"), 0u) << "cut before the archive went";
    EXPECT_EQ(cut.count("checksum.kelo"), 0u)
        << "a list for an archive that is gone: " << sim::ListProblem(cut, "checksum.kelo");

    sim::RunResult again = RunUpdater(*app);
    ASSERT_EQ(again.exitStatus, 0) << Fixed(again);
    EXPECT_EQ(sim::ListProblem(Handover(*app), "checksum.kelo"), "");
}

}  // namespace
