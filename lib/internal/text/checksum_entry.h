// The entry maker with the cksum program named by the caller. The tool itself always
// uses the appliance's /usr/bin/cksum; the package builder runs on workstations whose
// own cksum has no "-o" option and names a compatible one.
#pragma once

#include "kelo/checksum.h"

namespace kelo {

[[nodiscard]] int ChecksumEntryMakeWith(const char *szCksum, const char *szDir, const char *szName,
                                        KELOChecksumEntry *pEntry);

}  // namespace kelo
