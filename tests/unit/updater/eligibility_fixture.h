// A temporary appliance root for the eligibility rules: the fixed paths point into it,
// and helpers build version records and read back what the rules wrote.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "internal/base/log.h"
#include "internal/base/text_copy.h"
#include "unit/root_test.h"
#include "updater/common/version_info.h"

namespace kelo::testing {

class EligibilityTest : public RootTest {
  protected:
    // Both records carry the same version fields; the model is the same unless changed.
    template <typename Record>
    static Record Version(int major, int minor, int build, const char *product) {
        Record r{};
        r.majorVersion = major;
        r.minorVersion = minor;
        r.versionNumber = major * 100 + minor % 100;
        r.buildNumber = build;
        CopyCut(r.productVersion, product);
        CopyCut(r.unique, "kelo_x86_ds918");
        return r;
    }
    static UPDT_SYS_INFO Sys(int major, int minor, int build, const char *product = "") {
        UPDT_SYS_INFO s = Version<UPDT_SYS_INFO>(major, minor, build, product);
        CopyCut(s.osName, "KOS");
        return s;
    }
    static UPDT_PATCH_INFO Patch(int major, int minor, int build, const char *product = "6.2") {
        return Version<UPDT_PATCH_INFO>(major, minor, build, product);
    }

    void Enable(const std::string &packageDir) const {
        dir.Write("var/packages/" + packageDir + "/enabled", "");
    }
    [[nodiscard]] std::string MessageFile() const { return ReadFile(dir / "tmp/update.message"); }
    [[nodiscard]] std::string UpdateLog() const { return ReadFile(dir / "var/log/keloupdate.log"); }
};

// The extramsg line the front end reads.
inline std::string ExtraMsgLine(const std::string &text) {
    return "extramsg=\"" + text + "\"\n";
}

}  // namespace kelo::testing
