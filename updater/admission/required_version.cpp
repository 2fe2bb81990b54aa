/*
 * Maps a version number to the release it must reach first; 403 gives "5.0".
 */
#include "updater/admission/version_rules.h"

namespace updt {

const char *RequiredVersion(int32_t versionNumber) {
    if (versionNumber <= 200) return "2.1";
    if (versionNumber <= 402) return "4.3";
    if (versionNumber <= 499) return "5.0";
    return "5.2-5565";
}

}  // namespace updt
