// Upgrades that run out of room: a boot partition too small for the new kernel and a
// /tmp that is full from the start. Each ends in a clear outcome with nothing half-done:
// the boot partition as before or as the package makes it, nothing mounted or held.
// (A data volume that fills up while the archive is unpacked is among the full upgrade's
// rolled-back failures.)
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "upgrade_env.h"

namespace {

using namespace e2e;

TEST(StarvedUpgrade, BootPartitionTooSmallForTheNewKernel) {
    UpgradeSetup u(64 * 1024);
    u.recipe.texts["zImage"] = "kernel 7300\n" + std::string(3 * sim::kMiB, 'k');
    u.config.boot.sizeBytes = 2 * sim::kMiB;
    u.Place();
    WithProbe(u.config);
    E2E_APPLIANCE(app, u.config);

    sim::RunResult r = RunUpdater(*app);
    EXPECT_EQ(r.exitStatus, 16) << Fixed(r);
    ASSERT_FALSE(r.progress.empty());
    EXPECT_EQ(Field(r.progress.back()), "P:-16") << Joined(Fields(r));
    EXPECT_TRUE(LoggedExactly(r, "failed to install images")) << Fixed(r);
    EXPECT_TRUE(UpdateLogHas(*app, "Failed to accomplish the update! (errno = 16)"));
    EXPECT_EQ(app->PartitionFiles("/dev/keloboot2"), OldBootFiles());
    EXPECT_FALSE(app->Exists("/volume1/KeloUpgrade.tar"));
    EXPECT_EQ(Residue(*app), "");
}

// A factory partition with room for one loader only: the new loader cannot be staged
// beside the old one, so it is written in place, and the upgrade completes.
TEST(StarvedUpgrade, FactoryPartitionWithRoomForOneLoaderOnly) {
    UpgradeSetup u(64 * 1024);
    const std::string newLoader = "loader 7300\n" + std::string(600 * 1024, 'n');
    u.recipe.texts["KeloBootLoader.efi"] = newLoader;
    u.recipe.grubVersion = "4";
    u.config.factory.sizeBytes = 1 * sim::kMiB;
    u.config.factory.files = {{"EFI/boot/KeloBootLoader.efi", std::string(600 * 1024, 'o')},
                              {"EFI/boot/checksum.kelo", "factory list\n"},
                              {"GRUB_VER", "GRUB_VERSION=\"3\"\n"}};
    u.Place();
    WithProbe(u.config);
    E2E_APPLIANCE(app, u.config);

    sim::RunResult r = RunUpdater(*app);
    EXPECT_EQ(r.exitStatus, 0) << Fixed(r);
    EXPECT_TRUE(LoggedExactly(r, "no room to stage the loader beside the old one; replacing the "
                                 "factory files one by one"))
        << Fixed(r);
    EXPECT_TRUE(r.LogsWith("failed to update factory partition, retry").empty()) << Fixed(r);
    std::map<std::string, std::string> factory = app->PartitionFiles("/dev/keloboot1");
    EXPECT_TRUE(factory["EFI/boot/KeloBootLoader.efi"] == newLoader);
    EXPECT_NE(factory["GRUB_VER"].find("\"4\""), std::string::npos);
    EXPECT_TRUE(UpdateLogHas(*app, "Congratulations!! The update has been completed!!"));
    EXPECT_EQ(Residue(*app), "");
}

// Progress and message files cannot be written, and neither can the temporary lists the
// boot files and the recovery copy are checked with. No progress record is ever written;
// the update log and the exit status tell the outcome.
TEST(StarvedUpgrade, FullTmp) {
    struct Case {
        const char *name;
        bool noFlash;
        int exit;
    } cases[] = {
        // The new boot files cannot be listed for their check: the install fails and
        // the old files are put back.
        {"typical run", false, 16},
        // Nothing needs a list but the recovery copy: the run completes, and the copy
        // is left without its list, so it is never taken for a whole one.
        {"noflashupdate", true, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        UpgradeSetup u(64 * 1024);
        if (c.noFlash) u.recipe.texts["noflashupdate"] = "";
        u.config.tmpSizeBytes = 1 * sim::kMiB;
        u.Place();
        WithProbe(u.config);
        E2E_APPLIANCE(app, u.config);
        app->WriteFile("/tmp/filler", std::string(2 * sim::kMiB, 'f'));  // cut where full

        sim::RunResult r = RunUpdater(*app);
        EXPECT_EQ(r.exitStatus, c.exit) << Fixed(r);
        EXPECT_TRUE(r.progress.empty()) << "no record fits: " << Joined(Fields(r));
        EXPECT_EQ(app->PartitionFiles("/dev/keloboot2"), OldBootFiles());
        std::map<std::string, std::string> system = app->PartitionFiles("/dev/md0");
        EXPECT_EQ(system.count(".kelo/patch/checksum.kelo"), 0u);
        if (c.exit == 0) {
            EXPECT_TRUE(UpdateLogHas(*app, "Congratulations!! The update has been completed!!"));
            EXPECT_TRUE(ReadOr(*app, "/volume1/KeloUpgrade.tar") == u.UnpackedArchive());
            (void)RunInside(*app, "/bin/rm", {"rm", "/tmp/filler"});  // -a needs /tmp
            EXPECT_EQ(VerifyWithTool(*app, "/volume1"), 0) << "the hand-over list holds";
            EXPECT_TRUE(LoggedExactly(r, "fail to back up image to /tmpRoot/.kelo/patch"))
                << Fixed(r);
        } else {
            EXPECT_TRUE(UpdateLogHas(*app, "Failed to accomplish the update! (errno = 16)"));
            EXPECT_TRUE(LoggedExactly(r, "failed to install images")) << Fixed(r);
            EXPECT_FALSE(app->Exists("/volume1/KeloUpgrade.tar"));
        }
        EXPECT_EQ(Residue(*app), "");
    }
}

}  // namespace
