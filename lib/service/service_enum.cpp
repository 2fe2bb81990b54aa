/*
 * Lists service names from the valid base config paths that KELOServiceCfgEnum gives. Each name
 * loses its directory and its .cfg suffix before it goes onto the caller's list.
 */
#include <cstring>
#include <string>

#include "internal/text/sz_list_owner.h"
#include "kelo/err.h"
#include "kelo/service.h"

int KELOServiceEnum(PKLIBSZLIST *ppList) {
    if (ppList == nullptr || *ppList == nullptr) {
        KLIBC_ERR_SET(ERR_BAD_PARAMETERS);
        return -1;
    }
    kelo::SzListOwner paths(512);
    if (!paths || KELOServiceCfgEnum(paths.address()) < 0) return -1;
    for (int i = 0; i < paths.size(); ++i) {
        const char *path = KLIBCSzListGet(paths.get(), i);
        if (path == nullptr) continue;
        const char *slash = std::strrchr(path, '/');
        // For example, "/dir/net.cfg" gives "net.cfg" here and "net" after the resize below.
        std::string name(slash != nullptr ? slash + 1 : path);
        name.resize(name.size() - 4);  // ".cfg": the enumeration lists no other names
        if (KLIBCSzListPush(ppList, name.c_str()) < 0) return -1;
    }
    return 0;
}
