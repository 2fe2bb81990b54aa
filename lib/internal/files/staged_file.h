// A new file written beside the name it is to replace and put in place by one rename,
// so that a reader of the name finds the old file or the whole new one. Until then it
// is the writer's alone: made exclusively, never through a link, and removed on every
// path that does not put it in place or keep it.
#pragma once

#include <string>

#include "internal/base/owners.h"

namespace kelo {

class StagedFile {
  public:
    // How the staged name beside the target is chosen.
    enum class Name {
        // DurableScratchName(target), one per target: a copy cut short by a crash is
        // known to the next run and reused, not left to fill the partition. Whatever is
        // at the name is removed first.
        Fixed,
        // target + ".XXXXXX", made by mkostemp: a name nobody can have taken first.
        Random,
    };
    // How the staged file takes the target's name.
    enum class Rename {
        Plain,     // rename(2)
        OverName,  // RenameOverName: a directory at the target is moved aside, not entered
    };

    StagedFile() = default;
    StagedFile(const StagedFile &) = delete;
    StagedFile &operator=(const StagedFile &) = delete;

    // Creates the staged file for target, empty and of mode 0600: 0 or errno.
    [[nodiscard]] int Create(const std::string &target, Name name);
    // Takes the fixed staged name of target for a program that writes it itself: nothing
    // is created, and nothing there is removed until the file is given up.
    void Reserve(const std::string &target);

    [[nodiscard]] int fd() const { return fd_.get(); }
    [[nodiscard]] const std::string &path() const { return staged_.path(); }

    // Flushes the staged file to the device: through its descriptor, or (written by
    // another program) opened by its name without following a link. 0 or errno.
    [[nodiscard]] int Flush();
    // Closes the descriptor: 0 or errno.
    [[nodiscard]] int Close();
    // Closes the descriptor if still open and renames the staged file over the target:
    // 0 or errno. On failure the staged file is removed.
    [[nodiscard]] int PutInPlace(Rename how);
    // Leaves the staged file beside the target for a later rename by name.
    void Keep();

  private:
    std::string target_;
    UniqueFd fd_;
    // Declared after fd_: a file given up is unlinked before it is closed.
    TempFileGuard staged_{std::string()};
};

}  // namespace kelo
