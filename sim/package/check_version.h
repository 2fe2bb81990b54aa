// The version checks of a package check: the package's VERSION through the updater's
// own reader, the system described by the options, and the analysis's verdict on it.
#pragma once

#include <string>
#include <vector>

#include "sim/package/check_context.h"
#include "updater/common/version_info.h"

namespace sim {

// Reads the package's VERSION into *info: true when the updater's reader takes it. A
// problem line says why not, except for a VERSION that is not a regular file, which the
// file type check names and which is never read (a link could lead to any file).
[[nodiscard]] bool CheckVersionRecord(const Package &pkg, CheckRoot &root, UPDT_PATCH_INFO *info,
                                      std::vector<PackageProblem> *problems);

// Places the system of the options in the check's root: its VERSION, its keloinfo.conf
// (else one of the package's model, when pkg is given) and its enabled add-on packages.
// False, with *error set, when an input file of the operator's cannot be used.
[[nodiscard]] bool PrepareSystem(const PackageCheckOptions &o, CheckRoot &root,
                                 const UPDT_PATCH_INFO *pkg, std::string *error);

// The analysis's steps in its order, on the system described by the options.
void JudgeAdmission(const PackageCheckOptions &o, CheckRoot &root, const UPDT_PATCH_INFO &pkg,
                    PackageCheckResult *result);

}  // namespace sim
