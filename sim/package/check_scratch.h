// The private scratch directory of one package check ("kelo-check.XXXXXX" under TMPDIR,
// or /tmp). It is removed when the check ends, and also when the check is killed: a
// small sweeper process waits for the check to go away and removes what is left.
#pragma once

#include <sys/types.h>

#include <string>

namespace sim {

class CheckScratch {
  public:
    // On failure ok() is false and *error says why (a TMPDIR that is not a directory).
    explicit CheckScratch(std::string *error);
    ~CheckScratch();
    CheckScratch(const CheckScratch &) = delete;
    CheckScratch &operator=(const CheckScratch &) = delete;

    [[nodiscard]] bool ok() const { return !dir_.empty(); }
    [[nodiscard]] const std::string &dir() const { return dir_; }

  private:
    std::string dir_;
    int sweeperPipe_ = -1;  // its closing, by us or by our death, wakes the sweeper
    pid_t sweeper_ = -1;
};

}  // namespace sim
