// Power cuts on the simulated appliance: the moment a run loses power, and the watch
// that finds it.
//
// Every call of the run that can change a file system (writes, renames, removals,
// creations, owner and mode changes, flushes, mounts) is held by a seccomp filter until
// the appliance has looked at it: which medium it changes (a partition on a loop device
// or a data volume), and whether it is the chosen moment. At that moment the calling
// process is left waiting and the whole run is frozen, so the media hold exactly what
// the kernel had handed to them; the appliance then copies them (power_cut in
// appliance.h). Calls that only read are never held.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "sim/appliance/disk_error.h"

namespace sim {

// When the power goes; at most one moment is set.
struct PowerCut {
    std::string atSyslog;  // just after the first syslog message that contains this text
    int atProgress = 0;    // just after the Nth write to the progress file (from 1)
    int atWrite = 0;       // just before the Nth change to a medium (from 1)
    // What the media hold: false, only what the kernel had written to them (its page
    // cache is lost, as in a cut before any writeback); true, everything the run had
    // written (as if the whole cache had been written back just before). A real cut
    // lies between the two.
    bool flushed = false;

    [[nodiscard]] bool Armed() const { return !atSyslog.empty() || atProgress > 0 || atWrite > 0; }
    // "syslog:TEXT", "progress:N" or "write:N", with ",flushed" for a written cache, as
    // ParsePowerCut reads it.
    [[nodiscard]] std::string Text() const;
};

// What the unit's boot does to its ext2 boot and factory partitions after a cut. A real
// unit's boot checks neither: each stays as the cut left it, marked in use, until a
// program that mounts it checks it. Its system partition (and any other ext2 disk) is
// checked as a root file system is, with e2fsck -p; its ext4 data volumes are never
// checked: each replays its journal when it is mounted.
enum class BootCheck {
    None,   // "none"
    Preen,  // "e2fsck -p": each one not cleanly unmounted is checked and its safe
            // faults fixed; one it cannot fix unasked stays as found (status 4)
};

// "none" or "e2fsck -p".
[[nodiscard]] const char *BootCheckText(BootCheck check);
// Reads BootCheckText's words. False with *error otherwise.
[[nodiscard]] bool ParseBootCheck(const std::string &text, BootCheck *out, std::string *error);

// Reads "progress:N" or "write:N" (N from 1), either with ",flushed" after it, or
// "syslog:TEXT" (all the rest is the text). False with *error otherwise.
[[nodiscard]] bool ParsePowerCut(const std::string &text, PowerCut *out, std::string *error);

// A call that changes a medium, as the watch saw it.
struct MediumWrite {
    std::string medium;   // the partition's device ("/dev/keloboot2") or the volume ("/volume1")
    std::string call;     // "write", "renameat2", "fsync", ...
    std::string path;     // what it touches, as the program names it (renames: "old -> new")
    std::string program;  // the process's name
    double atMs = 0;      // when it was asked, in ms since the watch began (the watch slows it)
};

// A medium the watch knows: its name and the device number its files carry.
struct WatchedMedium {
    std::string name;
    dev_t dev = 0;
};

// A call of the tool itself (not of a program it started) that the watch held, in order:
// what a disk error can be aimed at.
struct ToolCall {
    std::string call;
    std::string path;
    std::string medium;  // "" when it touches none of the watched media, "*" for sync
};

// The filter, installed in the calling process (and so in every program it starts).
// alsoNr: one more call to hold (a call that only reads, which a disk error fails or
// lists and the watch otherwise lets through); -1 for none. A call the watch holds is
// held by the same rule with or without a disk error (an open only when it asks to
// write): that is what a disk error counts. Returns the listener descriptor, or -1 with
// errno set.
[[nodiscard]] int InstallWriteFilter(long alsoNr = -1);

// The names of the calls the watch holds, and a name's number (-1: not held).
[[nodiscard]] std::vector<std::string> WatchedCallNames();
[[nodiscard]] long WatchedCallNr(const std::string &name);

// Answers the filter's questions for one run.
class WriteWatch {
  public:
    // listener: the descriptor InstallWriteFilter returned (owned from now on);
    // rootDir: the host path of the run's root, cut from the paths shown.
    // fault: the tool's call that fails (not armed: none; with only its call named, those
    // calls are listed in ToolCalls and never failed); isTool tells the tool's own calls
    // from those of the programs it starts.
    WriteWatch(int listener, std::vector<WatchedMedium> media, PowerCut cut, std::string rootDir,
               DiskError fault = {}, std::function<bool(pid_t)> isTool = {});
    ~WriteWatch();
    WriteWatch(const WriteWatch &) = delete;
    WriteWatch &operator=(const WriteWatch &) = delete;

    [[nodiscard]] int Fd() const { return fd_; }
    // Answers every question waiting, except the one at the cut's moment, which is held
    // until Close(). Returns true once that moment has come.
    bool Handle();
    [[nodiscard]] bool CutReached() const { return held_; }
    // What the run was doing when the power went ("" before that).
    [[nodiscard]] const std::string &Moment() const { return moment_; }
    // Every change to a medium seen so far; after a cut, those before it.
    [[nodiscard]] const std::vector<MediumWrite> &Writes() const { return writes_; }
    // Stops answering: a held call and every later one fail (the run is dead by then).
    void Close();
    // The disk error: whether it was made, and on which call ("" before that).
    [[nodiscard]] bool FaultMade() const { return !faultMoment_.empty(); }
    [[nodiscard]] const std::string &FaultMoment() const { return faultMoment_; }
    // The tool's own held calls, in order (only with isTool).
    [[nodiscard]] const std::vector<ToolCall> &ToolCalls() const { return toolCalls_; }

  private:
    bool Answer();
    int fd_;
    std::vector<WatchedMedium> media_;
    PowerCut cut_;
    std::string rootDir_;
    std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
    std::vector<MediumWrite> writes_;
    int progressWrites_ = 0;
    bool pending_ = false;  // the moment has passed: hold the next call
    bool held_ = false;
    std::string moment_;
    DiskError fault_;
    long faultNr_ = -1;
    int faultCount_ = 0;
    std::string faultMoment_;
    std::function<bool(pid_t)> isTool_;
    std::vector<ToolCall> toolCalls_;
};

}  // namespace sim
