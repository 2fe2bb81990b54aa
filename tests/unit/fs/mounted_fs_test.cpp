// File-system facts from real tmpfs mounts, made in a private mount namespace.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "kelo/fs.h"
#include "unit/isolated_child.h"
#include "unit/temp_dir.h"

namespace {

constexpr uint64_t kMiB = 1024 * 1024;

// Each call gets its own list. If allocation or enumeration fails, the result is an empty vector,
// so a failure shows up as a mismatch and not a crash.
std::vector<std::string> Enumerate(const std::string &prefix, int flags) {
    std::vector<std::string> out;
    PKLIBSZLIST list = KLIBCSzListAlloc(512);
    FS_PATH_FILTER filter{prefix.c_str(), flags};
    if (list != nullptr && KELOFSPathEnum(&filter, &list) == 0) {
        for (int i = 0; i < list->nItem; ++i) out.emplace_back(list->pszItem[i]);
    }
    KLIBCSzListFree(list);
    return out;
}

// Each item is followed by ';', so {"a","b"} becomes "a;b;" and an empty vector becomes "", which
// lets whole lists be compared as strings.
std::string Join(const std::vector<std::string> &v) {
    std::string s;
    for (const auto &x : v) s += x + ";";
    return s;
}

// The mounts are made inside the isolated child and are gone when it exits. plain is never
// mounted, so enumerating base should give only rw and ro.
TEST(MountedFs, TmpfsReadWriteAndReadOnly) {
    kelo::testing::TempDir dir;
    const std::string base = dir.path().string();
    const std::string rw = base + "/rw";
    const std::string ro = base + "/ro";
    const std::string plain = base + "/plain";
    KELO_RUN_ISOLATED([&]() -> std::string {
        kelo::testing::ChildChecks check;
        for (const auto &d : {rw, ro, plain}) ::mkdir(d.c_str(), 0755);
        if (::mount("kelo-rw", rw.c_str(), "tmpfs", 0, "size=1m") != 0 ||
            ::mount("kelo-ro", ro.c_str(), "tmpfs", MS_RDONLY, "size=2m") != 0) {
            // If tmpfs can't be mounted here, this marks the run as a skip, not a failure.
            return "SKIP:cannot mount tmpfs";
        }

        check.Eq(Join(Enumerate(base, 0)), Join({rw, ro}), "every mount");
        check.Eq(Join(Enumerate(base, FS_PATH_FILTER_RW)), Join({rw}), "read-write mounts");
        check.Eq(Join(Enumerate(base, FS_PATH_FILTER_RO)), Join({ro}), "read-only mounts");

        FS_INFO *info = nullptr;
        check.Eq(KELOFSInfoGet(rw.c_str(), &info), 1, "rw mount found");
        if (info != nullptr) {
            check.Eq(std::string(info->szPath), rw, "path");
            check.Eq(std::string(info->szDevice), std::string("kelo-rw"), "device");
            // The test expects a tmpfs mount to be reported with the FS_TYPE_EXT3 code.
            check.Eq(info->fsType, FS_TYPE_EXT3, "tmpfs code");
            check.Eq(info->state, FS_STATE_NORMAL, "rw state");
            // size=1m gives exactly 1048576 bytes, and an empty tmpfs has all of them free.
            check.Eq(info->totalBytes, kMiB, "total bytes");
            check.Eq(info->availBytes, kMiB, "available bytes of an empty tmpfs");
            check.True(info->totalInodes > 0 && info->freeInodes <= info->totalInodes, "inodes");
            KELOFSInfoFree(info);
        }
        check.Eq(KELOFSGetFSAvailSize(rw.c_str()), kMiB, "available before writing");
        std::ofstream(rw + "/blob", std::ios::binary) << std::string(256 * 1024, 'x');
        // Writing 262144 bytes should leave 1048576 - 262144 = 786432 available.
        check.Eq(KELOFSGetFSAvailSize(rw.c_str()), kMiB - 256 * 1024, "available after writing");

        check.Eq(KELOFSInfoGet(ro.c_str(), &info), 1, "ro mount found");
        if (info != nullptr) {
            check.Eq(info->state, FS_STATE_READONLY, "ro state");
            check.Eq(info->totalBytes, 2 * kMiB, "ro total bytes");
            KELOFSInfoFree(info);
        }

        // A plain directory returns 0, not -1, yet the sentinel must still be replaced by nullptr.
        info = reinterpret_cast<FS_INFO *>(0x1);
        check.Eq(KELOFSInfoGet(plain.c_str(), &info), 0, "not a mount point");
        check.True(info == nullptr, "no record for a plain directory");

        // A second mount on the same directory hides the first and counts once.
        if (::mount("kelo-over", rw.c_str(), "tmpfs", 0, "size=3m") == 0) {
            check.Eq(KELOFSInfoGet(rw.c_str(), &info), 1, "over-mounted directory counts once");
            if (info != nullptr) {
                // A second mount on the same directory must be the one reported: its device and
                // its 3 MiB size.
                check.Eq(std::string(info->szDevice), std::string("kelo-over"), "later mount wins");
                check.Eq(info->totalBytes, 3 * kMiB, "later mount's size");
                KELOFSInfoFree(info);
            }
        }

        PKLIBSZLIST list = KLIBCSzListAlloc(512);
        // ro, plain, rw: the return should be 2, with slot 1 (plain) left null and slot 2 filled.
        // Freeing all three is fine because KELOFSInfoFree accepts nullptr.
        for (const auto &p : {ro, plain, rw}) (void)KLIBCSzListPush(&list, p.c_str());
        FS_INFO **all = nullptr;
        check.Eq(FSInfoGetAll(list, &all), 2, "records filled");
        if (all != nullptr) {
            check.True(all[0] != nullptr && all[1] == nullptr && all[2] != nullptr,
                       "one slot per list position");
            for (int i = 0; i < 3; ++i) KELOFSInfoFree(all[i]);
            std::free(all);
        }
        KLIBCSzListFree(list);
        return check.Failures();
    });
}

}  // namespace
