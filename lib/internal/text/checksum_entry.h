// The entry maker with the cksum program named by the caller. The tool itself always
// uses the appliance's /usr/bin/cksum; the package builder runs on workstations whose
// own cksum has no "-o" option and names a compatible one. And the verifier of one
// line, with the sums it compares taken from the caller: the package checker judges
// every line that names a file against one sum of it.
#pragma once

#include <sys/stat.h>

#include <functional>
#include <string>
#include <string_view>

#include "kelo/checksum.h"

namespace kelo {

[[nodiscard]] int ChecksumEntryMakeWith(const char *szCksum, const char *szDir, const char *szName,
                                        KELOChecksumEntry *pEntry);

// What the verifier compares an entry's CRC and SIZE with, for the file at path (st: its
// lstat): into *out, what cksum prints for it (a fixed text for a file without content
// to sum). 0, or the verifier's result code for a cksum that cannot run or fails (*out
// then holds what it printed, if anything).
using CksumOutput =
    std::function<int(const std::string &path, const struct stat &st, std::string *out)>;

// The verifier's own: runs /usr/bin/cksum "-o" "3" on the file.
[[nodiscard]] int CksumOutputOf(const std::string &path, const struct stat &st, std::string *out);

// What KELOChecksumVerify returns for dir when its list holds this one line (a line feed
// added), with the sums taken from cksum instead of a run of /usr/bin/cksum.
[[nodiscard]] int ChecksumVerifyLine(const char *dir, std::string_view line,
                                     const CksumOutput &cksum);

}  // namespace kelo
