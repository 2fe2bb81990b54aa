// Stages that are not part of this build yet say so plainly and fail; none of them may
// look like a success to the upgrade framework.
#include <cstdio>

#include "internal/log.h"
#include "updater/modes.h"

int UPDTNotInThisBuild(const char *what) {
    KELO_ERR("%s is not available in this build", what);
    std::fprintf(stderr, "updater: %s is not available in this build\n", what);
    return -1;
}

