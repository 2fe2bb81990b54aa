// The package files each job reads, checked before the job writes anything.
#pragma once

namespace updt {

// Which job is about to read the package in the current directory.
enum class PackageJob {
    Upgrade,  // the full upgrade: boot files, archive, companions, factory and BIOS files
    Factory,  // -f: the EFI loader, its version and the checksum list
    Bios,     // -b: the flash tool, its configuration, the image and the modules
};

// True when each file the job reads is a regular file of the package itself or is
// missing (see PackageFilesUsable); otherwise false, after a log line for each name
// refused.
[[nodiscard]] bool PackageFilesUsable(PackageJob job);

}  // namespace updt
