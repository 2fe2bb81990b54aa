#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstring>

#include "internal/base/log.h"
#include "kelo/err.h"
#include "kelo/fs.h"

namespace {

struct VolumePrefix {
    const char *prefix;
    int kind;
    bool digitsOnly;  // the rest must be digits up to the end or a "/"
};

// Longer prefixes first: "/volume" alone would swallow every other kind.
constexpr VolumePrefix kPrefixes[] = {
    {"/volumeX", VOLUME_KIND_X, true},        {"/volumeUSB", VOLUME_KIND_USB, false},
    {"/volumeSATA", VOLUME_KIND_SATA, false}, {"/volumeGluster", VOLUME_KIND_GLUSTER, false},
    {"/volume", VOLUME_KIND_INTERNAL, true},
};

}  // namespace

int KELOVolumePathParse(const char *path, VOLUME_PATH_INFO *info) {
    if (path == nullptr || info == nullptr) {
        KLIBC_ERR_SET(ERR_BAD_PARAMETERS);
        return -1;
    }
    for (const VolumePrefix &p : kPrefixes) {
        size_t len = std::strlen(p.prefix);
        if (std::strncmp(path, p.prefix, len) != 0) continue;
        const char *rest = path + len;
        const char *end = rest;
        int64_t number = 0;
        while (std::isdigit(static_cast<unsigned char>(*end))) {
            // Absurdly long numbers stick at the largest value instead of overflowing.
            number = std::min<int64_t>(number * 10 + (*end - '0'), INT32_MAX);
            ++end;
        }
        if (p.digitsOnly && *end != '\0' && *end != '/') break;
        info->number = static_cast<int32_t>(number);
        info->kind = p.kind;
        return 1;
    }
    KELO_DEBUG("NOT supported volume path: %s", path);
    return 0;
}
