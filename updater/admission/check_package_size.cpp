/*
 * Checks that an internal data volume has room for a package's data, using DataVolumeNeed for the
 * KiB needed. Both entry points walk the volumes the same way and return 0 or -1 after logging.
 * CheckPackageSize also writes the shortage text for the user; the full-volume check does not. A
 * volume list that cannot be built or enumerated fails both checks without that text.
 */
#include <cstdint>

#include "internal/base/log.h"
#include "internal/base/sys_paths.h"
#include "kelo/err.h"
#include "kelo/fs.h"
#include "kelo/report.h"
#include "updater/admission/space_rules.h"
#include "updater/admission/sz_list_owner.h"

namespace {

// Unknown is kept apart from NotEnough so that a listing failure writes no shortage text.
enum class VolumeSpace { Enough, NotEnough, Unknown };

// Walks the read-write data volumes in mount order. The first internal volume with
// more than needed KiB free passes; external volumes never count, and a system with
// none but external volumes passes too.
[[nodiscard]] VolumeSpace WalkDataVolumes(const char *checkName, int64_t needed) {
    updt::SzListOwner paths(1024);
    if (!paths) {
        KELO_ERR("Failed to alloc list " KLIBC_ERR_FMT, KLIBC_ERR_ARGS);
        return VolumeSpace::Unknown;
    }
    const FS_PATH_FILTER filter = {kelo::kVolumeMountPrefix, FS_PATH_FILTER_RW};
    if (KELOFSPathEnum(&filter, paths.address()) < 0) {
        KELO_ERR("Failed to enumerate file system path, errno=%d \n", KLIBCErrGet());
        return VolumeSpace::Unknown;
    }
    const int count = paths.size();
    int external = 0;
    bool sawInternal = false;
    bool enough = false;
    for (int i = 0; i < count && !enough; ++i) {
        const char *path = KLIBCSzListGet(paths.get(), i);
        VOLUME_PATH_INFO info = {};
        // A path that does not parse counts as external, like a real external volume.
        if (KELOVolumePathParse(path, &info) != 1 || info.kind != VOLUME_KIND_INTERNAL) {
            ++external;
            continue;
        }
        sawInternal = true;
        auto freeKiB = static_cast<int64_t>(KELOFSGetFSAvailSize(path) >> 10);
        // Free space must exceed the need: equal is not enough. The loop stops at the first
        // internal volume that passes.
        enough = freeKiB > needed;
    }
    // When every path was external this passes. With no read-write volumes at all, count and
    // external are both 0, so it passes too.
    if (!enough && external == count) enough = true;
    if (sawInternal) {
        KELO_ERR("[%s] Find [%d] internal volume, external volume count= [%d]", checkName, count,
                 external);
    }
    return enough ? VolumeSpace::Enough : VolumeSpace::NotEnough;
}

// Logs the check's name with its result and returns the result unchanged.
int Finish(const char *checkName, int err) {
    KELO_ERR("%s, err=%d", checkName, err);
    return err;
}

}  // namespace

int CheckPackageSize(int64_t packageExtractSize) {
    const char *name = "CheckPackageSize";
    int64_t needed = updt::DataVolumeNeed(packageExtractSize);
    VolumeSpace space = WalkDataVolumes(name, needed);
    // Only a measured shortage writes the text naming the KiB needed; Unknown still returns -1.
    if (space == VolumeSpace::NotEnough) UPDTWriteExtraMsg(updt::DataVolumeShortText(needed).c_str());
    return Finish(name, space == VolumeSpace::Enough ? 0 : -1);
}

int CheckPackageSizeFullVolume(int64_t packageExtractSize) {
    const char *name = "CheckPackageSizeFullVolume";
    int64_t needed = updt::DataVolumeNeed(packageExtractSize);
    return Finish(name, WalkDataVolumes(name, needed) == VolumeSpace::Enough ? 0 : -1);
}
