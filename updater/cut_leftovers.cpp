/*
 * Removes leftovers of an interrupted run from the mounted boot partition. ClearStagingLeftovers
 * deletes regular files named like staged copies. ClearLostCopies deletes numbered lost+found
 * entries whose bytes equal one of the candidate files, comparing size first and then 64 KiB
 * blocks. ClearBootPartitionLeftovers takes the mount point from OnPartition and builds the
 * candidates from each table entry's backup, partition and package paths.
 */
#include "updater/cut_leftovers.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "internal/base/log.h"
#include "internal/base/owners.h"
#include "internal/files/durable_replace.h"
#include "updater/boot_patch_paths.h"

namespace updt {
namespace {

constexpr const char *kStagedSuffix = ".kelo-new";

bool EndsWith(const std::string &s, const char *suffix) {
    size_t n = std::strlen(suffix);
    return s.size() >= n && s.compare(s.size() - n, n, suffix) == 0;
}

// Regular files only, never through a link.
[[nodiscard]] kelo::UniqueFd OpenRegular(const std::string &path, struct stat *st) {
    // O_NONBLOCK keeps a FIFO from blocking the open; the S_ISREG check then refuses it.
    kelo::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd.valid() || ::fstat(fd.get(), st) != 0 || !S_ISREG(st->st_mode)) return {};
    return fd;
}

// pread at equal offsets leaves both file positions untouched; an error or differing read lengths
// count as unequal. Two 70000-byte files compare 65536 bytes, then 4464, then both read 0 and
// match.
[[nodiscard]] bool SameBytes(int a, int b) {
    std::vector<char> ba(1 << 16), bb(1 << 16);
    for (off_t at = 0;;) {
        ssize_t na = ::pread(a, ba.data(), ba.size(), at);
        ssize_t nb = ::pread(b, bb.data(), bb.size(), at);
        if (na < 0 || na != nb) return false;
        if (na == 0) return true;
        if (std::memcmp(ba.data(), bb.data(), static_cast<size_t>(na)) != 0) return false;
        at += na;
    }
}

// The first of copies holding the bytes of fd (of size size), or nullptr.
[[nodiscard]] const std::string *CopyOf(int fd, off_t size,
                                        const std::vector<std::string> &copies) {
    for (const std::string &c : copies) {
        struct stat st;
        // A candidate that cannot be opened as a regular file is skipped, and sizes are compared
        // before any byte is read.
        kelo::UniqueFd other = OpenRegular(c, &st);
        if (other.valid() && st.st_size == size && SameBytes(fd, other.get())) return &c;
    }
    return nullptr;
}

// A missing or unreadable directory gives an empty list, and the callers then remove nothing.
[[nodiscard]] std::vector<std::string> Entries(const std::string &dir) {
    std::vector<std::string> names;
    kelo::UniqueDir d(::opendir(dir.c_str()));
    if (!d) return names;
    while (struct dirent *e = ::readdir(d.get())) {
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
            names.emplace_back(e->d_name);
    }
    return names;
}

}  // namespace

void ClearStagingLeftovers(const std::string &dir) {
    for (const std::string &name : Entries(dir)) {
        // Both a leading dot and the suffix are needed, as in ".boot.kelo-new"; readdir names are
        // never empty, so name[0] exists.
        if (name[0] != '.' || !EndsWith(name, kStagedSuffix)) continue;
        const std::string path = dir + "/" + name;
        struct stat st;
        // lstat, so a link or a directory under such a name is left alone.
        if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        // A failed removal is not logged and the walk goes on.
        if (kelo::RemoveFileDurably(path.c_str()) == 0)
            KELO_ERR("removed [%s], left by an interrupted run", path.c_str());
    }
}

void ClearLostCopies(const std::string &mountPoint, const std::vector<std::string> &copies) {
    const std::string lost = mountPoint + "/lost+found";
    for (const std::string &name : Entries(lost)) {
        // The check names what it finds after its inode: "#<number>".
        if (name.size() < 2 || name[0] != '#' ||
            name.find_first_not_of("0123456789", 1) != std::string::npos)
            continue;
        const std::string path = lost + "/" + name;
        struct stat st;
        kelo::UniqueFd fd = OpenRegular(path, &st);
        // An entry with more than one link still has a name elsewhere and is kept.
        if (!fd.valid() || st.st_nlink != 1) continue;
        const std::string *copy = CopyOf(fd.get(), st.st_size, copies);
        if (copy == nullptr) continue;
        if (kelo::RemoveFileDurably(path.c_str()) == 0)
            KELO_ERR("removed [%s], a copy of [%s] left by an interrupted run", path.c_str(),
                     copy->c_str());
    }
}

void ClearBootPartitionLeftovers(const KELOBootPatchEntry *pEntries, int nEntries) {
    const std::string top = OnPartition("");
    // When OnPartition gives an empty path, nothing is cleared.
    if (top.empty()) return;
    // Drops the last character of OnPartition(""): "/mnt/boot/" would give "/mnt/boot".
    const std::string mountPoint = top.substr(0, top.size() - 1);
    ClearStagingLeftovers(mountPoint);
    std::vector<std::string> copies;
    // Three candidates for each entry; a lost+found entry equal to any of them is removed.
    for (int i = 0; i < nEntries; ++i) {
        copies.push_back(InBackup(pEntries[i].szBootName));
        copies.push_back(OnPartition(pEntries[i].szBootName));
        copies.push_back(pEntries[i].szPackageName);
    }
    ClearLostCopies(mountPoint, copies);
}

}  // namespace updt
