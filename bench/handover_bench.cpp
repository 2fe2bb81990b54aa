// Runs the hand-over stage once on a prepared root and package, for bench/handover.sh:
// prints the stage's wall time, the moment the progress record C 70 was written, and the
// peak memory of the tool and of its children.
//
// usage: kelo-bench-handover ROOT HANDOVER_DIR PACKAGE_DIR EXTRACT_SIZE_KIB
#include <sys/resource.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "internal/sys_paths.h"
#include "internal/text_copy.h"
#include "updater/handover.h"
#include "updater/settings.h"

int main(int argc, char **argv) {
    if (argc != 5) {
        std::fprintf(stderr, "usage: %s ROOT HANDOVER_DIR PACKAGE_DIR EXTRACT_SIZE_KIB\n", argv[0]);
        return 2;
    }
    kelo::test::SetSysPathRoot(argv[1]);
    UPDT_SETTINGS &s = UPDTSettings();
    s = UPDT_SETTINGS{};
    kelo::CopyCut(s.szHandoverDir, argv[2]);
    kelo::CopyCut(s.szPackageDir, argv[3]);
    s.decompress = true;
    UPDT_PATCH_INFO patch{};
    patch.extractSize = std::strtoll(argv[4], nullptr, 10);

    auto start = std::chrono::system_clock::now();
    int rc = UPDTSystemArchiveHandover(&patch);
    auto end = std::chrono::system_clock::now();

    struct stat progress {};
    (void)::stat(kelo::SysPathGet(kelo::SysPath::ProgressFile), &progress);
    rusage self{}, children{};
    ::getrusage(RUSAGE_SELF, &self);
    ::getrusage(RUSAGE_CHILDREN, &children);
    auto secs = [](std::chrono::system_clock::time_point t) {
        return std::chrono::duration<double>(t.time_since_epoch()).count();
    };
    std::printf(
        "result %d\nstart %.6f\nend %.6f\nc70 %ld.%09ld\nrss_self_kib %ld\n"
        "rss_children_kib %ld\n",
        rc, secs(start), secs(end), static_cast<long>(progress.st_mtim.tv_sec),
        progress.st_mtim.tv_nsec, self.ru_maxrss, children.ru_maxrss);
    return rc;
}
