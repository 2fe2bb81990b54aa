/*
 * Runs sfdisk -l -uS -N<partNo> /dev/<disk> and hands the first output line to
 * kelo::ParsePartitionLine, which supplies the result and fills *pStart and *pId. The pipe is
 * closed through KLIBCPclose on every return.
 */
#include <cstdio>
#include <cstring>
#include <memory>

#include "internal/base/log.h"
#include "internal/base/sys_paths.h"
#include "internal/text/partition_line.h"
#include "kelo/err.h"
#include "kelo/fs.h"
#include "kelo/proc.h"

namespace {

struct PcloseCloser {
    void operator()(FILE *f) const { (void)KLIBCPclose(f); }
};

}  // namespace

int64_t RCPartitionConfigs(int partNo, const char *disk, int64_t *pStart, int *pId) {
    if (partNo < 1 || disk == nullptr) {
        KLIBC_ERR_SET(ERR_BAD_PARAMETERS);
        return -1;
    }
    // "sda" and "/dev/sda" are both accepted; the prefix is stripped here and added back in
    // diskArg.
    if (std::strncmp(disk, "/dev/", 5) == 0) disk += 5;
    char partArg[64];
    char diskArg[64];
    // This cannot be cut off, since "-N" and any int fit in 64 bytes.
    std::snprintf(partArg, sizeof partArg, "-N%d", partNo);
    // A cut name would ask about another disk.
    if (std::snprintf(diskArg, sizeof diskArg, "/dev/%s", disk) >=
        static_cast<int>(sizeof diskArg)) {
        KELO_ERR("disk name too long: %s", disk);
        KLIBC_ERR_SET(ERR_BAD_PARAMETERS);
        return -1;
    }

    std::unique_ptr<FILE, PcloseCloser> pipe(KLIBCPopen(kelo::SysPathGet(kelo::SysPath::SbinSfdisk),
                                                        "r", "-l", "-uS", partArg, diskArg,
                                                        static_cast<char *>(nullptr)));
    if (!pipe) return -1;
    char line[256];
    // A command that prints nothing yields -1.
    if (KLIBCProcFgets(line, sizeof line, pipe.get()) == nullptr) return -1;

    return kelo::ParsePartitionLine(line, pStart, pId);
}
