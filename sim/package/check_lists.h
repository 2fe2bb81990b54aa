// The list checks of a package check: checksum.kelo read once, and for each file the
// updater puts somewhere (the boot files, a new EFI loader, the recovery copy) the lines
// its search takes, each verified against the file with the updater's own verifier.
#pragma once

#include <string>
#include <vector>

#include "sim/package/check_context.h"

namespace sim {

// The package's checksum.kelo, read once through a descriptor; the updater never reads
// it whole, it picks lines out of it by name.
struct PackageList {
    bool usable = false;
    std::vector<std::string> lines;  // without their line feeds
};

[[nodiscard]] PackageList ReadList(const Package &pkg, std::vector<PackageProblem> *problems);

// Warnings for what the updater tolerates in the list (blank lines).
void CheckListLines(const PackageList &list, std::vector<PackageProblem> *warnings);

// The boot files of the model, a new EFI loader and the files of the recovery copy, with
// the lines the updater takes for each. Every file is copied aside and summed at most
// once, however many lines name it.
void CheckListedFiles(const Package &pkg, const PackageList &list, CheckRoot &root,
                      const PackageCheckOptions &o, PackageCheckResult *result);

}  // namespace sim
