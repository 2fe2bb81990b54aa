#include "updater/admission/precheck.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "internal/base/log.h"
#include "internal/base/no_throw.h"
#include "internal/base/owners.h"
#include "internal/base/sys_paths.h"
#include "internal/base/text_copy.h"
#include "internal/files/safe_open.h"
#include "internal/text/key_value_text.h"
#include "kelo/conf.h"
#include "kelo/err.h"
#include "kelo/file.h"
#include "updater/admission/incompatible_packages.h"
#include "updater/admission/space_rules.h"
#include "updater/admission/ui_strings.h"
#include "updater/admission/version_rules.h"
#include "updater/common/package_files.h"
#include "updater/common/version_info.h"

namespace {

constexpr int kTellUser = 62;
constexpr int kReasonSize = 4096;

// Puts arg in place of the first "%s" of a translated text and "%" for "%%". The text
// comes from a file, so it is never handed to printf: any other conversion, or a
// second "%s", stays as written.
void FormatTranslated(const char *format, const char *arg, char *out, size_t size) {
    size_t n = 0;
    bool argUsed = false;
    auto put = [&](const char *s, size_t len) {
        for (size_t i = 0; i < len && n + 1 < size; ++i) out[n++] = s[i];
    };
    for (const char *p = format; *p != '\0'; ++p) {
        if (p[0] == '%' && p[1] == 's' && !argUsed) {
            put(arg, std::strlen(arg));
            argUsed = true;
            ++p;
        } else if (p[0] == '%' && p[1] == '%') {
            put("%", 1);
            ++p;
        } else {
            put(p, 1);
        }
    }
    out[n] = '\0';
}

// The verdict file of one precheck. The front end reads both keys together, so they go
// into one new file renamed over the name: no moment shows one key without the other,
// and nothing another user put at the name (a link, a FIFO, a file of theirs) is written
// through or left standing.
class Verdict {
  public:
    void Write(const char *canContinue, const char *reason) {
        written_ = true;
        std::string text;
        int err = EINVAL;
        if (kelo::AppendKeyLine(&text, "%s=%s\n", "can_continue", canContinue) &&
            kelo::AppendKeyLine(&text, "%s=%s\n", "reason", reason)) {
            err = kelo::ReplaceWithFreshFile(kelo::SysPathGet(kelo::SysPath::CustomizedReason),
                                             text, kelo::kFrontEndFileMode);
        }
        if (err != 0) {
            KELO_ERR("Failed to set key value: %s cannot be replaced: %s",
                     kelo::SysPathGet(kelo::SysPath::CustomizedReason), std::strerror(err));
        }
    }
    [[nodiscard]] bool Written() const { return written_; }

