// A disk image served through a block log: a small FUSE file system of one file, the
// mount point itself, whose reads and writes pass through to the image and whose every
// write and every fsync, fdatasync and close is appended to the block log
// (block_log_format.h). A loop device attached to the served file turns each write it
// is given into a write of the file, and each flush (or FUA write) into one fsync, so
// the log holds what the medium was asked to store and to make durable, in order.
//
// The server is a thread of this process. It only reads and writes the image and the
// log, never anything on a loop device, so it cannot wait on the device it serves. The
// file is opened with direct I/O: the kernel keeps no pages of it, and every write the
// loop device makes reaches the server (and the log) before the device completes it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace sim {

class BlockLog {
  public:
    // Why no block log can run here ("built without libfuse3", "no /dev/fuse: ..."), or
    // "" when one can. Callers without one record the way they did before.
    [[nodiscard]] static std::string Unavailable();

    // Serves `image` at the new file dir/<name>.served and logs to the new file
    // dir/<name>.blocklog; dir is a private directory the caller made. Null with
    // *error on failure, nothing left mounted.
    [[nodiscard]] static std::unique_ptr<BlockLog> Serve(const std::string &image,
                                                         const std::string &dir,
                                                         const std::string &name,
                                                         std::string *error);
    ~BlockLog();  // Stop(), its failure ignored
    BlockLog(const BlockLog &) = delete;
    BlockLog &operator=(const BlockLog &) = delete;

    // The file to attach a loop device to.
    [[nodiscard]] const std::string &Served() const { return served_; }
    [[nodiscard]] const std::string &LogPath() const { return log_; }

    // Unmounts and ends the server; the log is whole afterwards. Detach the loop
    // device first: the mount stays busy while the device holds the file, and is
    // given a few seconds before it is detached lazily (the server then runs until
    // the device lets go). False with *error when the unmount needed that, or when a
    // write could not be logged (the log then misses it and must not be trusted).
    [[nodiscard]] bool Stop(std::string *error);

    struct Server;  // the FUSE side, private to the implementation

  private:
    BlockLog(std::string served, std::string log, std::unique_ptr<Server> server);
    std::string served_;
    std::string log_;
    std::unique_ptr<Server> server_;
};

}  // namespace sim
