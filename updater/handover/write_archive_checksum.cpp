// The checksum list of the hand-over: one entry line for the archive, no trailer, in the
// archive's directory, the same format the boot partition's list has, so the next boot
// stage and the tool's own verifier read it alike.
#include <sys/stat.h>

#include <string>

#include "internal/base/log.h"
#include "internal/files/durable_replace.h"
#include "kelo/checksum.h"
#include "kelo/err.h"
#include "updater/handover/handover.h"

namespace updt {

int WriteArchiveChecksum(const char *archivePath) {
    std::string path = archivePath;
    std::string dir = kelo::DirOf(path);
    std::string base = path.substr(path.rfind('/') + 1);  // npos + 1: the whole name

    bool ok = false;
    struct stat st;
    KELOChecksumEntry entry{};
    if (::lstat(archivePath, &st) != 0 || !S_ISREG(st.st_mode)) {
        KELO_ERR("%s not exists!", archivePath);
    } else if (int rc = KELOChecksumEntryMake(dir.c_str(), base.c_str(), &entry); rc != 0) {
        if (rc == ERR_SYSCALL_FAILED || rc == ERR_BUFFER_TOO_SMALL) {
            KELO_ERR("cksum popen failed!");
        } else {
            KELO_ERR("Failed to calculate checksum of %s", archivePath);
        }
    } else if (KELOChecksumListWrite(dir.c_str(), &entry, 1, 0) != 0) {
        KELO_ERR("Failed to open file %s/%s", dir.c_str(), KELO_CHECKSUM_LIST_NAME);
    } else {
        KELO_ERR("checksum of %s is written", archivePath);
        ok = true;
    }
    if (!ok) KELO_ERR("Failed to write checksum of %s under %s", archivePath, dir.c_str());
    return ok ? 0 : -1;
}

}  // namespace updt
