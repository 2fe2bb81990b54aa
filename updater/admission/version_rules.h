// The version rules: the minimum-version ladder, the package check and the build rule.
#pragma once

#include <cstdint>

#include "updater/common/version_info.h"

namespace updt {

// Systems below this build must first reach the version the ladder names.
inline constexpr int32_t kFirstDirectBuild = 5565;
// Systems up to this build may carry add-on packages the new release cannot run, and
// unpack the package's add-ons onto a data volume.
inline constexpr int32_t kLastOldPackageBuild = 7277;

// The version a system below kFirstDirectBuild must reach first: "2.1", "4.3", "5.0"
// or "5.2-5565".
[[nodiscard]] const char *RequiredVersion(int32_t versionNumber);

}  // namespace updt

// Applies the version rules: 0, or -1 with 10, 13 or 20 stored through errOut.
// networkInstall and onDisk relax the build rule to "not older".
int UPDTCheckVersion(const UPDT_SYS_INFO *sysInfo, const UPDT_PATCH_INFO *patchInfo,
                     int networkInstall, int onDisk, int *errOut);

// The admission of a full upgrade: reads the package record from the working directory
// into patchInfo and applies the space, version and model rules; 0 or an error number.
int UPDTAnalyzeUpgrade(int networkInstall, UPDT_PATCH_INFO *patchInfo);
