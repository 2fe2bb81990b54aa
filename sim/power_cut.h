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
#include <string>
#include <vector>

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

// The filter, installed in the calling process (and so in every program it starts).
// Returns the listener descriptor, or -1 with errno set.
[[nodiscard]] int InstallWriteFilter();

// Answers the filter's questions for one run.
class WriteWatch {
  public:
    // listener: the descriptor InstallWriteFilter returned (owned from now on);
    // rootDir: the host path of the run's root, cut from the paths shown.
    WriteWatch(int listener, std::vector<WatchedMedium> media, PowerCut cut, std::string rootDir);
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
};

}  // namespace sim
