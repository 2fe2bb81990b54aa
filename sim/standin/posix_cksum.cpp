/*
 * Computes the CRC that POSIX cksum prints: Update feeds bytes through a table built at compile
 * time and counts them, and Finish appends that count on a copy of the state, so more Update calls
 * may still follow.
 */
#include "sim/standin/posix_cksum.h"

#include <array>

namespace sim {
namespace {

constexpr uint32_t kPolynomial = 0x04C11DB7u;

constexpr std::array<uint32_t, 256> MakeTable() {
    std::array<uint32_t, 256> table{};
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t c = i << 24;
        for (int bit = 0; bit < 8; ++bit)
            c = (c & 0x80000000u) != 0 ? (c << 1) ^ kPolynomial : c << 1;
        table[i] = c;
    }
    return table;
}

constexpr std::array<uint32_t, 256> kTable = MakeTable();

uint32_t Step(uint32_t crc, unsigned char byte) {
    return (crc << 8) ^ kTable[(crc >> 24) ^ byte];
}

}  // namespace

void PosixCksum::Update(const void *data, size_t len) {
    const auto *p = static_cast<const unsigned char *>(data);
    for (size_t i = 0; i < len; ++i) crc_ = Step(crc_, p[i]);
    size_ += len;
}

uint32_t PosixCksum::Finish() const {
    uint32_t crc = crc_;
    // The length goes in least significant byte first and stops after its highest nonzero byte:
    // 300 adds 0x2C then 0x01, and empty input adds none.
    for (uint64_t n = size_; n != 0; n >>= 8) crc = Step(crc, static_cast<unsigned char>(n & 0xFF));
    return ~crc;
}

}  // namespace sim
