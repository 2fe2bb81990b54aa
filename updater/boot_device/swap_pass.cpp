/*
 * Times one swap pass on the monotonic clock, from construction to Finished, and logs both ends.
 */
#include "updater/boot_device/swap_pass.h"

#include "internal/base/log.h"

namespace updt {

SwapPass::SwapPass(const char *what) : what_(what) {
    ::clock_gettime(CLOCK_MONOTONIC, &begin_);
    KELO_ERR("%s files staged; swapping", what_);
}

void SwapPass::Finished() const {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    // A negative nanosecond part is offset by the seconds: 1.9 s to 2.1 s gives 200000.
    long long us = (now.tv_sec - begin_.tv_sec) * 1000000LL + (now.tv_nsec - begin_.tv_nsec) / 1000;
    KELO_ERR("%s files swapped (%lld us)", what_, us);
}

}  // namespace updt
