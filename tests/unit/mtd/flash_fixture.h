// The package directory, the real file tools under the test root, and the flash
// operations' globals pointed at tables of the test.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "internal/base/text_copy.h"
#include "unit/log_capture.h"
#include "unit/sys_root.h"
#include "updater/flash/flash.h"
#include "updater/common/settings.h"

namespace kelo::testing {

class FlashFixture : public ::testing::Test {
  protected:
    FlashFixture() {
        // Links the host's real tools into the test root so that the flash code under test runs
        // them there; a test can swap one link for a failing script and must restore it.
        for (const char *tool : {"/bin/cp", "/bin/rm", "/bin/mkdir", "/bin/dd", "/usr/bin/cksum"}) {
            std::filesystem::create_directories(std::filesystem::path(root.At(tool)).parent_path());
            std::filesystem::create_symlink(tool, root.At(tool));
        }
        std::filesystem::create_directories(root.At("/pkg"));
        // Settings are reset to defaults first, so only the package directory points into the test
        // root and nothing from a previous test carries over.
        UPDTSettings() = UPDT_SETTINGS{};
        kelo::CopyCut(UPDTSettings().szPackageDir, root.At("/pkg"));
        // The copy counters feed the progress file; zero total means no progress is written.
        gCopyDoneBytes = 0;
        gCopyTotalBytes = 0;
        gEraseBlockSize = 0;
    }
    ~FlashFixture() override {
        // These globals point into plan and devices, which die with the fixture, so they are
        // cleared before that.
        gPatchInfo = nullptr;
        gPatchInfoCount = 0;
        gPartitionDevices = nullptr;
        UPDTSettings() = UPDT_SETTINGS{};
    }

    // Plans to write these partitions from these files (a null file: none in the package).
    void Plan(std::vector<std::pair<const char *, const char *>> entries) {
        plan.clear();
        // Every number in an entry starts at zero; the planning call fills them in.
        for (auto [part, file] : entries) plan.push_back({part, file, 0, 0, 0, 0, 0, 0});
        // The empty entry ends the table; gPatchInfoCount leaves it out.
        plan.push_back({});
        // Any later resize or reassignment of plan invalidates this pointer, so Plan must run
        // again or the global must be repointed.
        gPatchInfo = plan.data();
        gPatchInfoCount = static_cast<int>(entries.size());
    }
    // Maps partition names to devices of the test root.
    void Devices(const std::vector<std::string> &names) {
        // names_ and paths_ own the strings whose c_str pointers devices holds, so they are
        // rebuilt together and before devices. Device k is /dev/mtdk, matching
        // EmulatedFlash::Device numbering.
        names_ = names;
        paths_.clear();
        for (size_t k = 0; k < names.size(); ++k)
            paths_.push_back(root.At("/dev/mtd") + std::to_string(k));
        devices.clear();
        for (size_t k = 0; k < names.size(); ++k)
            devices.push_back({names_[k].c_str(), paths_[k].c_str()});
        devices.push_back({});
        gPartitionDevices = devices.data();
    }
    [[nodiscard]] std::string Progress() const { return ReadFile(root.At("/tmp/update.progress")); }
    std::string Package(const std::string &name, const std::string &content) {
        return root.Write("pkg/" + name, content);
    }

    SysRoot root;
    LogCapture log;
    std::vector<UPDTPatchInfo> plan;
    std::vector<UPDTPartitionDevice> devices;

  private:
    std::vector<std::string> names_;
    std::vector<std::string> paths_;
};

inline UPDTFisRecord FisRecord(const char *name, uint32_t base, uint32_t size,
                               uint32_t dataLength) {
    UPDTFisRecord r{};
    // The name is cut to fit szName.
    kelo::CopyCut(r.szName, sizeof r.szName, name);
    r.ulFlashBase = base;
    r.ulSize = size;
    r.ulDataLength = dataLength;
    return r;
}

}  // namespace kelo::testing
