/*
 * Removes what an interrupted run can leave on a mounted partition: hidden staging files ending in
 * ".kelo-new", and lost+found entries named "#<digits>" that hold exactly the bytes of a listed
 * file. Directories are reached by descriptor, each component below the mount point opened without
 * following links, and each entry must be a regular file before it is unlinked. Every removal is
 * followed by an fsync of its directory. ClearBootPartitionLeftovers builds the list of matching
 * files from the patch table and runs both clean-ups on the boot partition.
 */
#include "updater/boot_device/cut_leftovers.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "internal/base/log.h"
#include "internal/base/owners.h"
#include "updater/boot_device/boot_patch_paths.h"

namespace updt {
namespace {

constexpr const char *kStagedSuffix = ".kelo-new";

bool EndsWith(const std::string &s, const char *suffix) {
    // The size check comes first so that s.size() - n cannot wrap when the suffix is longer than
    // s.
    size_t n = std::strlen(suffix);
    return s.size() >= n && s.compare(s.size() - n, n, suffix) == 0;
}

// Regular files only, never through a link.
[[nodiscard]] kelo::UniqueFd OpenRegularAt(int dirFd, const char *name, struct stat *st) {
    // O_NONBLOCK keeps the open of a FIFO from blocking before fstat rejects it; O_NOFOLLOW makes
    // a link fail instead of opening its target.
    kelo::UniqueFd fd(::openat(dirFd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd.valid() || ::fstat(fd.get(), st) != 0 || !S_ISREG(st->st_mode)) return {};
    return fd;
}

// The directory rel under top, each name on the way opened without following a link:
// a link planted on the partition must not lead the clean-up elsewhere.
[[nodiscard]] kelo::UniqueFd OpenDirBeneath(const std::string &top, const std::string &rel) {
    // Only the components of rel are opened with O_NOFOLLOW, not top itself. Empty and "." parts
    // are skipped, so "EFI/boot/" opens EFI, then boot. A failed open leaves fd invalid, which
    // ends the loop.
    kelo::UniqueFd fd(::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    std::istringstream parts(rel);
    for (std::string part; fd.valid() && std::getline(parts, part, '/');) {
        if (part.empty() || part == ".") continue;
        fd.reset(::openat(fd.get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    }
    return fd;
}

[[nodiscard]] std::vector<std::string> Entries(int dirFd) {
    std::vector<std::string> names;
    // fdopendir takes over the descriptor it is given, and closedir closes it, so a duplicate
    // keeps dirFd open for the caller.
    kelo::UniqueDir d(::fdopendir(::dup(dirFd)));
    if (!d) return names;
    while (struct dirent *e = ::readdir(d.get())) {
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
            names.emplace_back(e->d_name);
    }
    return names;
}

// Removes one name from the directory and flushes the directory: true when it is gone.
[[nodiscard]] bool RemoveAt(int dirFd, const std::string &name) {
    // A false result can also mean the name is gone but the directory flush failed.
    return ::unlinkat(dirFd, name.c_str(), 0) == 0 && ::fsync(dirFd) == 0;
}

[[nodiscard]] bool SameBytes(int a, int b) {
    std::vector<char> ba(1 << 16), bb(1 << 16);
    for (off_t at = 0;;) {
        // Both files are read at the same offset in 64 KiB chunks. For two equal 70000-byte files
        // the reads return 65536, then 4464, then 0, giving true.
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
        kelo::UniqueFd other = OpenRegularAt(AT_FDCWD, c.c_str(), &st);
        // Sizes are compared first, so bytes are read only from copies of equal length.
        if (other.valid() && st.st_size == size && SameBytes(fd, other.get())) return &c;
    }
    return nullptr;
}

}  // namespace

void ClearStagingLeftovers(const std::string &mountPoint, const std::string &rel) {
    kelo::UniqueFd dir = OpenDirBeneath(mountPoint, rel);
    if (!dir.valid()) return;
    std::string shown = rel.empty() ? mountPoint : mountPoint + "/" + rel;
    while (shown.size() > 1 && shown.back() == '/') shown.pop_back();
    for (const std::string &name : Entries(dir.get())) {
        // Only hidden names with the staging suffix, such as ".zImage.kelo-new", are candidates;
        // links and directories are skipped.
        if (name[0] != '.' || !EndsWith(name, kStagedSuffix)) continue;
        struct stat st;
        if (::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
            !S_ISREG(st.st_mode))
            continue;
        if (RemoveAt(dir.get(), name))
            KELO_ERR("removed [%s/%s], left by an interrupted run", shown.c_str(), name.c_str());
    }
}

void ClearLostCopies(const std::string &mountPoint, const std::vector<std::string> &copies) {
    kelo::UniqueFd lost = OpenDirBeneath(mountPoint, "lost+found");
    if (!lost.valid()) return;
    for (const std::string &name : Entries(lost.get())) {
        // The check names what it finds after its inode: "#<number>".
        if (name.size() < 2 || name[0] != '#' ||
            name.find_first_not_of("0123456789", 1) != std::string::npos)
            continue;
        struct stat st;
        kelo::UniqueFd fd = OpenRegularAt(lost.get(), name.c_str(), &st);
        // An entry with another link is left alone.
        if (!fd.valid() || st.st_nlink != 1) continue;
        const std::string *copy = CopyOf(fd.get(), st.st_size, copies);
        if (copy == nullptr) continue;
        if (RemoveAt(lost.get(), name))
            KELO_ERR("removed [%s/lost+found/%s], a copy of [%s] left by an interrupted run",
                     mountPoint.c_str(), name.c_str(), copy->c_str());
    }
}

void ClearBootPartitionLeftovers(const KELOBootPatchEntry *pEntries, int nEntries) {
    const std::string top = OnPartition("");
    if (top.empty()) return;
    // The mount point is that prefix without its last character.
    const std::string mountPoint = top.substr(0, top.size() - 1);
    ClearStagingLeftovers(mountPoint);
    std::vector<std::string> copies;
    for (int i = 0; i < nEntries; ++i) {
        const KELOBootPatchEntry &e = pEntries[i];
        // A backup copy is a match candidate only while this run holds a backup.
        if (BootBackupHeld()) copies.push_back(InBackup(e.szBootName));
        if (e.fPresent)
            copies.push_back(e.szPackageName);
        else
            copies.push_back(OnPartition(e.szBootName));
    }
    ClearLostCopies(mountPoint, copies);
}

}  // namespace updt
