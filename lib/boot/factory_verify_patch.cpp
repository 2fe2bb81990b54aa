#include <string>

#include "internal/base/log.h"
#include "internal/base/no_throw.h"
#include "internal/base/sys_paths.h"
#include "internal/files/run_scratch.h"
#include "kelo/boot.h"
#include "kelo/checksum.h"

namespace {

// The lines carry the operation's own name, not this helper's.
#define FACTORY_VERIFY_LOG(fmt) \
    ::kelo::LogPrintf(LOG_ERR, "%s(%d): " fmt, "KELOFactoryVerifyPatch", __LINE__)

int VerifyPatch(int mask) {
    const char *mountPoint = kelo::ScratchPathGet(kelo::ScratchPath::BootMountPoint);
    if (mountPoint == nullptr) return -1;
    const std::string top = mountPoint;
    // The EFI loader's list first: it is what the firmware starts.
    if ((mask & 1) != 0 && KELOChecksumVerify((top + "/EFI/boot/").c_str()) != 0) {
        FACTORY_VERIFY_LOG("fail to verify checksum.");
        return -1;
    }
    if (mask >= 2 && KELOChecksumVerify(top.c_str()) != 0) {
        FACTORY_VERIFY_LOG("fail to verify checksum.");
        return -1;
    }
    return 0;
}

}  // namespace

int KELOFactoryVerifyPatch(int mask) {
    if (mask == 0) {
        KELO_LOG_OP(LOG_ERR, "invalid parameters.");
        return -1;
    }
    return KELO_NO_THROW(-1, [&] { return VerifyPatch(mask); });
}
