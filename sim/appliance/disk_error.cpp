/*
 * Lists the system calls a disk error can fail, writes a DiskError as "CALL:N:ERRNO" text, and
 * parses that text back. Calls held by the write watch come from WatchedCallNames and
 * WatchedCallNr, and the reading calls of ReadingCalls are added after them. A name found among
 * the watched calls therefore takes that number first. ParseDiskError checks CALL against the same
 * lookup that DiskErrorCalls lists, so the accepted names and the listed names agree.
 */
#include "sim/appliance/disk_error.h"

#include <sys/syscall.h>

#include <cstdlib>
#include <cstring>
#include <utility>

#include "sim/appliance/power_cut.h"

namespace sim {
namespace {

// Calls the watch lets through unasked, held only when a run fails one of them: reads
// of a file or a directory, and looking at names.
const std::vector<std::pair<long, const char *>> &ReadingCalls() {
    // Built once, on first use; the numbers come from the syscall header of the machine that
    // builds it.
    static const std::vector<std::pair<long, const char *>> calls = {
        {SYS_read, "read"},     {SYS_pread64, "pread64"},       {SYS_readv, "readv"},
        {SYS_close, "close"},   {SYS_newfstatat, "newfstatat"}, {SYS_statx, "statx"},
        {SYS_statfs, "statfs"}, {SYS_fstatfs, "fstatfs"},       {SYS_getdents64, "getdents64"},
        {SYS_chdir, "chdir"},   {SYS_fchdir, "fchdir"},
    };
    return calls;
}

}  // namespace

std::string DiskError::Text() const {
    std::string calls = std::to_string(nth);
    // For call fsync, nth 2 and error 5: last kNoEnd gives "fsync:2+:EIO", last 4 gives
    // "fsync:2..4:EIO", and last 0 or any value up to 2 gives "fsync:2:EIO".
    if (last == kNoEnd)
        calls += "+";
    else if (last > nth)
        calls += ".." + std::to_string(last);
    return call + ":" + calls + ":" + ErrnoName(error);
}

std::string ErrnoName(int error) {
    const char *name = ::strerrorname_np(error);
    return name != nullptr ? name : std::to_string(error);
}

std::vector<std::string> DiskErrorCalls() {
    std::vector<std::string> names = WatchedCallNames();
    for (const auto &[nr, name] : ReadingCalls()) names.emplace_back(name);
    return names;
}

long DiskErrorCallNr(const std::string &call) {
    long nr = WatchedCallNr(call);
    if (nr >= 0) return nr;
    for (const auto &[n, name] : ReadingCalls()) {
        if (call == name) return n;
    }
    return -1;
}

bool ParseDiskError(const std::string &text, DiskError *out, std::string *error) {
    *out = {};
    size_t first = text.find(':');
    size_t second = first == std::string::npos ? first : text.find(':', first + 1);
    // Every failure goes through here, so *out is left empty whenever false is returned.
    auto bad = [&](const std::string &why) {
        *out = {};
        *error = "a disk error is \"CALL:N:ERRNO\" (for example \"fsync:2:EIO\"), not \"" + text +
                 "\": " + why;
        return false;
    };
    if (second == std::string::npos) return bad("three fields separated by colons");
    std::string call = text.substr(0, first);
    std::string nth = text.substr(first + 1, second - first - 1);
    // Any colon after the second stays in ERRNO, which then matches no name.
    std::string err = text.substr(second + 1);
    if (DiskErrorCallNr(call) < 0) {
        std::string known;
        for (const auto &c : DiskErrorCalls()) known += (known.empty() ? "" : " ") + c;
        return bad("CALL is one of " + known);
    }
    int last = 0;
    if (!nth.empty() && nth.back() == '+') {
        last = DiskError::kNoEnd;
        nth.pop_back();
    } else if (size_t dots = nth.find(".."); dots != std::string::npos) {
        std::string end = nth.substr(dots + 2);
        nth.resize(dots);
        // At most eight digits keep atoi within int. "2..5" leaves nth "2" and last 5; "5..2" and
        // "5..5" fail.
        if (end.empty() || end.size() > 8 ||
            end.find_first_not_of("0123456789") != std::string::npos ||
            std::atoi(end.c_str()) <= std::atoi(nth.c_str()))
            return bad("N..M needs M above N");
        last = std::atoi(end.c_str());
    }
    // A bare "+" leaves nth empty and fails here.
    if (nth.empty() || nth.size() > 8 || nth.find_first_not_of("0123456789") != std::string::npos ||
        std::atoi(nth.c_str()) < 1)
        return bad("N counts from 1");
    int code = 0;
    // Up to four digits are read as a number; "9999" passes here and fails the range check below.
    // A name such as "EIO" is found by asking strerrorname_np about each number from 1 to 4095.
    if (!err.empty() && err.find_first_not_of("0123456789") == std::string::npos &&
        err.size() < 5) {
        code = std::atoi(err.c_str());
    } else {
        for (int e = 1; e < 4096 && code == 0; ++e) {
            const char *name = ::strerrorname_np(e);
            if (name != nullptr && err == name) code = e;
        }
    }
    if (code < 1 || code > 4095) return bad("ERRNO is a name such as EIO or a number 1-4095");
    out->call = call;
    out->nth = std::atoi(nth.c_str());
    out->last = last;
    out->error = code;
    return true;
}

}  // namespace sim
