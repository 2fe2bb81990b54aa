// The archive check of a package check: hda1.tgz, the system archive the updater unpacks
// with xz for the next boot, against the extractsize its VERSION declares.
#pragma once

#include <vector>

#include "sim/package/check_context.h"
#include "updater/common/version_info.h"

namespace sim {

// info: the package's VERSION record, nullptr when it is unusable. Its size comes from
// the stream's index before anything is unpacked; a stream that declares more than
// extractsize is never unpacked, and none is unpacked past what its index declares.
void CheckArchive(const Package &pkg, CheckRoot &root, const UPDT_PATCH_INFO *info,
                  std::vector<PackageProblem> *problems);

}  // namespace sim
