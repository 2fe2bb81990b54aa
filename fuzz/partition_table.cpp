// The partition tool's line for one partition, as long as the reader takes it.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "internal/text/partition_line.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    char line[256];
    size_t n = size < sizeof line - 1 ? size : sizeof line - 1;
    std::memcpy(line, data, n);
    line[n] = '\0';
    int64_t start = -1;
    int id = -1;
    int64_t sectors = kelo::ParsePartitionLine(line, &start, &id);
    if (sectors < -1 || (sectors >= 0 && (start < 0 || id < 0))) __builtin_trap();
    return 0;
}
