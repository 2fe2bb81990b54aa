// Checks an unpacked upgrade package the way the updater will treat it, with the
// updater's own readers, rules and verifier: the VERSION record, the checksum list, the
// boot files, the files it copies, the system archive, and (given a system) whether the
// analysis would admit it. For package authors on a workstation: no appliance, no root.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace sim {

struct PackageCheckOptions {
    std::string dir;                   // the unpacked package
    std::string systemVersion;         // host path of the system's VERSION; "": no admission
    std::string systemKeloinfo;        // host path of its keloinfo.conf; "": the package's model
    std::vector<std::string> enabled;  // add-on packages enabled on that system
    std::optional<int64_t> systemPartitionKiB;  // capacity of its system partition
    std::optional<int64_t> volumeFreeKiB;       // free space on its data volume
    std::optional<int64_t> bootPartitionKiB;    // capacity of its boot partition
    std::string cksumProgram;                   // a cksum that takes "-o 3"; "": the stand-in's
};

struct PackageProblem {
    std::string file;     // relative to the package (or the system file named)
    std::string problem;  // one line
};

struct PackageCheckResult {
    std::vector<PackageProblem> problems;
    // What the updater tolerates, or what cannot be known here; the package stays sound.
    std::vector<PackageProblem> warnings;
    // With a system: the error number the analysis ends with (0: admitted) and what the
    // user is told; -1 when admission could not be judged (the VERSION is unusable).
    int admission = -1;
    std::string admissionText;
    std::string usageError;  // set when the check could not run at all (bad input files)
};

[[nodiscard]] PackageCheckResult CheckPackage(const PackageCheckOptions &options);

// What a result code of the checksum verifier means, for a package author.
[[nodiscard]] std::string ChecksumCodeMeaning(int code);

}  // namespace sim
