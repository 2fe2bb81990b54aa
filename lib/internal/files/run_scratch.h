// The run's private scratch directory.
//
// Scratch files (checksum lists being gathered, the cksum output, the dump script, the
// flash image buffer) and the boot mount point used to sit at fixed names in the shared
// /tmp, where any local user could plant a link, a FIFO or a directory first. They now
// live in one directory the run makes for itself with mkdtemp: root-owned, mode 0700,
// its name chosen at random and created exclusively (nothing another user made first is
// ever used), made on first use and removed when the process ends. The run holds an
// exclusive flock on it while it lives, so a later run tells a directory left behind by
// a killed run (nobody holds its lock) from a live one and removes the leftover.
#pragma once

namespace kelo {

// clang-format off
#define KELO_SCRATCH_PATHS(X)                                      \
    X(BootMountPoint, "bootmnt")                                   \
    X(CksumTmp, "cksum.tmp")                                       \
    X(ChecksumListTmp, "checksum.kelo.tmp")                        \
    X(RecoverChecksumList, "checksum.kelo.recover")                \
    X(FactoryListTemp, "checksum.kelo.boot1")                      \
    X(PgDumpScript, ".@DDPGDUMP.sh")                               \
    X(FlashImageTmp, "imgbuff.tmp")
// clang-format on

enum class ScratchPath {
#define KELO_SCRATCH_PATH_ENUM(name, file) name,
    KELO_SCRATCH_PATHS(KELO_SCRATCH_PATH_ENUM)
#undef KELO_SCRATCH_PATH_ENUM
        Count
};

// The run's scratch directory, made (and earlier runs' leftovers cleared) on the first
// call; nullptr, with the error status set and a log line, when it cannot be made.
[[nodiscard]] const char *RunScratchDir();

// The path of one scratch name inside the run's directory; nullptr as above.
[[nodiscard]] const char *ScratchPathGet(ScratchPath which);

// Removes the run's directory now (it is also removed when the process exits). Nothing
// mounted is crossed: a directory that still holds a mount stays for a later run.
void RunScratchRemove();

// Removes the scratch directories under parent that no live run holds; returns how
// many were removed.
int RunScratchClearLeftovers(const char *parent);

namespace test {
// Test-only: use dir as the scratch directory as it stands (nothing made, nothing
// removed); nullptr goes back to making a private directory in the /tmp of the fixed
// path list (a test root's, when one is set). The directory is chosen once: whoever
// moves the fixed paths to another root and then uses scratch names calls this, so
// that they are not left in the old root.
void SetScratchDir(const char *dir);
}  // namespace test

}  // namespace kelo
