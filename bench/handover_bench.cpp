// Runs the hand-over once on a prepared root and package, for bench/handover.sh: the whole
// stage ("stage"), or only the unpacking ("unpack", to see when the tool notices xz's end).
// Prints the start and end of the call, the moment the progress record was last written,
// and the peak memory of the tool and of its children.
//
// usage: kelo-bench-handover stage|unpack ROOT HANDOVER_DIR PACKAGE_DIR EXTRACT_SIZE_KIB
#include <sys/resource.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "internal/base/sys_paths.h"
#include "internal/base/text_copy.h"
#include "updater/handover/handover.h"
#include "updater/common/settings.h"

int main(int argc, char **argv) {
    if (argc != 6) {
        std::fprintf(stderr,
                     "usage: %s stage|unpack ROOT HANDOVER_DIR PACKAGE_DIR EXTRACT_SIZE_KIB\n",
                     argv[0]);
        return 2;
    }
    bool wholeStage = std::string(argv[1]) == "stage";
    ++argv;
    kelo::test::SetSysPathRoot(argv[1]);
    UPDT_SETTINGS &s = UPDTSettings();
    s = UPDT_SETTINGS{};
    kelo::CopyCut(s.szHandoverDir, argv[2]);
    kelo::CopyCut(s.szPackageDir, argv[3]);
    s.decompress = true;
    UPDT_PATCH_INFO patch{};
    patch.extractSize = std::strtoll(argv[4], nullptr, 10);

    auto start = std::chrono::system_clock::now();
    std::string source = std::string(argv[3]) + "/hda1.tgz";
    std::string target = std::string(argv[2]) + "/KeloUpgrade.tar";
    int rc = wholeStage ? UPDTSystemArchiveHandover(&patch)
             : updt::UnpackArchive(source.c_str(), target.c_str(), patch.extractSize) ? 0
                                                                                      : 1;
    auto end = std::chrono::system_clock::now();

    struct stat progress {};
    (void)::stat(kelo::SysPathGet(kelo::SysPath::ProgressFile), &progress);
    rusage self{}, children{};
    ::getrusage(RUSAGE_SELF, &self);
    ::getrusage(RUSAGE_CHILDREN, &children);
    auto secs = [](std::chrono::system_clock::time_point t) {
        return std::chrono::duration<double>(t.time_since_epoch()).count();
    };
    auto cpu = [](const rusage &u) {
        return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
               static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
    };
    std::printf(
        "result %d\nstart %.6f\nend %.6f\nprogress %ld.%09ld\nrss_self_kib %ld\n"
        "rss_children_kib %ld\ncpu %.3f\n",
        rc, secs(start), secs(end), static_cast<long>(progress.st_mtim.tv_sec),
        progress.st_mtim.tv_nsec, self.ru_maxrss, children.ru_maxrss, cpu(self) + cpu(children));
    return rc;
}
