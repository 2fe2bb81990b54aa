/*
 * Reports 1 for the three names of partitions treated as fixed, and 0 for any other name or for
 * null.
 */
#include <cstring>
#include <initializer_list>

#include "updater/flash/flash.h"

int UPDTIsFixedPartition(const char *name) {
    if (name == nullptr) return 0;
    for (const char *fixed : {"vendor", "RedBoot Config", "FIS Directory"}) {
        if (std::strcmp(name, fixed) == 0) return 1;
    }
    return 0;
}
