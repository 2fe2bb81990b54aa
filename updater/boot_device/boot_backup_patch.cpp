// The backup of the old boot set in "kelob@ckup": made whole beside its name and swapped
// in, with a manifest of what the partition held, and held by the run through the
// upgrade's journal; a backup an interrupted run recorded is kept while it is whole.
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "internal/base/fd_io.h"
#include "internal/base/log.h"
#include "internal/base/owners.h"
#include "internal/base/sys_paths.h"
#include "internal/files/durable_replace.h"
#include "internal/files/file_digest.h"
#include "kelo/checksum.h"
#include "updater/boot_device/backup_manifest.h"
#include "updater/boot_device/boot_patch.h"
#include "updater/boot_device/boot_patch_paths.h"
#include "updater/common/dir_swap.h"
#include "updater/common/journal.h"

namespace {

bool g_backupHeld = false;
std::string g_heldDir;

// A version record or a manifest is a few hundred bytes; anything near this is neither.
constexpr size_t kRecordLimit = 1 << 20;

// The whole content of a regular file, never read through a link or from a FIFO.
[[nodiscard]] bool ReadRegular(const std::string &path, std::string *out) {
    kelo::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st;
    return fd.valid() && ::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) &&
           kelo::ReadAll(fd.get(), out, kRecordLimit);
}

[[nodiscard]] bool Exists(const std::string &path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
}

// A directory or regular file (as asked) of root's own that nobody else may write,
// looked at without following a link. The hand-over volume is shared: what someone else
// made or can change there must never become what a rollback writes.
[[nodiscard]] bool RootsOwn(const std::string &path, bool dir) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0 && (dir ? S_ISDIR(st.st_mode) : S_ISREG(st.st_mode)) &&
           st.st_uid == ::geteuid() && (st.st_mode & 022) == 0;
}

[[nodiscard]] std::string In(const std::string &dir, const std::string &name) {
    return dir + "/" + name;
}

// Whether dir holds a whole backup of the installed system's boot set: its record, its
// manifest and every copy the manifest lists, each root's and as listed. *why says what
// is wrong otherwise.
[[nodiscard]] bool WholeBackup(const std::string &dir, const std::string &system,
                               updt::BackupManifest *manifest, std::string *why) {
    std::string recorded, text;
    if (!RootsOwn(dir, true)) {
        *why = "not a directory of root's own that only root may write";
        return false;
    }
    const std::string record = In(dir, KELO_BOOT_BACKUP_SYSTEM);
    if (!RootsOwn(record, false) || !ReadRegular(record, &recorded) || recorded != system) {
        *why = "no record of the installed system";
        return false;
    }
    const std::string list = In(dir, KELO_BOOT_BACKUP_MANIFEST);
    if (!RootsOwn(list, false) || !ReadRegular(list, &text) ||
        !updt::ParseManifest(text, manifest, why)) {
        *why = "no manifest" + (why->empty() ? std::string() : " (" + *why + ")");
        return false;
    }
    for (const updt::ManifestEntry &e : manifest->entries) {
        if (!e.present) continue;
        const std::string copy = In(dir, e.name);
        kelo::FileDigest d;
        if (!RootsOwn(copy, false) || kelo::DigestFile(copy, kelo::ReadFrom::Cache, &d) != 0 ||
            d != e.digest) {
            *why = "its copy of " + e.name + " is missing or differs from its manifest";
            return false;
        }
    }
    return true;
}

// Copies the partition's file bootName into dir and describes it in *entry; a name the
// partition does not have is described as absent. 0, or -1 (logged): any file that is
// there and cannot be copied fails the backup, since its restore would delete it.
[[nodiscard]] int BackUpEntry(const std::string &dir, const char *bootName,
                              updt::ManifestEntry *entry) {
    entry->name = bootName;
    entry->present = false;
    const std::string from = updt::OnPartition(bootName);
    struct stat st;
    if (::lstat(from.c_str(), &st) != 0) {
        if (errno == ENOENT) return 0;
        KELO_ERR("fail to backup images. %s: %s", from.c_str(), std::strerror(errno));
        return -1;
    }
    const std::string to = In(dir, bootName);
    // A copy a cut left under this name is in no manifest; if it cannot go, the
    // exclusive create below fails and so does the backup.
    (void)::unlink(to.c_str());
    if (int err = kelo::CopyFileWithDigest(from, to, &entry->digest); err != 0) {
        KELO_ERR("fail to backup images. %s: %s", from.c_str(), std::strerror(err));
        return -1;
    }
    entry->present = true;
    return 0;
}

