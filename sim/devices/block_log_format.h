// The block log: every write and every flush a loop device made to its backing file,
// in the order the device made them. A header, then records; a write record carries
// its bytes, which stay in the file: readers copy them out a piece at a time, never
// the whole log.
//
//   header  "KELOBLK1" | u32 version (1) | u32 sector size (512) | u64 image size
//   record  u32 kind | u32 length | u64 offset | length bytes (writes only)
//
// Numbers are little-endian. Flush records carry neither offset nor bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "internal/base/owners.h"

namespace sim {

enum class BlockRecordKind : uint32_t {
    Write = 1,
    Fsync = 2,      // the device flushed its cache (a flush or FUA request)
    Fdatasync = 3,  // the same, asked for as fdatasync
    Close = 4,      // the backing file was closed; no promise of durability
};

struct BlockRecord {
    BlockRecordKind kind = BlockRecordKind::Write;
    uint64_t offset = 0;  // in the image
    uint32_t length = 0;
    uint64_t dataAt = 0;  // where the bytes of a write start in the log

    [[nodiscard]] bool IsWrite() const { return kind == BlockRecordKind::Write; }
    // What was written before it is on the medium: fsync and fdatasync, not a close.
    [[nodiscard]] bool IsBarrier() const {
        return kind == BlockRecordKind::Fsync || kind == BlockRecordKind::Fdatasync;
    }
};

inline constexpr uint32_t kBlockLogSector = 512;
inline constexpr size_t kBlockLogHeaderSize = 24;
inline constexpr size_t kBlockRecordHeaderSize = 16;
// Larger than any single request a loop device passes on; a longer record is damage.
inline constexpr uint32_t kBlockLogMaxWrite = 64u << 20;

// Appends records to a new log file. Not thread-safe: the one server thread owns it.
class BlockLogWriter {
  public:
    // Creates the log exclusively (never through a link); null with *error on failure.
    [[nodiscard]] static std::unique_ptr<BlockLogWriter> Create(const std::string &path,
                                                                uint64_t imageSize,
                                                                std::string *error);
    [[nodiscard]] bool AppendWrite(uint64_t offset, const void *data, uint32_t length);
    [[nodiscard]] bool AppendFlush(BlockRecordKind kind);
    [[nodiscard]] uint64_t Records() const { return records_; }

  private:
    explicit BlockLogWriter(kelo::UniqueFd fd) : fd_(std::move(fd)) {}
    [[nodiscard]] bool Append(BlockRecordKind kind, uint64_t offset, const void *data,
                              uint32_t length);
    kelo::UniqueFd fd_;
    uint64_t records_ = 0;
};

// Reads a log record by record, checking each against the file it is in.
class BlockLogReader {
  public:
    [[nodiscard]] static std::unique_ptr<BlockLogReader> Open(const std::string &path,
                                                              std::string *error);
    // Takes an open descriptor of a log (read from its start).
    [[nodiscard]] static std::unique_ptr<BlockLogReader> FromFd(kelo::UniqueFd fd,
                                                                std::string *error);

    [[nodiscard]] uint64_t ImageSize() const { return imageSize_; }
    // 1 with the next record in *out, 0 at the end of the log, -1 with *error for a log
    // that is damaged or cut short (the records before stay valid).
    [[nodiscard]] int Next(BlockRecord *out, std::string *error);
    // Copies length bytes of a write record's data, from byte `from` of the write.
    [[nodiscard]] bool ReadData(const BlockRecord &record, uint32_t from, void *buf,
                                uint32_t length, std::string *error) const;
    [[nodiscard]] int Fd() const { return fd_.get(); }

  private:
    BlockLogReader(kelo::UniqueFd fd, uint64_t fileSize, uint64_t imageSize)
        : fd_(std::move(fd)), fileSize_(fileSize), imageSize_(imageSize) {}
    kelo::UniqueFd fd_;
    uint64_t fileSize_;
    uint64_t imageSize_;
    uint64_t pos_ = kBlockLogHeaderSize;
    uint64_t index_ = 0;
};

// "write 4096 at 8192", "fsync", ... for reports and test messages.
[[nodiscard]] std::string DescribeBlockRecord(const BlockRecord &record);

}  // namespace sim
