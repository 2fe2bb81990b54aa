// A disk that fails one call: the Nth call of one system call made by the tool itself
// (not by the programs it starts) fails with a chosen errno instead of being made. The
// write watch of power_cut.h holds the call and answers it with the error.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace sim {

struct DiskError {
    std::string call;  // the system call as the kernel names it: "fsync", "renameat2", ...
    int nth = 0;       // from 1; 0: none
    int error = 0;     // the errno the call fails with
    // The last call that fails, for a disk that keeps failing: nth when 0, and no end
    // when kNoEnd.
    int last = 0;
    static constexpr int kNoEnd = 1 << 30;

    [[nodiscard]] bool Fails(int count) const {
        return count == nth || (last > nth && count > nth && count <= last);
    }

    [[nodiscard]] bool Armed() const { return nth > 0; }
    // "CALL:N:ERRNO" ("N+", "N..M" for a disk that keeps failing), as ParseDiskError
    // reads it.
    [[nodiscard]] std::string Text() const;
};

// Reads "CALL:N:ERRNO": CALL one of DiskErrorCalls(), N from 1 ("N+": that call and
// every later one, "N..M": calls N to M), ERRNO a name such as "EIO" or a number from 1
// to 4095. False with *error otherwise.
[[nodiscard]] bool ParseDiskError(const std::string &text, DiskError *out, std::string *error);

// The calls that can be failed: every call the write watch holds (writes, flushes,
// renames, removals, creations, mounts and unmounts) and a few that only read.
[[nodiscard]] std::vector<std::string> DiskErrorCalls();

// The call's number on this machine; -1 for a name it does not know.
[[nodiscard]] long DiskErrorCallNr(const std::string &call);

// "EIO" for 5; the number as text when it has no name.
[[nodiscard]] std::string ErrnoName(int error);

}  // namespace sim
