// Termination requests for a single-threaded run that must not simply die.
//
// Once a run arms the catch, SIGTERM, SIGINT and SIGHUP no longer end the process: an
// async-signal-safe handler records the first one as a request. Waiting for a child
// (WaitChild in spawn.h) then stops and reaps that child and reports it as
// ChildStatus::State::Interrupted, so that the caller leaves through the failure path
// of the step that was running. Every child started while armed is killed should this
// process die without cleaning up (SIGKILL, a crash), so a run that is killed outright
// leaves no program of its own writing behind it.
//
// The failure path itself must finish what it starts (restoring the boot files, say):
// after TerminationHold() waits run to the end even though a request is pending.
// A program that must never be cut off halfway (Command::mustFinish: a firmware or flash
// writer) is neither stopped for a request nor killed with the run.
#pragma once

#include <sys/types.h>

#include <string>

#include "internal/proc/spawn.h"

namespace kelo {

// Catches SIGTERM, SIGINT and SIGHUP from now on. Safe to call more than once.
void TerminationCatch();

// True once TerminationCatch() was called in this process or a parent it forked from.
[[nodiscard]] bool TerminationArmed();

// The signal of the first request, or 0 while none has come in.
[[nodiscard]] int TerminationRequested();

// From now on a pending or later request no longer stops children; the caller has
// begun its way out and must complete it.
void TerminationHold();

// While one that is active lives, a request stops no child (it stays pending): what runs
// then must reach its end. Nests.
class ChildrenRunToEnd {
  public:
    explicit ChildrenRunToEnd(bool active = true);
    ~ChildrenRunToEnd();
    ChildrenRunToEnd(const ChildrenRunToEnd &) = delete;
    ChildrenRunToEnd &operator=(const ChildrenRunToEnd &) = delete;

  private:
    bool active_;
};

// True while waits should stop their child for a request (armed, not held, requested,
// no ChildrenRunToEnd active).
[[nodiscard]] bool TerminationStopsChildren();

// Sleeps for the given milliseconds unless a request stops the run first. Returns false
// when it was cut short (or a request was already pending and not held).
[[nodiscard]] bool SleepUnlessTerminated(int milliseconds);

// Appends what fd yields up to the end of input to *out, unless a request stops the run
// first (then it returns at once with what was read so far). False on a read error.
[[nodiscard]] bool ReadAllUnlessTerminated(int fd, std::string *out);

// Stops a child of this process: SIGTERM to it and to its process group, SIGKILL after a
// grace period, then reaps it. The state is Interrupted; exitStatus or termSignal tell
// how it ended.
[[nodiscard]] ChildStatus StopChild(pid_t pid);

// In a freshly forked child of an armed run: dies with SIGKILL when the parent dies.
// Returns false when the parent is already gone (the child should exit at once).
[[nodiscard]] bool DieWithParent(pid_t parent);

// Tests only: forget requests, holds and the catch (handlers go back to default).
void TerminationResetForTest();

}  // namespace kelo
