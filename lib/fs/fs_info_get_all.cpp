#include <sys/vfs.h>

#include <cstdlib>
#include <cstring>

#include "internal/base/log.h"
#include "internal/base/text_copy.h"
#include "internal/dev/mount_table.h"
#include "kelo/err.h"
#include "kelo/fs.h"

namespace {

struct MagicCode {
    unsigned long magic;
    int code;
};

constexpr MagicCode kMagicCodes[] = {
    {0x4d44, FS_TYPE_FAT},       {0xef53, FS_TYPE_EXT3},     {0x01021994, FS_TYPE_EXT3},
    {0x9123683e, FS_TYPE_BTRFS}, {0x2fc12fc1, FS_TYPE_ZFS},  {0x5346544e, FS_TYPE_NTFS},
    {0x65735546, FS_TYPE_NTFS},  {0xff534d42, FS_TYPE_CIFS}, {0x482b, FS_TYPE_HFSPLUS},
    {0x9660, FS_TYPE_ISO9660},   {0x15013346, FS_TYPE_UDF},  {0x24051905, FS_TYPE_UBIFS},
    {0x61756673, FS_TYPE_AUFS},  {0x6969, FS_TYPE_NFS},      {0x2011bab0, FS_TYPE_EXFAT},
};

// The file-system code of a mount, or -1 for a file system the platform does not know.
int FileSystemCode(const char *typeName, unsigned long magic) {
    // ext4 shares its magic with ext2/ext3 and GlusterFS is just FUSE to statfs.
    if (std::strcmp(typeName, "ext4") == 0) return FS_TYPE_EXT4;
    if (std::strcmp(typeName, "fuse.glusterfs") == 0) return FS_TYPE_GLUSTERFS;
    for (const MagicCode &m : kMagicCodes) {
        if (m.magic == magic) return m.code;
    }
    return -1;
}

// Frees every record and the array.
void FreeInfoArray(FS_INFO **array, int slots) {
    if (array == nullptr) return;
    for (int i = 0; i < slots; ++i) KELOFSInfoFree(array[i]);
    std::free(array);
}

// The list position equal to dir, trying each position once from start on.
int FindPath(const KLIBSZLIST *list, const char *dir, int start) {
    for (int tried = 0; tried < list->nItem; ++tried) {
        int i = (start + tried) % list->nItem;
        if (std::strcmp(list->pszItem[i], dir) == 0) return i;
    }
    return -1;
}

}  // namespace

int FSInfoGetAll(const KLIBSZLIST *pPathList, FS_INFO ***prgpInfo) {
    if (pPathList == nullptr || prgpInfo == nullptr) {
        KELO_ERR("null input found in FSInfoGetAll()");
        return -1;
    }
    *prgpInfo = nullptr;
    kelo::UniqueMountTable table = kelo::OpenMountTable();
    if (!table) {
        KELO_ERR("Failed to open /proc/mounts, errno=%m");
        return -1;
    }
    const int slots = pPathList->nItem;
    auto **array = static_cast<FS_INFO **>(std::calloc(slots > 0 ? slots : 1, sizeof(FS_INFO *)));
    if (array == nullptr) {
        KELO_ERR("Failed to calloc for FS_INFO pointer array");
        KLIBC_ERR_SET(ERR_OUT_OF_MEMORY);
        return -1;
    }

    mntent entry;
    char line[4096];
    int start = 0;
    while (slots > 0 && ::getmntent_r(table.get(), &entry, line, sizeof line) != nullptr) {
        if (kelo::IsUnionMount(entry)) continue;
        // Paths listed in mount-table order are each found at the first try.
        int slot = FindPath(pPathList, entry.mnt_dir, start);
        if (slot < 0) continue;
        start = (slot + 1) % slots;

        auto *info = static_cast<FS_INFO *>(std::calloc(1, sizeof(FS_INFO)));
        if (info == nullptr) {
            KELO_ERR("Failed to calloc for %s", entry.mnt_dir);
            KLIBC_ERR_SET(ERR_OUT_OF_MEMORY);
            FreeInfoArray(array, slots);
            return -1;
        }
        // A later mount on the same directory hides the earlier one.
        KELOFSInfoFree(array[slot]);
        array[slot] = nullptr;

        kelo::CopyCut(info->szPath, pPathList->pszItem[slot]);
        kelo::CopyCut(info->szDevice, entry.mnt_fsname);
        info->state = kelo::StartsWith(entry.mnt_opts, "ro") ||
                              std::strstr(entry.mnt_opts, "corrupt") != nullptr
                          ? FS_STATE_READONLY
                          : FS_STATE_NORMAL;
        struct statfs st;
        if (::statfs(pPathList->pszItem[slot], &st) != 0) {
            KELO_ERR("Failed to statfs %s", pPathList->pszItem[slot]);
            KELOFSInfoFree(info);
            continue;
        }
        info->availBytes = static_cast<uint64_t>(st.f_bsize) * st.f_bavail;
        info->totalBytes = static_cast<uint64_t>(st.f_bsize) * st.f_blocks;
        info->freeInodes = st.f_ffree;
        info->totalInodes = st.f_files;
        info->fsType = FileSystemCode(entry.mnt_type, static_cast<unsigned long>(st.f_type));
        if (info->fsType < 0) {
            KELOFSInfoFree(info);
            continue;
        }
        array[slot] = info;
    }

    // Counted at the end: a directory mounted twice fills its slot only once.
    int filled = 0;
    for (int i = 0; i < slots; ++i) filled += array[i] != nullptr ? 1 : 0;
    *prgpInfo = array;
    return filled;
}
