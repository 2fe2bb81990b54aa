// A disk image under a block log: the image as it was kept beside the log, the image
// served through the log, and a loop device on the served file. What a rehearsal needs
// to build crash states (crash_states.h) after one run instead of rerunning it.
#pragma once

#include <memory>
#include <string>

#include "sim/devices/block_log.h"
#include "sim/devices/loop_device.h"

namespace sim {

class LoggedDisk {
  public:
    // Copies `image` to dir/<name>.before (holes kept), serves it through a block log
    // in dir (a private directory of the run) and attaches a loop device. Null with
    // *error, nothing left attached or mounted; BlockLog::Unavailable() tells
    // beforehand whether it can work at all.
    [[nodiscard]] static std::unique_ptr<LoggedDisk> Start(const std::string &image,
                                                           const std::string &dir,
                                                           const std::string &name,
                                                           std::string *error);
    ~LoggedDisk() = default;  // the loop device goes first, then the log
    LoggedDisk(const LoggedDisk &) = delete;
    LoggedDisk &operator=(const LoggedDisk &) = delete;

    [[nodiscard]] LoopDevice &Device() { return *loop_; }
    [[nodiscard]] const std::string &Before() const { return before_; }
    [[nodiscard]] const std::string &LogPath() const { return log_->LogPath(); }

    // Detaches the loop device and stops the log: the log is whole afterwards. False
    // with *error as BlockLog::Stop().
    [[nodiscard]] bool Finish(std::string *error);

  private:
    LoggedDisk(std::string before, std::unique_ptr<BlockLog> log, std::unique_ptr<LoopDevice> loop)
        : before_(std::move(before)), log_(std::move(log)), loop_(std::move(loop)) {}
    std::string before_;
    std::unique_ptr<BlockLog> log_;
    std::unique_ptr<LoopDevice> loop_;  // declared after the log: it lets go first
};

}  // namespace sim
