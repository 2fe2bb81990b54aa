// The first line the partition tool prints for one partition.
#pragma once

#include <cstdint>

namespace kelo {

// "<device> <start> <end> <sectors> <id> <type text...>", fields split at blanks and
// tabs: the sector count, with the start sector and the hexadecimal id through the
// out-parameters (either may be null); -1 when a field is missing or not a number, or
// the id ends the line.
[[nodiscard]] int64_t ParsePartitionLine(char *line, int64_t *pStart, int *pId);

}  // namespace kelo
