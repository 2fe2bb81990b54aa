// Putting the old boot set back from the held backup, and reading back what was put.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "internal/base/log.h"
#include "internal/base/owners.h"
#include "internal/files/durable_replace.h"
#include "internal/files/file_digest.h"
#include "updater/boot_device/backup_manifest.h"
#include "updater/boot_device/boot_patch.h"
#include "updater/boot_device/boot_patch_paths.h"

namespace {

bool g_readBackFailed = false;

// Puts one file of the manifest back: 0, or -1 (logged).
[[nodiscard]] int RestoreOne(const updt::ManifestEntry &e) {
    KELO_ERR("Restoring [%s]", e.name.c_str());
    const std::string backup = updt::InBackup(e.name.c_str());
    const std::string target = updt::OnPartition(e.name);
    int rc;
    if (e.present) {
        // Never write a copy that is not the one the manifest describes, nor anything but
        // a file of root's own: the copy is opened once, checked and written from that
        // descriptor, so nothing swapped in meanwhile is read.
        int raw = -1;
        rc = kelo::OpenRegularFile(backup, true, &raw);
        kelo::UniqueFd copy(raw);
        kelo::FileDigest d;
        if (rc == 0) rc = kelo::DigestFd(copy.get(), &d);
        if (rc == 0 && d != e.digest) rc = EIO;
        // Each file comes back whole or not at all, as when it was installed.
        if (rc == 0) rc = kelo::ReplaceFileDurably(copy.get(), target.c_str());
        KELO_ERR("Copying file [%s] as [%s], result[%d]", backup.c_str(), target.c_str(), rc);
    } else {
        rc = kelo::RemoveFileDurably(target.c_str());
        KELO_ERR("Removing file [%s], result[%d]", target.c_str(), rc);
    }
    if (rc != 0) {
        KELO_ERR("Restore [%s] fail, remove it from keloboot", e.name.c_str());
        return -1;
    }
    return 0;
}

// Whether the device holds what the manifest says, read past the page cache.
[[nodiscard]] bool ReadsBack(const updt::ManifestEntry &e) {
    const std::string target = updt::OnPartition(e.name);
    if (!e.present) {
        struct stat st;
        return ::lstat(target.c_str(), &st) != 0 && errno == ENOENT;
    }
    kelo::FileDigest d;
    return kelo::DigestFile(target, kelo::ReadFrom::Device, &d) == 0 && d == e.digest;
}

void FlushPartition() {
    kelo::UniqueFd top(::open(updt::BootMountPoint(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!top.valid() || ::syncfs(top.get()) != 0)
        KELO_ERR("failed to flush %s [%m]", updt::BootMountPoint());
}

// The entries of the manifest whose file does not read back.
std::vector<const updt::ManifestEntry *> NotReadBack(
    const std::vector<const updt::ManifestEntry *> &restored) {
    FlushPartition();
    std::vector<const updt::ManifestEntry *> wrong;
    for (const updt::ManifestEntry *e : restored) {
        if (!ReadsBack(*e)) wrong.push_back(e);
    }
    return wrong;
}

}  // namespace

bool updt::RestoreReadBackFailed() {
    return g_readBackFailed;
}

int KELOBootRestorePatch(KELOBootPatchEntry *pEntries, int nEntries) {
    if (pEntries == nullptr || nEntries < 0) return -1;
    g_readBackFailed = false;
    updt::BackupManifest manifest;
    if (!updt::BootBackupHeld()) {
        KELO_ERR("no backup of the old boot files is held by this run: nothing restored");
        return -1;
    }
    if (!updt::LoadHeldManifest(&manifest)) return -1;
    std::vector<const updt::ManifestEntry *> restored, failed;
    for (int i = 0; i < nEntries; ++i) {
        const char *name = pEntries[i].szBootName;
        const updt::ManifestEntry *e = manifest.Find(name);
        if (e == nullptr) {
            KELO_ERR("Skip restoring [%s]", name);
            continue;
        }
        (RestoreOne(*e) == 0 ? restored : failed).push_back(e);
    }
    // What was restored is vouched for only once the device gives it back.
    std::vector<const updt::ManifestEntry *> wrong = NotReadBack(restored);
    wrong.insert(wrong.end(), failed.begin(), failed.end());
    if (!wrong.empty()) {
        for (const updt::ManifestEntry *e : wrong) {
            KELO_ERR("[%s] is not as it was before the upgrade; restoring it again", e->name.c_str());
            (void)RestoreOne(*e);
        }
        wrong = NotReadBack(wrong);
    }
    int result = 0;
    for (const updt::ManifestEntry *e : wrong) {
        KELO_ERR(
            "the boot partition does not hold the old boot files: [%s] does not read back as "
            "restored; they are kept in %s",
            e->name.c_str(), updt::BackupDir().c_str());
        g_readBackFailed = true;
        result = -1;
    }
    return result;
}
