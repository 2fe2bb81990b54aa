// The manifest of the boot backup: for every boot file a run looked at, whether the
// partition had it and, if so, its length and digest. Written into the backup before
// the system record, so a backup with a record has its manifest. A restore walks the
// manifest, not the run's table: a name the manifest lists as absent is removed, one it
// does not list was touched by no run that held this backup and is left alone.
#pragma once

#include <string>
#include <vector>

#include "internal/files/file_digest.h"

namespace updt {

#define KELO_BOOT_BACKUP_MANIFEST "backup.manifest"

struct ManifestEntry {
    std::string name;  // a boot name of the table
    bool present = false;
    kelo::FileDigest digest;
};

struct BackupManifest {
    std::vector<ManifestEntry> entries;
    [[nodiscard]] const ManifestEntry *Find(const std::string &name) const;
};

[[nodiscard]] std::string ManifestText(const BackupManifest &m);
// False (with *why) for anything but a manifest this tool wrote: only names of the boot
// table, each once.
[[nodiscard]] bool ParseManifest(const std::string &text, BackupManifest *out, std::string *why);

}  // namespace updt
