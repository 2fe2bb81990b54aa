// Rewrites a file without ever writing it in place: the new content goes to a
// temporary file beside it, which is given the old file's owner, group and mode,
// flushed, and renamed over it, and the directory is flushed. Readers, and a unit after
// a power cut, see the old file or the complete new one.
#pragma once

#include <sys/stat.h>

#include <optional>
#include <string>
#include <string_view>

#include "internal/files/staged_file.h"

namespace kelo {

class AtomicRewrite {
  public:
    AtomicRewrite() = default;
    AtomicRewrite(const AtomicRewrite &) = delete;
    AtomicRewrite &operator=(const AtomicRewrite &) = delete;

    // Reads the existing file whole (ReadKeyValueFile: no blocking, a regular file, no
    // link in a shared directory, bounded) and creates the temporary file. In a shared
    // sticky directory a file that is not root's and private to it is not read at all:
    // whoever planted it must not choose what root writes or who owns the result, so it
    // is replaced by a fresh root-owned file. Returns 0, or the error code to record
    // (ERR_OPEN_FAILED, ERR_READ_FAILED); Missing() tells a name that is simply free.
    // A directory there fails the rewrite, unless the caller writes a name others read
    // and must find the new file at (dirAside): the directory is then moved aside by the
    // commit (RenameOverName).
    enum class PlantedDir { Refuse, MoveAside };
    [[nodiscard]] int Begin(const char *path, PlantedDir dirAside = PlantedDir::Refuse);

    // Creates only the temporary file: the new content replaces whatever regular file is
    // at path, keeping its owner, group and mode; a path with no file yet gets the
    // process's owner and newFileMode. Returns 0 or ERR_OPEN_FAILED.
    [[nodiscard]] int BeginReplace(const char *path, mode_t newFileMode);

    // The new file gets this mode instead of the old file's (or a new file's): for a file
    // others read, whose mode must not depend on an earlier run's umask.
    void SetMode(mode_t mode) { forcedMode_ = mode; }

    [[nodiscard]] bool Missing() const { return missing_; }
    [[nodiscard]] const std::string &Old() const { return old_; }

    // Writes content, copies owner, group and mode, flushes, closes, renames and flushes
    // the directory. Returns 0, or ERR_WRITE_FAILED / ERR_RENAME_FAILED (a directory
    // that cannot be flushed after the rename: ERR_WRITE_FAILED, the new file in place). On any failure (and when
    // the object goes away uncommitted) the temporary file is removed.
    [[nodiscard]] int Commit(std::string_view content);

  private:
    [[nodiscard]] int OpenTemp();

    std::string path_;
    struct stat st_ {};
    bool missing_ = false;
    std::optional<mode_t> forcedMode_;
    std::string old_;
    StagedFile staged_;
};

}  // namespace kelo
