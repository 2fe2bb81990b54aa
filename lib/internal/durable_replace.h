// Replacing a file on a device that may lose power at any moment (the boot partition):
// afterwards the name holds the whole old file or the whole new one, never a mix.
#pragma once

#include <string>

namespace kelo {

enum class ReplaceHow {
    Renamed,  // written beside the old file, flushed, renamed over it
    InPlace,  // no room for both: the old file was overwritten (logged)
};

// Puts the whole content of srcFd (read from offset 0) under path. The new content
// goes to a scratch file beside path, is flushed to the device, given the old file's
// owner and mode and renamed over path; then the directory is flushed. When the file
// system has no room for the old and the new file at once, path is overwritten in
// place instead and that is logged. Returns 0, or the errno of the failure (the old
// file is then untouched, unless the failure came while writing in place).
[[nodiscard]] int ReplaceFileDurably(int srcFd, const char *path, ReplaceHow *how = nullptr);
[[nodiscard]] int ReplaceFileDurably(const char *srcPath, const char *path,
                                     ReplaceHow *how = nullptr);

// Removes path (a missing name is fine) and flushes its directory: 0 or errno.
[[nodiscard]] int RemoveFileDurably(const char *path);

// The directory part of path: "." for a bare name, "/" for a name in the root.
[[nodiscard]] std::string DirOf(const std::string &path);

// Flushes the directory that holds path, so that a rename or removal in it lasts: 0 or
// errno.
[[nodiscard]] int SyncDir(const std::string &path);

// The scratch name ReplaceFileDurably writes beside path.
[[nodiscard]] std::string DurableScratchName(const char *path);

}  // namespace kelo
