// The check a boot or factory partition gets before it is mounted: a power cut or a kill
// while it was mounted leaves its file system marked in use (ext2 keeps no journal), and
// writing into bitmaps and an inode table that lag behind the directories corrupts the
// very files being written. Such a file system is repaired first, or not mounted at all.
#pragma once

#include <string>

namespace kelo {

enum class FsKind { Unknown, Ext, Vfat };

// What the first blocks of a device say about its file system.
struct FsState {
    FsKind kind = FsKind::Unknown;
    // ext2/3/4: the superblock is marked valid (cleanly unmounted) and carries no error
    // flag. vfat keeps no such mark the check relies on: always false, so it is checked.
    bool clean = false;
};

// Reads the ext superblock or the FAT boot sector of device (opened read-only and
// exclusively, never through a link): false when it cannot be read or is in use.
[[nodiscard]] bool ReadFsState(const std::string &device, FsState *state);

// Checks device, which must not be mounted, before it is mounted: an ext file system that
// is not clean is repaired with "e2fsck -p" (and "-y" where -p stops for a question), a
// vfat one with "fsck.vfat -a"; every line the checker prints is logged. Without the
// checker on the unit that is logged and the device counts as usable. 0 when the device
// may be mounted and written; -1 when the checker left errors it could not correct.
[[nodiscard]] int CheckFsBeforeMount(const std::string &device);

}  // namespace kelo
