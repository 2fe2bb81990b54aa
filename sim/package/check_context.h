// What the parts of a package check share: the private root the library's operations
// read and write during the check, the package directory opened once, and the copy of a
// file into that root, which never takes more room than the check allows.
#pragma once

#include <sys/stat.h>

#include <map>
#include <string>
#include <vector>

#include "internal/base/owners.h"
#include "sim/package/check_scratch.h"
#include "sim/package/package_check.h"
#include "sim/package/package_walk.h"

namespace sim {

// The library's operations read their fixed paths (the system's files, /usr/bin/cksum,
// /var/packages, the message file, the verifier's scratch file) under a private root
// made for this check, so nothing of the machine it runs on is read or written.
class CheckRoot {
  public:
    explicit CheckRoot(std::string *error);
    ~CheckRoot();
    CheckRoot(const CheckRoot &) = delete;
    CheckRoot &operator=(const CheckRoot &) = delete;

    [[nodiscard]] bool ok() const { return !dir_.empty(); }
    [[nodiscard]] std::string Path(const std::string &rel) const { return dir_ + "/" + rel; }
    // The library's log lines since the last call, without their "file:line " prefix.
    std::vector<std::string> TakeLog();

  private:
    CheckScratch scratch_;
    std::string dir_;
    std::vector<std::string> log_;
};

// The package directory, opened once: every later look goes through this descriptor,
// by name beneath it, without following a link or blocking on a FIFO or device.
struct Package {
    kelo::UniqueFd fd;
    PackageTree tree;
    std::map<std::string, struct stat> top;  // the entries at the top, by name

    [[nodiscard]] const struct stat *Top(const std::string &name) const;
    [[nodiscard]] bool Regular(const std::string &name) const;
    // The file opened for reading, or an invalid descriptor when it is not a regular file.
    [[nodiscard]] kelo::UniqueFd Open(const std::string &name, struct stat *st) const;
};

// "a symbolic link", "a FIFO", ...: what an entry is, for a problem line.
[[nodiscard]] const char *TypeName(mode_t mode);

// Copies size bytes of from (read from offset 0) to a new file at to: false when a read
// or a write fails or the file ends early.
[[nodiscard]] bool CopyOut(int from, const std::string &to, off_t size);

// Puts a key-value record (a VERSION, a keloinfo.conf) at to for the library's readers:
// a copy, or, when it is larger than they read, an empty file of the same size that they
// refuse from its size as they would the original; its bytes are never read. False when
// the copy fails.
[[nodiscard]] bool PlaceRecord(int from, const struct stat &st, const std::string &to);

}  // namespace sim