[[nodiscard]] int WriteManifest(const std::string &dir, const updt::BackupManifest &m) {
    const std::string path = In(dir, KELO_BOOT_BACKUP_MANIFEST);
    if (int err = kelo::ReplaceFileWithText(updt::ManifestText(m), path.c_str(), 0644); err != 0) {
        KELO_ERR("fail to backup images. %s: %s", path.c_str(), std::strerror(err));
        return -1;
    }
    return 0;
}

// Copies the partition's files of the present entries, the manifest and the system
// record into a new directory, swaps it in for the backup and records it in the
// journal: 0 or -1.
[[nodiscard]] int MakeBackup(const KELOBootPatchEntry *pEntries, int nEntries,
                             const std::string &system) {
    const std::string staging = updt::BackupStagingDir();
    if (::mkdir(staging.c_str(), 0755) != 0 || ::chmod(staging.c_str(), 0755) != 0) {
        KELO_ERR("fail to create %s.", KELO_BOOT_BACKUP_DIR);
        return -1;
    }
    updt::BackupManifest manifest;
    for (int i = 0; i < nEntries; ++i) {
        if (!pEntries[i].fPresent) continue;
        updt::ManifestEntry entry;
        if (BackUpEntry(staging, pEntries[i].szBootName, &entry) != 0) return -1;
        manifest.entries.push_back(entry);
    }
    if (WriteManifest(staging, manifest) != 0) return -1;
    const std::string record = In(staging, KELO_BOOT_BACKUP_SYSTEM);
    if (int err = kelo::ReplaceFileWithText(system, record.c_str(), 0644); err != 0) {
        KELO_ERR("fail to backup images. %s: %s", record.c_str(), std::strerror(err));
        return -1;
    }
    const std::string dir = updt::HandoverBackupDir();
    if (int err = updt::SwapDirWhole(staging, dir, updt::BackupOldDir()); err != 0) {
        KELO_ERR("fail to backup images. %s: %s", dir.c_str(), std::strerror(err));
        return -1;
    }
    // Only now is the backup the old set, and the journal says so.
    updt::HoldJournal({updt::UpgradePhase::BackupMade, dir, false});
    if (updt::UpdateJournal(updt::HeldJournal()) != 0) return -1;
    return 0;
}

// A kept backup made for another package may lack a file this run's package replaces;
// no run that held the backup touched that file, so the partition still has the
// original, which goes into the backup now. 0 or -1.
[[nodiscard]] int CompleteKeptBackup(const KELOBootPatchEntry *pEntries, int nEntries,
                                     const std::string &dir, updt::BackupManifest *manifest) {
    bool added = false;
    for (int i = 0; i < nEntries; ++i) {
        const KELOBootPatchEntry &e = pEntries[i];
        if (!e.fPresent || manifest->Find(e.szBootName) != nullptr) continue;
        updt::ManifestEntry entry;
        if (BackUpEntry(dir, e.szBootName, &entry) != 0) return -1;
        KELO_ERR("added [%s] to the kept backup [%s]", e.szBootName, dir.c_str());
        manifest->entries.push_back(entry);
        added = true;
    }
    // The manifest's rename flushes the directory, the new copies' names with it.
    return added ? WriteManifest(dir, *manifest) : 0;
}

}  // namespace

