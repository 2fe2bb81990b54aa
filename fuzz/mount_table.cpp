// The mount table as the volume enumeration and the file-system query read it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "fuzz_root.h"
#include "kelo/fs.h"
#include "kelo/list.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static kelo::fuzz::FuzzRoot root;
    root.Put("/proc/mounts", data, size);

    for (const FS_PATH_FILTER &filter :
         {FS_PATH_FILTER{nullptr, 0}, FS_PATH_FILTER{"/volume", FS_PATH_FILTER_RW},
          FS_PATH_FILTER{"/volume", FS_PATH_FILTER_RO}}) {
        PKLIBSZLIST list = KLIBCSzListAlloc(512);
        if (list == nullptr) return 0;
        (void)KELOFSPathEnum(&filter, &list);
        KLIBCSzListFree(list);
    }

    // Paths that exist here, so that a matching line reaches statfs and the type table.
    PKLIBSZLIST paths = KLIBCSzListAlloc(1024);
    if (paths == nullptr) return 0;
    for (const char *p : {"/", "/tmp", "/proc", "/volume1", "/dev"}) {
        if (KLIBCSzListPush(&paths, p) < 0) break;
    }
    FS_INFO **infos = nullptr;
    int filled = FSInfoGetAll(paths, &infos);
    if (filled >= 0) {
        int seen = 0;
        for (int i = 0; i < paths->nItem; ++i) {
            if (infos[i] != nullptr) ++seen;
            KELOFSInfoFree(infos[i]);
        }
        std::free(infos);
        if (seen > filled) __builtin_trap();
    } else if (infos != nullptr) {
        __builtin_trap();
    }
    KLIBCSzListFree(paths);
    return 0;
}
