// A temporary appliance root for unit tests: every fixed system path points into it
// for the life of the fixture.
#pragma once

#include <filesystem>

#include "internal/base/flag_cache.h"
#include "internal/base/sys_paths.h"
#include "internal/files/run_scratch.h"
#include "unit/temp_dir.h"

namespace kelo::testing {

class SysRoot : public TempDir {
  public:
    SysRoot() {
        for (const char *d : {"tmp", "var/log", "etc.defaults", "run", "proc", "dev"}) {
            std::filesystem::create_directories(path() / d);
        }
        // Like the real /tmp: anyone may create names there, only owners remove them.
        std::filesystem::permissions(path() / "tmp", static_cast<std::filesystem::perms>(01777));
        std::filesystem::create_symlink("/dev/null", path() / "dev/null");
        kelo::test::SetSysPathRoot(path().c_str());
        // Scratch names sit straight in the root's /tmp, where tests look for them.
        kelo::test::SetScratchDir((path() / "tmp").c_str());
        kelo::test::ResetFlagCaches();
    }
    ~SysRoot() {
        kelo::test::SetScratchDir(nullptr);
        kelo::test::SetSysPathRoot(nullptr);
        kelo::test::ResetFlagCaches();
    }
    // The path of a fixed system path under this root.
    [[nodiscard]] std::string At(const std::string &absolute) const {
        return path().string() + absolute;
    }
};

}  // namespace kelo::testing
