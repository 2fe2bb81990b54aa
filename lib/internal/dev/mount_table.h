// Reading the mount table, for the file-system queries.
#pragma once

#include <mntent.h>

#include <cstdio>
#include <cstring>
#include <memory>

namespace kelo {

struct MountTableCloser {
    void operator()(FILE *f) const {
        if (f != nullptr) ::endmntent(f);
    }
};
using UniqueMountTable = std::unique_ptr<FILE, MountTableCloser>;

// The mount table at its fixed path; empty (errno set) when it cannot be opened.
[[nodiscard]] UniqueMountTable OpenMountTable();

// Union mounts repeat the file systems below them; every query leaves them out.
[[nodiscard]] inline bool IsUnionMount(const mntent &entry) {
    return std::strcmp(entry.mnt_type, "aufs") == 0;
}

[[nodiscard]] inline bool StartsWith(const char *text, const char *prefix) {
    return std::strncmp(text, prefix, std::strlen(prefix)) == 0;
}

}  // namespace kelo
