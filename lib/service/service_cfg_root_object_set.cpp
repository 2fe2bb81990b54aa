/*
 * Saves pObject as the service's config file for layer kind. It builds the path and creates the
 * file's directory. It then replaces the file through AtomicRewrite with the object's
 * pretty-printed JSON.
 */
#include <string>

#include "internal/base/log.h"
#include "internal/text/atomic_rewrite.h"
#include "kelo/err.h"
#include "kelo/fs.h"
#include "kelo/service.h"

int KELOServiceCfgRootObjectSet(const char *szService, json_object *pObject, int kind) {
    if (szService == nullptr || pObject == nullptr) {
        KLIBC_ERR_SET(ERR_BAD_PARAMETERS);
        return -1;
    }
    char path[4096];
    if (KELOServiceCfgConfigPathGet(kind, szService, path, sizeof path) != 0) return -1;

    std::string dir(path);
    size_t slash = dir.rfind('/');
    // No slash, or only a leading one, leaves no directory to create: "/x.cfg" gives slash 0.
    if (slash == std::string::npos || slash == 0) {
        KELO_ERR("faild to get dir path [%s]", path);
        KLIBC_ERR_SET(ERR_BAD_PARAMETERS);
        return -1;
    }
    dir.resize(slash);
    if (KELOFSMkdirP(dir.c_str(), nullptr, 1, 0, 0, 0755) != 0) {
        KELO_ERR("KELOFSMkdirP(%s) failed. " KLIBC_ERR_FMT " (%m)", dir.c_str(), KLIBC_ERR_ARGS);
        return -1;
    }

    // A reader sees the old file or the whole new one, never a half-written one; a
    // failed write leaves the old file as it was.
    kelo::AtomicRewrite rewrite;
    if (int err = rewrite.BeginReplace(path, 0644); err != 0) {
        KLIBC_ERR_SET(err);
        return -1;
    }
    // The text is held by pObject and stays valid while pObject is unchanged.
    const char *text = json_object_to_json_string_ext(pObject, JSON_C_TO_STRING_PRETTY);
    if (text == nullptr) {
        KLIBC_ERR_SET(ERR_WRITE_FAILED);
        return -1;
    }
    if (int err = rewrite.Commit(text); err != 0) {
        KLIBC_ERR_SET(err);
        return -1;
    }
    return 0;
}
