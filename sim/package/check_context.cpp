/*
 * Sets up the scratch root that a package check runs in, plus helpers that read and copy a
 * package's top-level entries. While a CheckRoot lives, it points the library's system path root,
 * scratch directory and log sink at its own directory and collects log lines. Its destructor
 * resets all three to their defaults.
 */
#include "sim/package/check_context.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "internal/base/fd_io.h"
#include "internal/base/log.h"
#include "internal/base/sys_paths.h"
#include "internal/files/run_scratch.h"
#include "internal/text/key_value_text.h"

namespace sim {

namespace fs = std::filesystem;

CheckRoot::CheckRoot(std::string *error) : scratch_(error) {
    // When the scratch directory could not be made, dir_ stays empty and none of the hooks is set.
    if (!scratch_.ok()) return;
    dir_ = scratch_.dir();
    std::error_code ec;
    for (const char *sub : {"tmp", "etc.defaults", "usr/bin", "var/packages", "var/log", "dev"})
        fs::create_directories(fs::path(dir_) / sub, ec);
    // Children get the machine's own null device for their unused streams.
    fs::create_symlink("/dev/null", fs::path(dir_) / "dev/null", ec);
    kelo::test::SetSysPathRoot(dir_.c_str());
    // The verifier's scratch names go in this root's /tmp and go with it.
    kelo::test::SetScratchDir(nullptr);
    // The sink captures this, so log lines land in log_ until the destructor clears the sink,
    // which it does first.
    kelo::test::SetLogSink([this](int, const std::string &text) { log_.push_back(text); });
}

CheckRoot::~CheckRoot() {
    kelo::test::SetLogSink({});
    kelo::test::SetScratchDir(nullptr);
    kelo::test::SetSysPathRoot(nullptr);
}

std::vector<std::string> CheckRoot::TakeLog() {
    std::vector<std::string> lines;
    for (auto &l : log_) {
        // Drops everything up to and including the first space of each line, so "W text" becomes
        // "text"; a line with no space is kept whole.
        size_t sp = l.find(' ');
        lines.push_back(sp == std::string::npos ? l : l.substr(sp + 1));
    }
    log_.clear();
    return lines;
}

const struct stat *Package::Top(const std::string &name) const {
    auto it = top.find(name);
    return it == top.end() ? nullptr : &it->second;
}

bool Package::Regular(const std::string &name) const {
    const struct stat *st = Top(name);
    return st != nullptr && S_ISREG(st->st_mode);
}

kelo::UniqueFd Package::Open(const std::string &name, struct stat *st) const {
    // O_NONBLOCK keeps a FIFO in the package from blocking the open, and O_NOFOLLOW refuses a
    // link. Anything that is not a regular file yields an invalid descriptor.
    kelo::UniqueFd f(
        ::openat(fd.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!f.valid() || ::fstat(f.get(), st) != 0 || !S_ISREG(st->st_mode)) return {};
    return f;
}

const char *TypeName(mode_t mode) {
    if (S_ISLNK(mode)) return "a symbolic link";
    if (S_ISFIFO(mode)) return "a FIFO";
    if (S_ISCHR(mode)) return "a character device";
    if (S_ISBLK(mode)) return "a block device";
    if (S_ISSOCK(mode)) return "a socket";
    if (S_ISDIR(mode)) return "a directory";
    return "not a regular file";
}

bool CopyOut(int from, const std::string &to, off_t size) {
    kelo::UniqueFd out(::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (!out.valid()) return false;
    char buf[65536];
    // pread from offset zero leaves the file offset of `from` alone. A file shorter than size, a
    // read error or a failed write returns false.
    for (off_t done = 0; done < size;) {
        const size_t want = static_cast<size_t>(std::min<off_t>(sizeof buf, size - done));
        ssize_t n = ::pread(from, buf, want, done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        if (!kelo::WriteAll(out.get(), buf, static_cast<size_t>(n))) return false;
        done += n;
    }
    return true;
}

bool PlaceRecord(int from, const struct stat &st, const std::string &to) {
    // A record larger than kelo::kMaxKeyValueFileBytes is not copied: `to` gets the same size with
    // no data written, as ftruncate leaves it.
    if (static_cast<uint64_t>(st.st_size) <= kelo::kMaxKeyValueFileBytes)
        return CopyOut(from, to, st.st_size);
    kelo::UniqueFd out(::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    return out.valid() && ::ftruncate(out.get(), st.st_size) == 0;
}

}  // namespace sim
