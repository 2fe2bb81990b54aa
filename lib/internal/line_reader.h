// Reads a stream line by line into a growing buffer, so no line length is limited.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>

namespace kelo {

class LineReader {
  public:
    explicit LineReader(FILE *stream) : stream_(stream) {}
    LineReader(const LineReader &) = delete;
    LineReader &operator=(const LineReader &) = delete;
    ~LineReader() { std::free(buf_); }

    // The next line with its newline, or nullptr at the end or on a read error.
    [[nodiscard]] char *Next() {
        len_ = ::getline(&buf_, &cap_, stream_);
        return len_ < 0 ? nullptr : buf_;
    }
    [[nodiscard]] size_t Length() const { return len_ < 0 ? 0 : static_cast<size_t>(len_); }
    // True when reading stopped because of an error, not at the end of the file.
    [[nodiscard]] bool Failed() const { return std::ferror(stream_) != 0; }

  private:
    FILE *stream_;
    char *buf_ = nullptr;
    size_t cap_ = 0;
    ssize_t len_ = -1;
};

}  // namespace kelo
