/*
 * Writes and reads the boot backup's manifest text, one line per boot file: "present size digest
 * name" or "absent - - name". Parsing accepts only names from the boot-patch table, each once. It
 * builds into a local manifest, so a rejected text leaves *out as it was.
 */
#include "updater/boot_device/backup_manifest.h"

#include <cinttypes>
#include <cstdio>
#include <sstream>

#include "updater/boot_device/boot_patch.h"

namespace updt {
namespace {

[[nodiscard]] bool IsBootName(const std::string &name) {
    for (const KELOBootPatchEntry &e : g_rgKELOBootPatch) {
        if (name == e.szBootName) return true;
    }
    return false;
}

}  // namespace

const ManifestEntry *BackupManifest::Find(const std::string &name) const {
    for (const ManifestEntry &e : entries) {
        if (e.name == name) return &e;
    }
    return nullptr;
}

std::string ManifestText(const BackupManifest &m) {
    std::string text;
    for (const ManifestEntry &e : m.entries) {
        char line[256];
        // The digest is written as 16 zero-padded lowercase hex digits, the exact form the parser
        // demands.
        if (e.present)
            std::snprintf(line, sizeof line, "present %" PRIu64 " %016" PRIx64 " %s\n", e.digest.size,
                          e.digest.digest, e.name.c_str());
        else
            std::snprintf(line, sizeof line, "absent - - %s\n", e.name.c_str());
        text += line;
    }
    return text;
}

bool ParseManifest(const std::string &text, BackupManifest *out, std::string *why) {
    BackupManifest m;
    // A text not ending in a newline was cut mid-line; an empty text parses as an empty manifest.
    if (!text.empty() && text.back() != '\n') {
        *why = "cut short";
        return false;
    }
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream fields(line);
        std::string state, size, digest, name, extra;
        // Exactly four whitespace-separated fields; any fifth one rejects the line.
        if (!(fields >> state >> size >> digest >> name) || (fields >> extra)) {
            *why = "a line that is not 'state size digest name'";
            return false;
        }
        ManifestEntry e;
        e.name = name;
        // Find over the entries parsed so far catches a name listed a second time.
        if (!IsBootName(name) || m.Find(name) != nullptr) {
            *why = "a name that is not a boot file, or one listed twice";
            return false;
        }
        // At most 19 decimal digits and exactly 16 hex digits both fit in 64 bits, so neither
        // stoull call below can throw on text that passes.
        if (state == "absent" && size == "-" && digest == "-") {
            e.present = false;
        } else if (state == "present" && !size.empty() && size.find_first_not_of("0123456789") == std::string::npos &&
                   size.size() <= 19 && digest.size() == 16 &&
                   digest.find_first_not_of("0123456789abcdef") == std::string::npos) {
            e.present = true;
            e.digest.size = std::stoull(size);
            e.digest.digest = std::stoull(digest, nullptr, 16);
        } else {
            *why = "a line whose state, size or digest is malformed";
            return false;
        }
        m.entries.push_back(e);
    }
    *out = std::move(m);
    return true;
}

}  // namespace updt
