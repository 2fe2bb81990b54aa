// Boot flash of embedded models: the partitions, the plan of what to write, and the
// operations that dump, write, verify and re-partition the flash.
#pragma once

#include <cstddef>
#include <cstdint>

// One entry of the boot loader's FIS directory; the MSys layout uses the same record.
struct UPDTFisRecord {
    char szName[16];
    uint32_t ulFlashBase;
    uint32_t ulMemBase;
    uint32_t ulSize;
    uint32_t ulEntryPoint;
    uint32_t ulDataLength;
    uint8_t rgPadding[212];
    uint32_t ulDescCksum;
    uint32_t ulFileCksum;
};
static_assert(sizeof(UPDTFisRecord) == 256, "a FIS directory entry is 256 bytes");

// What is to happen to one partition.
struct UPDTPatchInfo {
    const char *szPartName;  // null ends the table
    const char *szFileName;  // in the package directory
    uint32_t ulStart;        // flash base
    int64_t llDataLen;       // bytes to write, or the recorded data length when kept
    uint32_t ulSize;
    int32_t nBalance;     // erase blocks of the partition minus those the data needs
    int32_t nBlockDelta;  // erase blocks gained (lost when negative) by re-partitioning
    int32_t fNeedUpdate;
};

struct UPDTPartitionDevice {
    const char *szName;  // null ends the table
    const char *szDevice;
};

// Filled by the caller before the flash operations run.
extern UPDTPatchInfo *gPatchInfo;
extern int gPatchInfoCount;
extern const UPDTPartitionDevice *gPartitionDevices;

extern uint32_t gEraseBlockSize;
// Progress of all copies and verifications of a run; the caller sets the total.
extern int64_t gCopyDoneBytes;
extern int64_t gCopyTotalBytes;

const char *SzUPDTGetDeviceByName(const char *name);
int GetIdxByName(const char *name, const UPDTFisRecord *records, int count);
// Both texts are cut at 16 bytes.
int UPDTGetCksum(const char *path, char *szCrc, char *szSize);
int UPDTInitPatchInfo(const UPDTFisRecord *records, int count);
int UPDTBackupOldPartition(const UPDTFisRecord *records, int count);
int UPDTCopyFile(const char *source, const char *target, int64_t expected, size_t bufSize);
int UPDTVerifyFile(const char *first, const char *second, int64_t expected, size_t bufSize);

// Flash in the MSys scheme.
int UPDTMSysGetPartitionInfo(UPDTFisRecord *records);
int UPDTMSysInitPatchInfo(const UPDTFisRecord *records, int count);
int UPDTIsFixedPartition(const char *name);
int ErrUPDTAdjustPartitionSize(UPDTPatchInfo *table, int count);
int UPDTMSysFormat(const uint32_t *blocks, int count);
int UPDTMSysDoPatch(const UPDTFisRecord *records, int count, int *repartitioned);
int UPDTMSysRollBack(const UPDTFisRecord *records, int count, int repartitioned);
