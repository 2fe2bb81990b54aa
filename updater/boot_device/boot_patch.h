// Putting the package's boot files on the mounted boot partition, with a backup of the
// old ones in the hand-over directory and a restore from it, and the chores of the
// hand-over directory around an upgrade.
#pragma once

#include <cstdint>

// One boot file.
struct KELOBootPatchEntry {
    const char *szBootName;  // name on the partition and in the backup; selects its checksum lines
    const char *szPackageName;  // name in the package directory; the installed copy keeps it
    int64_t cbSize;             // allocated size of the file the partition will hold
    int fPresent;               // the package holds the file (set by KELOBootInitPatch)
    int fRequired;              // the package must hold the file
};

#define KELO_BOOT_PATCH_COUNT 8

// The backup of the boot files, a directory in the hand-over directory.
#define KELO_BOOT_BACKUP_DIR "kelob@ckup"
// In the backup, beside the boot files: the installed system's version record when the
// backup was made, written last. A backup without it, or with another system's, is stale.
#define KELO_BOOT_BACKUP_SYSTEM "installed.VERSION"

// The boot files in the order they are handled. Callers copy it into a working array.
extern const KELOBootPatchEntry g_rgKELOBootPatch[KELO_BOOT_PATCH_COUNT];

// Fills presence and size of every entry from the package directory (the current
// directory) and the partition: 0, or -1 when a required file is missing.
int KELOBootInitPatch(KELOBootPatchEntry *pEntries, int nEntries);

// Makes "kelob@ckup" in the hand-over directory the old boot set: a backup an earlier run
// of the installed system left is kept as it is (the partition may already hold new
// files); otherwise the partition's files of the present entries are copied to a new
// directory beside it, flushed and swapped in whole. 0, or -1 (also when a required file
// could not be copied or any copy could not be flushed).
int KELOBootBackupPatch(KELOBootPatchEntry *pEntries, int nEntries);

// Installs the present entries on the partition and, unless fNoChecksum, replaces the
// partition's checksum list with their lines of the package's list: 0, -1, or the
// error number of the version readers.
int KELOBootInstallPatch(KELOBootPatchEntry *pEntries, int nEntries, int fNoChecksum);

// Puts the old boot set back from the held backup, as its manifest lists it: a file the
// partition had is copied back, one it did not have is removed, a name the manifest
// does not list is left alone. Every file is then read back from the device and
// compared with the manifest; a file that reads back wrong is restored once more.
// 0, or -1 when any file could not be restored or read back (RestoreReadBackFailed).
int KELOBootRestorePatch(KELOBootPatchEntry *pEntries, int nEntries);

// Removes what an earlier hand-over left in the hand-over directory.
void UPDTCleanUpgradeFiles();

namespace updt {
// Ends this run's hold of the backup once it is no longer needed (the upgrade completed,
// or a rollback put every file back): the journal is removed first, then the backup.
// A run that neither made nor kept the backup leaves it alone.
void DropBootBackup();

// True once a restore of this run wrote the old set and the partition did not read it
// back (the backup and the journal are kept).
[[nodiscard]] bool RestoreReadBackFailed();
}  // namespace updt
