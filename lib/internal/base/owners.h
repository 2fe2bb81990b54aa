// Owners for the raw resources the library works with. Each releases on every path;
// release() hands the resource back to the caller when it must outlive the owner.
#pragma once

#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>

namespace kelo {

class UniqueFd {
  public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(UniqueFd &&other) noexcept : fd_(other.release()) {}
    UniqueFd &operator=(UniqueFd &&other) noexcept {
        if (this != &other) reset(other.release());
        return *this;
    }
    UniqueFd(const UniqueFd &) = delete;
    UniqueFd &operator=(const UniqueFd &) = delete;
    ~UniqueFd() { reset(); }

    [[nodiscard]] int get() const { return fd_; }
    [[nodiscard]] bool valid() const { return fd_ >= 0; }
    [[nodiscard]] int release() { return std::exchange(fd_, -1); }
    void reset(int fd = -1) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
    }

  private:
    int fd_ = -1;
};

struct FileCloser {
    void operator()(FILE *f) const {
        if (f != nullptr) std::fclose(f);
    }
};
struct DirCloser {
    void operator()(DIR *d) const {
        if (d != nullptr) ::closedir(d);
    }
};
struct FreeDeleter {
    void operator()(void *p) const { std::free(p); }
};

}  // namespace kelo

#include <memory>

namespace kelo {
using UniqueFile = std::unique_ptr<FILE, FileCloser>;
using UniqueDir = std::unique_ptr<DIR, DirCloser>;
template <typename T>
using UniqueMalloc = std::unique_ptr<T, FreeDeleter>;

// A temporary file that is removed unless the caller keeps it.
class TempFileGuard {
  public:
    explicit TempFileGuard(std::string path) : path_(std::move(path)) {}
    TempFileGuard(const TempFileGuard &) = delete;
    TempFileGuard &operator=(const TempFileGuard &) = delete;
    ~TempFileGuard() {
        if (!path_.empty()) ::unlink(path_.c_str());
    }
    [[nodiscard]] const std::string &path() const { return path_; }
    void release() { path_.clear(); }
    void reset(std::string path) {
        if (!path_.empty()) ::unlink(path_.c_str());
        path_ = std::move(path);
    }

  private:
    std::string path_;
};

}  // namespace kelo