namespace updt {

bool BootBackupHeld() {
    return g_backupHeld;
}

const std::string &HeldBackupDir() {
    return g_heldDir;
}

bool LoadHeldManifest(BackupManifest *out) {
    std::string text, why;
    const std::string path = In(g_heldDir, KELO_BOOT_BACKUP_MANIFEST);
    if (!g_backupHeld || !ReadRegular(path, &text) || !ParseManifest(text, out, &why)) {
        KELO_ERR("cannot read the manifest of the backup [%s] %s", path.c_str(), why.c_str());
        return false;
    }
    return true;
}

void DropBootBackup() {
    // A run that neither made nor kept the backup has no say over it.
    if (!g_backupHeld) return;
    g_backupHeld = false;
    // The journal goes first: without it the backup is no one's and the next run makes its
    // own, whatever is left of this one.
    if (ReleaseJournal() != 0) return;
    const std::string aside = kelo::DirOf(g_heldDir) + "/." KELO_BOOT_BACKUP_DIR ".kelo-old";
    if (::rename(g_heldDir.c_str(), aside.c_str()) != 0) {
        KELO_ERR("fail to remove %s [%m]", g_heldDir.c_str());
        return;
    }
    (void)kelo::SyncDir(aside);
    RemoveCopy(aside);
}

}  // namespace updt

int KELOBootBackupPatch(KELOBootPatchEntry *pEntries, int nEntries) {
    if (pEntries == nullptr || nEntries < 0) return -1;
    g_backupHeld = false;
    g_heldDir.clear();
    const char *versionPath = kelo::SysPathGet(kelo::SysPath::DefaultsVersion);
    std::string system;
    if (!ReadRegular(versionPath, &system)) {
        KELO_ERR("fail to backup images. cannot read %s", versionPath);
        return -1;
    }
    // What a backup cut short left beside the backup is of no use: the partition had
    // not changed yet when it was made.
    for (const std::string &left : {updt::BackupStagingDir(), updt::BackupOldDir()}) {
        if (Exists(left)) updt::RemoveCopy(left);
    }

    // A hand-over directory anyone may write and that is not sticky lets anyone rename
    // what is in it: the backup is checked before it is kept, but say so.
    struct stat hd;
    const char *handover = UPDTSettings().szHandoverDir;
    if (::stat(handover, &hd) == 0 && (hd.st_mode & S_IWOTH) != 0 && (hd.st_mode & S_ISVTX) == 0)
        KELO_ERR("warning: %s may be written by anyone and is not sticky; the boot backup in it "
                 "can be renamed by other users",
                 handover);
    updt::UpgradeJournal journal;
    std::string why;
    const bool recorded = updt::ReadJournal(&journal, &why);
    if (!recorded && !why.empty())
        KELO_ERR("ignoring the upgrade journal %s: %s",
                 kelo::SysPathGet(kelo::SysPath::UpgradeJournal), why.c_str());
    updt::BackupManifest manifest;
    if (recorded && WholeBackup(journal.backupDir, system, &manifest, &why)) {
        // An upgrade that did not complete recorded this backup: it is the old boot set,
        // whatever the partition holds by now (some or all of the new files).
        const std::string &dir = journal.backupDir;
        bool verifies = KELOChecksumVerify(dir.c_str()) == 0;
        KELO_ERR("keeping [%s], the old boot files backed up by a run that did not complete%s",
                 dir.c_str(), verifies ? "" : " (its list does not verify)");
        g_heldDir = dir;
        updt::HoldJournal(journal);
        if (CompleteKeptBackup(pEntries, nEntries, dir, &manifest) != 0) return -1;
    } else {
        const std::string dir = updt::HandoverBackupDir();
        if (recorded)
            KELO_ERR("replacing [%s]: not a whole backup of the installed system's boot files (%s)",
                     journal.backupDir.c_str(), why.c_str());
        else if (Exists(dir))
            KELO_ERR("replacing [%s]: not a backup of the installed system's boot files",
                     dir.c_str());
        if (MakeBackup(pEntries, nEntries, system) != 0) {
            updt::RemoveCopy(updt::BackupStagingDir());
            return -1;
        }
        g_heldDir = dir;
    }
    g_backupHeld = true;
    return 0;
}
