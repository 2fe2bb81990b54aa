// Rewrites a file without ever writing it in place: the new content goes to a
// temporary file beside it, which is synced, given the old file's owner, group and
// mode, and renamed over it. Readers see the old file or the complete new one.
#pragma once

#include <sys/stat.h>

#include <cstdio>
#include <string>

#include "internal/owners.h"

namespace kelo {

class AtomicRewrite {
  public:
    AtomicRewrite() = default;
    AtomicRewrite(const AtomicRewrite &) = delete;
    AtomicRewrite &operator=(const AtomicRewrite &) = delete;

    // Opens the existing file for reading and the temporary file for writing.
    // Returns 0, or the error code to record (ERR_OPEN_FAILED, ERR_STAT_FAILED).
    [[nodiscard]] int Begin(const char *path);

    // Opens only the temporary file: the new content replaces whatever regular file is
    // at path, keeping its owner, group and mode; a path with no file yet gets the
    // process's owner and newFileMode. Returns 0 or ERR_OPEN_FAILED.
    [[nodiscard]] int BeginReplace(const char *path, mode_t newFileMode);

    [[nodiscard]] FILE *In() const { return in_.get(); }
    [[nodiscard]] FILE *Out() const { return out_.get(); }

    // Flushes, syncs, copies owner, group and mode, closes and renames.
    // Returns 0, or ERR_WRITE_FAILED / ERR_RENAME_FAILED. On any failure (and when
    // the object goes away uncommitted) the temporary file is removed.
    [[nodiscard]] int Commit();

  private:
    [[nodiscard]] int OpenTemp();

    std::string path_;
    struct stat st_ {};
    UniqueFile in_;
    UniqueFile out_;
    TempFileGuard temp_{std::string()};
};

}  // namespace kelo
