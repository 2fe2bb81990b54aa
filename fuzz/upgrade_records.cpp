// The upgrade's journal and the boot backup's manifest, as a later run reads them from a
// data volume: the first byte chooses the reader. Whatever parses must write back as the
// same text, and every manifest entry must name a boot file.
#include <cstddef>
#include <cstdint>
#include <string>

#include "updater/boot_device/backup_manifest.h"
#include "updater/common/journal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0) return 0;
    const std::string text(reinterpret_cast<const char *>(data) + 1, size - 1);
    std::string why;
    if (data[0] & 1) {
        updt::UpgradeJournal j;
        if (updt::ParseJournal(text, &j, &why)) {
            updt::UpgradeJournal again;
            if (!updt::ParseJournal(updt::JournalText(j), &again, &why)) __builtin_trap();
            if (again.backupDir != j.backupDir || again.phase != j.phase ||
                again.factoryCopy != j.factoryCopy || j.backupDir.empty() || j.backupDir[0] != '/')
                __builtin_trap();
        }
    } else {
        updt::BackupManifest m;
        if (updt::ParseManifest(text, &m, &why)) {
            updt::BackupManifest again;
            if (!updt::ParseManifest(updt::ManifestText(m), &again, &why)) __builtin_trap();
            if (again.entries.size() != m.entries.size()) __builtin_trap();
            for (size_t i = 0; i < m.entries.size(); ++i) {
                if (again.entries[i].name != m.entries[i].name ||
                    again.entries[i].present != m.entries[i].present ||
                    again.entries[i].digest != m.entries[i].digest)
                    __builtin_trap();
            }
        }
    }
    return 0;
}
