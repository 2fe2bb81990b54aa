// Volume paths and mounted file systems: classification of data-volume paths, the
// mount table, file-system facts, directory creation with parents, partition sizes.
#pragma once

#include <sys/types.h>

#include <cstdint>

#include "kelo/list.h"

// Volume kinds, named by the mount point's prefix.
#define VOLUME_KIND_INTERNAL 1  // /volume<N>
#define VOLUME_KIND_X 2         // /volumeX<N>
#define VOLUME_KIND_USB 4       // /volumeUSB<N>
#define VOLUME_KIND_SATA 8      // /volumeSATA<N>
#define VOLUME_KIND_GLUSTER 64  // /volumeGluster<N>

typedef struct VOLUME_PATH_INFO {
    int32_t number;  // the number after the prefix, 0 when none
    int32_t kind;    // VOLUME_KIND_*
} VOLUME_PATH_INFO;

// FS_PATH_FILTER.flags; 0 takes every mount.
#define FS_PATH_FILTER_RW 1
#define FS_PATH_FILTER_RO 2

typedef struct FS_PATH_FILTER {
    const char *szPrefix;  // null: any mount point
    int32_t flags;
} FS_PATH_FILTER;

// FS_INFO.state
#define FS_STATE_NORMAL 1
#define FS_STATE_READONLY 2  // mounted "ro", or "corrupt" among the options

// FS_INFO.fsType
#define FS_TYPE_FAT 0
#define FS_TYPE_EXT3 1  // ext2/ext3 by magic, and tmpfs
#define FS_TYPE_EXT4 2
#define FS_TYPE_BTRFS 3
#define FS_TYPE_ZFS 4
#define FS_TYPE_NTFS 5  // and any FUSE file system
#define FS_TYPE_CIFS 6
#define FS_TYPE_HFSPLUS 7
#define FS_TYPE_ISO9660 8
#define FS_TYPE_UDF 9
#define FS_TYPE_GLUSTERFS 10
#define FS_TYPE_UBIFS 11
#define FS_TYPE_AUFS 13
#define FS_TYPE_NFS 14
#define FS_TYPE_EXFAT 18

typedef struct FS_INFO {
    char szPath[256];    // the path as asked for
    char szDevice[256];  // first field of the mount-table line
    uint64_t availBytes;
    uint64_t totalBytes;
    int32_t state;   // FS_STATE_*
    int32_t fsType;  // FS_TYPE_*
    uint64_t freeInodes;
    uint64_t totalInodes;
} FS_INFO;

// 1 and info filled for a volume path, 0 for any other path, -1 without arguments.
int KELOVolumePathParse(const char *path, VOLUME_PATH_INFO *info);
// Appends the selected mount points to *ppList: 0, or -1.
int KELOFSPathEnum(const FS_PATH_FILTER *filter, PKLIBSZLIST *ppList);
// Bytes available to unprivileged users; 0 on any failure.
uint64_t KELOFSGetFSAvailSize(const char *path);
// One FS_INFO pointer per list position (null where the path is not a mount point);
// returns the number filled, or -1 with *prgpInfo null. The caller frees each record
// with KELOFSInfoFree and the array with free().
int FSInfoGetAll(const KLIBSZLIST *pPathList, FS_INFO ***prgpInfo);
int KELOFSInfoGet(const char *path, FS_INFO **ppInfo);
void KELOFSInfoFree(FS_INFO *pInfo);
// uid/gid (uid_t)-1 and (gid_t)-1 both: ownership left alone. mode -1: 0777 under the
// process's umask. *pszFailedAt gets the end of the failing component, or the end of
// the path on success.
int KELOFSMkdirP(const char *path, const char **pszFailedAt, int replaceNonDir, uid_t uid,
                 gid_t gid, int mode);
// Sectors of partition partNo of disk ("sda" or "/dev/sda"), with its start sector and
// partition id; -1 on any failure. Either out-parameter may be null.
int64_t RCPartitionConfigs(int partNo, const char *disk, int64_t *pStart, int *pId);
