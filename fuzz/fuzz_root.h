// A private appliance root for fuzz targets that read files by their fixed names: made
// once per process, every fixed system path points into it.
#pragma once

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

#include "internal/base/fd_io.h"
#include "internal/base/sys_paths.h"

namespace kelo::fuzz {

class FuzzRoot {
  public:
    FuzzRoot() {
        char pattern[] = "/tmp/kelo-fuzz.XXXXXX";
        if (::mkdtemp(pattern) == nullptr) ::abort();
        root_ = pattern;
        for (const char *d : {"/etc.defaults", "/proc", "/tmp", "/pkg"}) {
            if (::mkdir((root_ + d).c_str(), 0755) != 0) ::abort();
        }
        kelo::test::SetSysPathRoot(root_.c_str());
    }
    ~FuzzRoot() {
        kelo::test::SetSysPathRoot(nullptr);
        std::error_code ec;
        std::filesystem::remove_all(root_, ec);
    }
    FuzzRoot(const FuzzRoot &) = delete;
    FuzzRoot &operator=(const FuzzRoot &) = delete;

    [[nodiscard]] std::string At(const char *absolute) const { return root_ + absolute; }

    // Replaces a file under the root with the fuzz input.
    void Put(const char *absolute, const uint8_t *data, size_t size) const {
        std::string path = At(absolute);
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0 || !kelo::WriteAll(fd, data, size)) ::abort();
        ::close(fd);
    }

  private:
    std::string root_;
};

}  // namespace kelo::fuzz
