#include "updater/boot_device/boot_device_stage.h"

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "internal/base/text_copy.h"
#include "unit/root_test.h"
#include "updater/common/settings.h"

namespace {

namespace fs = std::filesystem;

class BootDeviceStage : public kelo::testing::RootTest {
  protected:
    void SetUp() override {
        RootTest::SetUp();
        oldCwd = fs::current_path();
        saved = UPDTSettings();
        UPDTSettings().keloBootLayout = false;
        UPDTSettings().emmcBoot = false;
    }
    void TearDown() override {
        fs::current_path(oldCwd);
        UPDTSettings() = saved;
        RootTest::TearDown();
    }
    fs::path oldCwd;
    UPDT_SETTINGS saved{};
};

// The package directory reached through a short name whose real path is too long to be
// named again: the stage ends as the start of the run does, instead of going on with no
// package directory (every package file would then be a path of the running system).
TEST_F(BootDeviceStage, PackageDirThatCannotBeNamedAgainEndsWith3) {
    std::string deep = Root("pkg");
    while (deep.size() < 300) deep += "/long-directory-name";
    fs::create_directories(deep);
    fs::create_directory_symlink(deep, Root("short"));
    kelo::CopyCut(UPDTSettings().szPackageDir, Root("short").c_str());

    updt::UpgradeRun run;
    EXPECT_EQ(UPDTBootDeviceStage(run), BootStageEnd::FailureTail);
    EXPECT_EQ(run.error, 3);
    EXPECT_EQ(run.stage, 'A');
    EXPECT_TRUE(LoggedPart("fail to chdir, errno = ")) << logs.size();
    EXPECT_FALSE(Logged("==== Finish flash update ===="));
}

}  // namespace
