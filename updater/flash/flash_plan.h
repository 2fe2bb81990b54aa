// Helpers shared by the flash operations.
#pragma once

#include <cstdint>
#include <string>

#include "internal/proc/spawn.h"
#include "updater/flash/flash.h"

// The record's name; the field need not be terminated when the name fills it.
[[nodiscard]] std::string UPDTRecordName(const UPDTFisRecord &record);

// Records of the patch info table in use: up to the null name, at most gPatchInfoCount.
[[nodiscard]] int UPDTPatchInfoUsed();

// Erase blocks that a data length needs (rounded up).
[[nodiscard]] int64_t UPDTEraseBlocks(int64_t length, uint32_t eraseBlockSize);

// "<package directory>/<name>".
[[nodiscard]] std::string UPDTPackagePath(const char *name);

// The dump of a partition in the package's "b@ckup" directory, or an empty text for a
// name that would lead out of it.
[[nodiscard]] std::string UPDTDumpPath(const char *partitionName);

// The "b@ckup" directory.
[[nodiscard]] std::string UPDTDumpDir();

// "/dev/mtd<index>".
[[nodiscard]] std::string UPDTMtdDevice(int index);

// "/bin/dd if=<from> of=<to> bs=16384", with "count=<blocks>" when blocks is above 0.
[[nodiscard]] kelo::Command UPDTDdCommand(const std::string &from, const std::string &to,
                                          int64_t blocks);

// Writes the progress record "P" with the value and logs "<who>: Finish updating [name]".
void UPDTFlashStepDone(int value, const char *who, const char *name);
