// The factory partition's loader in the boot backup, and its restore by a rollback.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "internal/base/log.h"
#include "internal/base/owners.h"
#include "internal/files/durable_replace.h"
#include "internal/files/file_digest.h"
#include "kelo/boot.h"
#include "updater/boot_device/boot_patch_paths.h"
#include "updater/boot_device/factory.h"
#include "updater/common/dir_swap.h"
#include "updater/common/journal.h"

namespace {

// Where the backup keeps the factory files, flat, under the names of the table below.
constexpr const char *kFactoryInBackup = "factory";

struct FactoryFile {
    const char *onPartition;
    const char *inBackup;
};
// The order a restore puts them back in: the loader, the list that vouches for it, and
// last the version record, which decides whether the next run replaces the loader.
constexpr FactoryFile kFactoryFiles[] = {
    {"EFI/boot/KeloBootLoader.efi", "KeloBootLoader.efi"},
    {"EFI/boot/checksum.kelo", "checksum.kelo"},
    {"GRUB_VER", "GRUB_VER"},
};

[[nodiscard]] bool IsDir(const std::string &path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

[[nodiscard]] bool Exists(const std::string &path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
}

}  // namespace

namespace updt {

int BackUpFactoryLoader() {
    if (!BootBackupHeld() || !JournalHeld()) return 0;
    const std::string dir = InBackup(kFactoryInBackup);
    // The journal, not the directory's presence, says whether the copy is whole.
    if (HeldJournal().factoryCopy && IsDir(dir)) {
        KELO_ERR("keeping [%s], the old factory files backed up by a run that did not complete",
                 dir.c_str());
        return 0;
    }
    const std::string staging = InBackup(".factory.kelo-new");
    const std::string old = InBackup(".factory.kelo-old");
    for (const std::string &left : {staging, old}) {
        if (Exists(left)) RemoveCopy(left);
    }
    if (::mkdir(staging.c_str(), 0755) != 0) {
        KELO_ERR("fail to create %s.", staging.c_str());
        return -1;
    }
    for (const FactoryFile &f : kFactoryFiles) {
        const std::string from = OnPartition(f.onPartition);
        // A file the partition does not have stays out: a restore removes it.
        if (from.empty() || !Exists(from)) continue;
        const std::string to = staging + "/" + f.inBackup;
        if (int err = kelo::ReplaceFileDurably(from.c_str(), to.c_str()); err != 0) {
            KELO_ERR("fail to backup %s: %s", from.c_str(), std::strerror(err));
            RemoveCopy(staging);
            return -1;
        }
    }
    if (int err = SwapDirWhole(staging, dir, old); err != 0) {
        KELO_ERR("fail to backup %s: %s", dir.c_str(), std::strerror(err));
        RemoveCopy(staging);
        return -1;
    }
    UpgradeJournal j = HeldJournal();
    j.phase = UpgradePhase::Factory;
    j.factoryCopy = true;
    return UpdateJournal(j) == 0 ? 0 : -1;
}

int RestoreFactoryLoader() {
    const std::string dir = InBackup(kFactoryInBackup);
    if (!JournalHeld() || !HeldJournal().factoryCopy) return 0;
    if (KELOBootFactoryMount() != 0) {
        KELO_ERR("Failed to mount factory partition");
        return -1;
    }
    int result = 0;
    for (const FactoryFile &f : kFactoryFiles) {
        const std::string backup = dir + "/" + f.inBackup;
        const std::string target = OnPartition(f.onPartition);
        int err;
        struct stat st;
        if (::lstat(backup.c_str(), &st) == 0) {
            // Only a regular file of root's own is ever written to the partition, read
            // through the descriptor it was checked on.
            int raw = -1;
            err = kelo::OpenRegularFile(backup, true, &raw);
            kelo::UniqueFd copy(raw);
            if (err == 0) {
                (void)::mkdir(kelo::DirOf(target).c_str(), 0755);
                err = kelo::ReplaceFileDurably(copy.get(), target.c_str());
            }
            KELO_ERR("Copying file [%s] as [%s], result[%d]", backup.c_str(), target.c_str(), err);
        } else {
            err = kelo::RemoveFileDurably(target.c_str());
            KELO_ERR("Removing file [%s], result[%d]", target.c_str(), err);
        }
        if (err != 0) result = -1;
    }
    if (KELOBootFactoryUmount() != 0) KELO_ERR("Failed to unlock factory partition");
    return result;
}

}  // namespace updt
