/*
 * Writes and reads a block log: a header holding a magic, version, sector size and the image size,
 * then records in append order. Each record is a little-endian header of kind, length and offset,
 * with a write's bytes right after it. BlockLogWriter::Create writes the header, and each Append
 * adds one whole record. BlockLogReader checks the header once, then walks the records with Next,
 * keeping only each write's file offset so that ReadData can fetch its bytes later on demand.
 */
#include "sim/devices/block_log_format.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "internal/base/fd_io.h"

namespace sim {
namespace {

constexpr char kMagic[8] = {'K', 'E', 'L', 'O', 'B', 'L', 'K', '1'};
constexpr uint32_t kVersion = 1;

// Little-endian whatever the host's byte order: Put32(p, 0x01020304) stores 04 03 02 01.
void Put32(unsigned char *p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}
void Put64(unsigned char *p, uint64_t v) {
    for (int i = 0; i < 8; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}
uint32_t Get32(const unsigned char *p) {
    uint32_t v = 0;
    // Starts from the last byte so that the first byte ends up lowest, undoing Put32.
    for (int i = 3; i >= 0; --i) v = (v << 8) | p[i];
    return v;
}
uint64_t Get64(const unsigned char *p) {
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
    return v;
}

// Every byte from offset, or false; EINTR is retried, a short file is an error.
bool PreadAll(int fd, void *buf, size_t length, uint64_t offset) {
    size_t got = 0;
    return kelo::PreadUpTo(fd, buf, length, static_cast<off_t>(offset), &got) && got == length;
}

}  // namespace

std::unique_ptr<BlockLogWriter> BlockLogWriter::Create(const std::string &path, uint64_t imageSize,
                                                       std::string *error) {
    // O_EXCL refuses an existing file, and O_APPEND puts every record at the end however the
    // writes are split.
    kelo::UniqueFd fd(::open(
        path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd.valid()) {
        *error = "cannot create the block log " + path + ": " + std::strerror(errno);
        return nullptr;
    }
    unsigned char header[kBlockLogHeaderSize];
    // Layout: magic in bytes 0-7, version in 8-11, sector size in 12-15, image size in 16-23;
    // FromFd checks the first three and reads back the last.
    std::memcpy(header, kMagic, sizeof kMagic);
    Put32(header + 8, kVersion);
    Put32(header + 12, kBlockLogSector);
    Put64(header + 16, imageSize);
    if (!kelo::WriteAll(fd.get(), header, sizeof header)) {
        *error = "cannot write the block log " + path + ": " + std::strerror(errno);
        return nullptr;
    }
    return std::unique_ptr<BlockLogWriter>(new BlockLogWriter(std::move(fd)));
}

bool BlockLogWriter::Append(BlockRecordKind kind, uint64_t offset, const void *data,
                            uint32_t length) {
    unsigned char header[kBlockRecordHeaderSize];
    // Kind at 0, length at 4, offset at 8, the same positions Next reads them from.
    Put32(header, static_cast<uint32_t>(kind));
    Put32(header + 4, length);
    Put64(header + 8, offset);
    // One writev per record, so that a record is never split by a short write we would
    // not notice; the rare partial writev is completed piece by piece.
    struct iovec parts[2] = {{header, sizeof header}, {const_cast<void *>(data), length}};
    ssize_t n;
    do {
        // A flush record has no data and a null pointer, so only the header is passed.
        n = ::writev(fd_.get(), parts, length > 0 ? 2 : 1);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return false;
    size_t done = static_cast<size_t>(n);
    // For example, if writev took the header and 100 of 512 data bytes, done is 100 after the
    // subtraction and the remaining 412 are written from data + 100.
    if (done < sizeof header) {
        if (!kelo::WriteAll(fd_.get(), header + done, sizeof header - done)) return false;
        done = sizeof header;
    }
    done -= sizeof header;
    if (done < length &&
        !kelo::WriteAll(fd_.get(), static_cast<const char *>(data) + done, length - done)) {
        return false;
    }
    // records_ counts only records written whole; a failed append can leave part of a record at
    // the end, which Next later reports as cut short.
    ++records_;
    return true;
}

bool BlockLogWriter::AppendWrite(uint64_t offset, const void *data, uint32_t length) {
    return Append(BlockRecordKind::Write, offset, data, length);
}

bool BlockLogWriter::AppendFlush(BlockRecordKind kind) {
    // Offset and length of zero are what Next demands of every flush kind.
    return Append(kind, 0, nullptr, 0);
}

std::unique_ptr<BlockLogReader> BlockLogReader::Open(const std::string &path, std::string *error) {
    kelo::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.valid()) {
        *error = "cannot open the block log " + path + ": " + std::strerror(errno);
        return nullptr;
    }
    return FromFd(std::move(fd), error);
}

std::unique_ptr<BlockLogReader> BlockLogReader::FromFd(kelo::UniqueFd fd, std::string *error) {
    struct stat st;
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        *error = "the block log is not a regular file";
        return nullptr;
    }
    unsigned char header[kBlockLogHeaderSize];
    if (static_cast<uint64_t>(st.st_size) < sizeof header ||
        !PreadAll(fd.get(), header, sizeof header, 0)) {
        *error = "the block log has no header";
        return nullptr;
    }
    if (std::memcmp(header, kMagic, sizeof kMagic) != 0) {
        *error = "not a block log";
        return nullptr;
    }
    if (Get32(header + 8) != kVersion || Get32(header + 12) != kBlockLogSector) {
        *error = "a block log of another version or sector size";
        return nullptr;
    }
    // The size seen now bounds every later Next, so records appended after opening are never read.
    return std::unique_ptr<BlockLogReader>(
        new BlockLogReader(std::move(fd), static_cast<uint64_t>(st.st_size), Get64(header + 16)));
}

int BlockLogReader::Next(BlockRecord *out, std::string *error) {
    // Returns 0 only at the exact end; leftover bytes too few for a header are an error instead.
    if (pos_ == fileSize_) return 0;
    // index_ counts the records already returned, so the message names the record that failed.
    const std::string where = "block log record " + std::to_string(index_) + ": ";
    unsigned char header[kBlockRecordHeaderSize];
    if (fileSize_ - pos_ < sizeof header || !PreadAll(fd_.get(), header, sizeof header, pos_)) {
        *error = where + "cut short in its header";
        return -1;
    }
    BlockRecord r;
    uint32_t kind = Get32(header);
    r.length = Get32(header + 4);
    r.offset = Get64(header + 8);
    // dataAt is where a write's bytes begin; they are not read here but later by ReadData.
    r.dataAt = pos_ + sizeof header;
    switch (kind) {
        case static_cast<uint32_t>(BlockRecordKind::Write):
            if (r.length == 0 || r.length > kBlockLogMaxWrite) {
                *error = where + "a write of " + std::to_string(r.length) + " bytes";
                return -1;
            }
            // Offsets stay far below where off_t and offset + length would overflow.
            if (r.offset > (UINT64_C(1) << 62)) {
                *error = where + "a write beyond any image";
                return -1;
            }
            break;
        case static_cast<uint32_t>(BlockRecordKind::Fsync):
        case static_cast<uint32_t>(BlockRecordKind::Fdatasync):
        case static_cast<uint32_t>(BlockRecordKind::Close):
            if (r.length != 0 || r.offset != 0) {
                *error = where + "a flush that carries data";
                return -1;
            }
            break;
        default:
            *error = where + "unknown kind " + std::to_string(kind);
            return -1;
    }
    r.kind = static_cast<BlockRecordKind>(kind);
    // dataAt is at most fileSize_ because the header fit, so this subtraction cannot wrap.
    if (fileSize_ - r.dataAt < r.length) {
        *error = where + "cut short in its data";
        return -1;
    }
    // pos_ and index_ move only on success, so after -1 the reader stays on the bad record.
    pos_ = r.dataAt + r.length;
    ++index_;
    *out = r;
    return 1;
}

bool BlockLogReader::ReadData(const BlockRecord &record, uint32_t from, void *buf, uint32_t length,
                              std::string *error) const {
    // Compares against length - from rather than from + length, which cannot overflow: with
    // record.length 512 and from 500, a length of 20 exceeds 12 and is refused.
    if (!record.IsWrite() || from > record.length || length > record.length - from) {
        *error = "a read outside the bytes of " + DescribeBlockRecord(record);
        return false;
    }
    if (!PreadAll(fd_.get(), buf, length, record.dataAt + from)) {
        *error = "cannot read the block log: " + std::string(std::strerror(errno));
        return false;
    }
    return true;
}

std::string DescribeBlockRecord(const BlockRecord &record) {
    switch (record.kind) {
        case BlockRecordKind::Write:
            return "write " + std::to_string(record.length) + " at " +
                   std::to_string(record.offset);
        case BlockRecordKind::Fsync:
            return "fsync";
        case BlockRecordKind::Fdatasync:
            return "fdatasync";
        case BlockRecordKind::Close:
            return "close";
    }
    // Reached for a kind value outside the enum.
    return "unknown";
}

}  // namespace sim
