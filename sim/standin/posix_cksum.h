// The CRC that POSIX cksum prints: CRC-32 (polynomial 0x04C11DB7, most significant bit
// first) over the data followed by its length in as few bytes as it needs, inverted.
#pragma once

#include <cstddef>
#include <cstdint>

namespace sim {

class PosixCksum {
  public:
    void Update(const void *data, size_t len);
    [[nodiscard]] uint32_t Finish() const;
    [[nodiscard]] uint64_t Size() const { return size_; }

  private:
    uint32_t crc_ = 0;
    uint64_t size_ = 0;
};

}  // namespace sim
