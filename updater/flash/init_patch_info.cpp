/*
 * Builds the write plan for the FIS-directory flash layout. It takes the erase block size from the
 * FIS Directory device and derives the flash size from the FIS Directory and RedBoot records. For
 * each planned partition, found by name, it either writes the package file or keeps what the flash
 * holds, and it records the block balance. The boot loader image is written only when its padded
 * checksum differs from that of partition 0. The plan fails when the blocks of the files to write
 * exceed the flash.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "internal/base/fd_io.h"
#include "internal/base/log.h"
#include "internal/base/owners.h"
#include "internal/base/sys_paths.h"
#include "internal/files/run_scratch.h"
#include "internal/files/safe_open.h"
#include "kelo/mtd.h"
#include "kelo/proc.h"
#include "updater/flash/flash.h"
#include "updater/flash/flash_plan.h"

namespace {

constexpr const char *kBootLoaderFile = "RedBoot.msys";

// Pads a copy of the boot loader image with erased flash (0xFF) to the size of its
// partition and compares checksums: 1 when the flash already holds it, 0 when it must
// be written, -1 when that cannot be told (then it is left alone).
int BootLoaderMatches(const std::string &file) {
    // Partition 0 is read whole, and its size word gives the length the copy must be padded to.
    const std::string device = UPDTMtdDevice(0);
    char devCrc[16], devSize[16];
    if (UPDTGetCksum(device.c_str(), devCrc, devSize) != 0 || devCrc[0] == '\0' ||
        devSize[0] == '\0') {
        return -1;
    }
    // Whatever is at the copy's name is replaced, never followed.
    const char *tmp = kelo::ScratchPathGet(kelo::ScratchPath::FlashImageTmp);
    if (tmp == nullptr) return -1;
    kelo::CheckedFd created = kelo::CreateReplacing(tmp, O_WRONLY | O_CLOEXEC, 0600);
    if (!created.ok()) {
        KELO_ERR("fail to open %s", tmp);
        return -1;
    }
    // The created file is closed at once; cp then writes the image into it.
    created.fd.reset();
    kelo::TempFileGuard guard(tmp);

    int ret = KLIBCExecl(kelo::SysPathGet(kelo::SysPath::BinCp), KLIBC_EXEC_KEEP_CWD_OPTIONS,
                         file.c_str(), tmp, static_cast<char *>(nullptr));
    if (ret != 0) {
        KELO_ERR("fail to copy Image (%s) to a temp file. WEXITSTATUS()=%d", file.c_str(), ret);
        // A failed copy returns 0, so the image is written rather than skipped.
        return 0;
    }
    kelo::CheckedFd copy = kelo::OpenExistingRegular(tmp, O_WRONLY | O_APPEND | O_CLOEXEC);
    if (!copy.ok()) {
        KELO_ERR("fail to open %s", tmp);
        return -1;
    }
    // Padding example: a 0x30000-byte image and a 0x40000-byte partition get 0x10000 bytes of 0xFF
    // appended, in writes of at most 4096 bytes.
    const long long target = std::strtoll(devSize, nullptr, 10);
    const std::string erased(4096, '\xFF');
    for (long long have = copy.st.st_size; have < target;) {
        size_t n = static_cast<size_t>(std::min<long long>(target - have, 4096));
        if (!kelo::WriteAll(copy.fd.get(), erased.data(), n)) {
            KELO_ERR("fail to open %s", tmp);
            return -1;
        }
        have += static_cast<long long>(n);
    }
    copy.fd.reset();
    char copyCrc[16], copySize[16];
    if (UPDTGetCksum(tmp, copyCrc, copySize) != 0 || copyCrc[0] == '\0') return -1;
    // Equal checksums mean the flash already holds this image, padded to its partition.
    return std::strcmp(devCrc, copyCrc) == 0 ? 1 : 0;
}

// Start, size and recorded data length of the partition, and nothing to write.
void Keep(UPDTPatchInfo *p, const UPDTFisRecord &r) {
    p->ulStart = r.ulFlashBase;
    p->ulSize = r.ulSize;
    p->llDataLen = r.ulDataLength;
    p->fNeedUpdate = 0;
}

// Plans the package file's length for writing at the partition's existing place and size.
void Write(UPDTPatchInfo *p, const UPDTFisRecord &r, int64_t fileSize) {
    p->ulStart = r.ulFlashBase;
    p->ulSize = r.ulSize;
    p->llDataLen = fileSize;
    p->fNeedUpdate = 1;
}

}  // namespace

int UPDTInitPatchInfo(const UPDTFisRecord *records, int count) {
    if (records == nullptr || count <= 0) {
        KELO_LOG_OP(LOG_ERR, "parameter error ");
        return -1;
    }
    // The erase block size comes from the device of the partition named FIS Directory.
    const char *fisDevice = SzUPDTGetDeviceByName("FIS Directory");
    struct mtd_info_user info;
    if (fisDevice == nullptr || KELOMTDGetDeviceInfo(fisDevice, &info, sizeof info) != 0) {
        KELO_LOG_OP(LOG_ERR, "fail to get device info");
        return -1;
    }
    gEraseBlockSize = info.erasesize;
    // A zero size would divide by zero in the balance below.
    if (gEraseBlockSize == 0) {
        KELO_LOG_OP(LOG_ERR, "gEraseBlockSize == 0");
        return -1;
    }

    unsigned long fisBase = 0, fisSize = 0, bootBase = 0;
    for (int i = 0; i < count; ++i) {
        if (std::strncmp(records[i].szName, "FIS Directory", sizeof records[i].szName) == 0) {
            fisBase = records[i].ulFlashBase;
            fisSize = records[i].ulSize;
        } else if (std::strncmp(records[i].szName, "RedBoot", sizeof records[i].szName) == 0) {
            bootBase = records[i].ulFlashBase;
        }
    }
    unsigned long flashSize = 0;
    // The flash runs from RedBoot's base to the FIS Directory's end. With RedBoot at 0 and the FIS
    // Directory at 0x7E0000 with size 0x20000, the flash is 0x800000. A missing FIS Directory, or
    // one not above RedBoot, leaves 0.
    if (fisSize != 0 && fisBase > bootBase) flashSize = fisBase + fisSize - bootBase;
    if (flashSize == 0) {
        KELO_LOG_OP(LOG_ERR, "ulAddrMtd7 = %lx, ulAddrMtd0 = %lx, ulSizeMtd7 = %lx", fisBase,
                    bootBase, fisSize);
        KELO_LOG_OP(LOG_ERR, "flashsize == 0");
        return -1;
    }
    kelo::LogPrintf(LOG_ERR, "flashsize = 0x%08X, eraseblock = 0x%08X",
                    static_cast<unsigned>(flashSize), gEraseBlockSize);

    int64_t total = 0;
    const int used = UPDTPatchInfoUsed();
    for (int k = 0; k < used; ++k) {
        UPDTPatchInfo *p = &gPatchInfo[k];
        // Planned partitions are matched to records by name, not by position. Any name not on the
        // flash fails the whole plan.
        int idx = GetIdxByName(p->szPartName, records, count);
        if (idx < 0) {
            KELO_LOG_OP(LOG_ERR, "get idx of partition %d [%s] fail", k, p->szPartName);
            return -1;
        }
        const UPDTFisRecord &r = records[idx];
        const std::string file = UPDTPackagePath(p->szFileName);
        struct stat st;
        int64_t blocks = 0;
        // A file missing from the package keeps the partition's recorded data length and marks the
        // partition not to be written.
        if (p->szFileName == nullptr || ::stat(file.c_str(), &st) != 0) {
            KELO_LOG_OP(LOG_ERR, "file [%s] not included in the patch package ",
                        p->szFileName != nullptr ? p->szFileName : "");
            Keep(p, r);
        } else if (std::strcmp(p->szFileName, kBootLoaderFile) != 0 ||
                   BootLoaderMatches(file) == 0) {
            Write(p, r, st.st_size);
            blocks = UPDTEraseBlocks(p->llDataLen, gEraseBlockSize);
        } else {
            kelo::LogPrintf(LOG_ERR, "Skipping %s due to the checksum matches", p->szFileName);
            Keep(p, r);
        }
        // Only partitions to be written add blocks to the total checked against the flash.
        total += blocks;
        // Balance example: a 0x100000-byte partition with 0x20000-byte blocks has 8 blocks. Data
        // of 0x150000 bytes needs 11, which gives -3, a partition too small for its data.
        p->nBalance = static_cast<int32_t>(p->ulSize / gEraseBlockSize -
                                           UPDTEraseBlocks(p->llDataLen, gEraseBlockSize));
        p->nBlockDelta = 0;
        kelo::LogPrintf(LOG_ERR,
                        "PATCHINFO: part[%s] file[%s] start = [0x%08X] size[0x%d] "
                        "datalen=[0x%08lX] nblock[%d] balance[%d] fneedupdate[%d]",
                        p->szPartName, p->szFileName != nullptr ? p->szFileName : "", p->ulStart,
                        static_cast<int>(p->ulSize), static_cast<unsigned long>(p->llDataLen),
                        static_cast<int>(blocks), p->nBalance, p->fNeedUpdate);
    }
    // Example: a 0x800000-byte flash with 0x20000-byte blocks allows at most 64 blocks to be
    // written.
    if (total > static_cast<int64_t>(flashSize / gEraseBlockSize)) {
        KELO_LOG_OP(LOG_ERR, "the binary size exceeds flash size limit(total = %d)",
                    static_cast<int>(total));
        return -1;
    }
    return 0;
}
