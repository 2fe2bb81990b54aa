// The short pass that puts staged files in place on a partition.
#pragma once

#include <ctime>

namespace updt {

// Logs "<what> files staged; swapping" when the pass starts and "<what> files swapped
// (<n> us)" when it has ended, so that a rehearsal of power cuts can cut inside it and
// the length of the window in which files and list disagree is on record.
class SwapPass {
  public:
    explicit SwapPass(const char *what);
    void Finished() const;

  private:
    const char *what_;
    timespec begin_{};
};

}  // namespace updt
