// Replacing a file on a device that may lose power at any moment (the boot partition):
// afterwards the name holds the whole old file or the whole new one, never a mix.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

namespace kelo {

enum class ReplaceHow {
    Renamed,  // written beside the old file, flushed, renamed over it
    InPlace,  // no room for both: the old file was overwritten (logged)
};

// Puts the whole content of srcFd (read from offset 0) under path. The new content
// goes to a scratch file beside path, is given the old file's owner and mode (a new
// file: the source's mode), flushed to the device together with them, and renamed
// over path; then the directory is flushed. When the file system has no room for the
// old and the new file at once, path is overwritten in place instead and that is
// logged. Returns 0, or the errno of the failure (the old file is then untouched,
// unless the failure came while writing in place).
[[nodiscard]] int ReplaceFileDurably(int srcFd, const char *path, ReplaceHow *how = nullptr);
[[nodiscard]] int ReplaceFileDurably(const char *srcPath, const char *path,
                                     ReplaceHow *how = nullptr);
// The same with the content given as text; a new file gets newMode.
[[nodiscard]] int ReplaceFileWithText(const std::string &text, const char *path, mode_t newMode);

// Removes path (a missing name is fine) and flushes its directory: 0 or errno.
[[nodiscard]] int RemoveFileDurably(const char *path);

// The directory part of path: "." for a bare name, "/" for a name in the root.
[[nodiscard]] std::string DirOf(const std::string &path);

// Flushes the directory that holds path, so that a rename or removal in it lasts: 0 or
// errno.
[[nodiscard]] int SyncDir(const std::string &path);

// Flushes the file (not a link) at path to the device: 0 or errno.
[[nodiscard]] int SyncFile(const std::string &path);

// Flushes fd, the file or directory at path, to the device: 0 or errno.
[[nodiscard]] int SyncFd(int fd, const std::string &path);

// The scratch name a file is staged under beside path: ".<name>.kelo-new".
[[nodiscard]] std::string DurableScratchName(const char *path);

// Exchanges the two names in one step (renameat2 RENAME_EXCHANGE): 0 or errno.
[[nodiscard]] int ExchangeNames(const char *a, const char *b);

// True for the errors of a file system (or kernel) that cannot exchange two names.
[[nodiscard]] bool CannotExchange(int err);

// True for ENOSPC and EDQUOT: the file system cannot hold the old and the new copy.
[[nodiscard]] bool IsNoRoom(int err);

// A set of files written beside their names first and put in place later in one quick
// pass, so that the files a reader needs together (a kernel and its ramdisk, a loader
// and its list) disagree only for the few renames of that pass, not for the copying.
// Files staged and never swapped are removed when the set goes.
class StagedFiles {
  public:
    StagedFiles() = default;
    StagedFiles(const StagedFiles &) = delete;
    StagedFiles &operator=(const StagedFiles &) = delete;
    ~StagedFiles() { Discard(); }

    // Writes the content of srcFd beside path (data, owner, mode, then flush): 0 or
    // errno. Nothing at path changes. key is what the swap reports the item by; without
    // one, path.
    [[nodiscard]] int Stage(int srcFd, const char *path, std::string key = {});
    [[nodiscard]] int Stage(const char *srcPath, const char *path, std::string key = {});
    // path is removed in the swap pass, in its turn among the renames.
    void StageRemoval(const char *path, std::string key = {});

    // Renames every staged file over its name and removes the names staged for
    // removal, in the order they were staged, calling done with each item's key once it
    // is in place; then flushes every directory touched. Stops at the first failure:
    // 0, or its errno.
    [[nodiscard]] int Swap(const std::function<void(const std::string &key)> &done = {});

    // Removes the staged files that were not swapped.
    void Discard();

  private:
    struct Item {
        std::string path;
        std::string key;
        bool removal = false;
        bool pending = true;
    };
    std::vector<Item> items_;
};

namespace test {
// Called with the descriptor and name of every file or directory right before this
// layer flushes it; a unit test looks at what reaches the device together.
void SetFlushObserver(std::function<void(int fd, const std::string &path)> observer);
// Test-only: ExchangeNames behaves as on a file system that cannot exchange two names.
void SetNoRenameExchange(bool none);
}  // namespace test

}  // namespace kelo