  private:
    bool written_ = false;
};

// What a precheck that could not judge the package tells the user (no strings to
// translate it with, a record that cannot be read): it must not let the upgrade go on.
constexpr const char *kNotCheckedReason = "The update package cannot be checked on this system.";

// Hard stop for a system below the first build that may take this release directly.
// Returns true when the user was told; a strings file without the text gives no stop.
[[nodiscard]] bool TellVersionTooOld(const char *stringsPath, const UPDT_SYS_INFO &sys,
                                     Verdict &verdict) {
    KELO_ERR("orgKOSVersion=%d", sys.versionNumber);
    char format[updt::kUiStringSize];
    int found = updt::GetUiString(stringsPath, "not_enough_version", format);
    char version[128];
    std::snprintf(version, sizeof version, "%s %s", sys.osName,
                  updt::RequiredVersion(sys.versionNumber));
    char reason[kReasonSize];
    if (found < 0) {
        // The strings file could be found but not read: the stop must not be lost with
        // the text, so the untranslated one stands in.
        std::snprintf(reason, sizeof reason, "Please upgrade to %s first.", version);
    } else {
        FormatTranslated(format, version, reason, sizeof reason);
    }
    verdict.Write("no", reason);
    if (reason[0] == '\0') return false;
    KELO_ERR("Version not enough");
    return true;
}

int SoftCheckFailed() {
    KELO_ERR("soft check failed");
    return kTellUser;
}

// A language code names one directory below texts/; one that could name another
// directory has no strings.
bool IsPlainLanguageCode(const char *language) {
    return language != nullptr && std::strchr(language, '/') == nullptr &&
           std::strstr(language, "..") == nullptr;
}

int Precheck(const char *programPath, const char *language, Verdict &verdict) {
    // The tool runs from the unpacked package, so its directory is the package's, found
    // the way every mode finds it.
    char packageDir[256];
    char stringsPath[1024] = {};
    bool fits = updt::PackageDirOf(programPath, packageDir);
    if (fits) {
        int n = std::snprintf(stringsPath, sizeof stringsPath, kelo::kUiStringsFormat, packageDir,
                              language != nullptr ? language : "");
        // A cut path would name another file: it counts as no strings file.
        fits =
            n >= 0 && static_cast<size_t>(n) < sizeof stringsPath && IsPlainLanguageCode(language);
        // The text is copied into a file every user may read: a link in the package (to a
        // root-only file) must not choose what it holds. Such strings count as none.
        fits = fits &&
               updt::PackagePathUsable(packageDir, std::string("texts/") + language + "/strings");
    }

    (void)::unlink(kelo::SysPathGet(kelo::SysPath::CustomizedReason));
    if (!fits || !KLIBCFileIsRegular(stringsPath)) {
        KELO_ERR("Failed to get strings! %s" KLIBC_ERR_FMT, stringsPath, KLIBC_ERR_ARGS);
        return kTellUser;
    }

    UPDT_SYS_INFO sys{};
    int err = 0;
    if (UPDTGetSysInfo(kelo::SysPathGet(kelo::SysPath::RunningRoot), &sys, &err) < 0) {
        KELO_ERR("Failed to get system info, errorNum = %d", err);
        KELO_ERR("Failed to parse version to update");
        return kTellUser;
    }
    if (sys.buildNumber < updt::kFirstDirectBuild && TellVersionTooOld(stringsPath, sys, verdict)) {
        return kTellUser;
    }

    // Soft findings: the user may read them and confirm.
    char packageText[kReasonSize];
    if (UPDTPrecheckPackageText(stringsPath, packageText, sizeof packageText) < 0) {
        return SoftCheckFailed();
    }
    UPDT_PATCH_INFO patch{};
    if (!updt::PackagePathUsable(packageDir, "VERSION") ||
        UPDTGetPatchInfo(packageDir, &patch, &err) < 0) {
        KELO_ERR("Failed to get patch info, errorNum = %d", err);
        return SoftCheckFailed();
    }
    char fullVolumeDesc[updt::kUiStringSize] = {};
    bool volumeFull = CheckPackageSizeFullVolume(patch.packageExtractSize) != 0;
    if (volumeFull) updt::GetUiString(stringsPath, "full_volume_desc", fullVolumeDesc);

    char reason[kReasonSize] = {};
    if (packageText[0] != '\0' || volumeFull) {
        char confirm[updt::kUiStringSize];
        updt::GetUiString(stringsPath, "confirm_continue", confirm);
        std::string text = std::string(packageText) + fullVolumeDesc + "<br>" + confirm;
        kelo::CopyCut(reason, text);
    }
    verdict.Write("yes", reason);
    if (reason[0] == '\0') return 0;
    KELO_ERR("Inform user or block update flow");
    return kTellUser;
}

}  // namespace

int UPDTPrecheck(const char *programPath, const char *language) {
    Verdict verdict;
    int result = KELO_NO_THROW(kTellUser, [&] { return Precheck(programPath, language, verdict); });
    // Every end leaves a verdict: the old one was removed at the start, and a name left
    // free would let whoever creates it next give the front end its own.
    if (!verdict.Written()) KELO_NO_THROW_VOID([&] { verdict.Write("no", kNotCheckedReason); });
    return result;
}
