// The block log's record format: what the writer appends, the reader gives back in
// order, and a damaged log is refused at the first bad record.
#include "sim/devices/block_log_format.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "unit/temp_dir.h"

namespace {

using sim::BlockLogReader;
using sim::BlockLogWriter;
using sim::BlockRecord;
using sim::BlockRecordKind;

// Five appends count as five records, flushes and closes included, and the size given to Create
// comes back from the reader as the image size.
TEST(BlockLogFormat, RecordsComeBackInOrderWithTheirBytes) {
    kelo::testing::TempDir dir;
    std::string error;
    auto writer = BlockLogWriter::Create(dir / "log", 1 << 20, &error);
    ASSERT_NE(writer, nullptr) << error;
    ASSERT_TRUE(writer->AppendWrite(4096, "hello", 5));
    ASSERT_TRUE(writer->AppendFlush(BlockRecordKind::Close));
    ASSERT_TRUE(writer->AppendWrite(0, "xy", 2));
    ASSERT_TRUE(writer->AppendFlush(BlockRecordKind::Fdatasync));
    ASSERT_TRUE(writer->AppendFlush(BlockRecordKind::Fsync));
    EXPECT_EQ(writer->Records(), 5u);
    writer.reset();
    // Create refuses a path that already holds a log, whatever size it is given.
    EXPECT_EQ(BlockLogWriter::Create(dir / "log", 0, &error), nullptr) << "never over a log";

    auto reader = BlockLogReader::Open(dir / "log", &error);
    ASSERT_NE(reader, nullptr) << error;
    EXPECT_EQ(reader->ImageSize(), 1u << 20);
    std::vector<std::string> seen;
    BlockRecord r;
    int got;
    // Next gives 1 for each record, 0 at a clean end and -1 at damage, as the second test relies
    // on.
    while ((got = reader->Next(&r, &error)) == 1) {
        std::string text = sim::DescribeBlockRecord(r);
        if (r.IsWrite()) {
            // ReadData takes the record, an offset into that write's own data, a buffer and a
            // count.
            std::string bytes(r.length, '\0');
            ASSERT_TRUE(reader->ReadData(r, 0, bytes.data(), r.length, &error)) << error;
            text += " " + bytes;
        }
        // Fdatasync and fsync count as barriers; close does not, as the expected list shows.
        if (r.IsBarrier()) text += " (barrier)";
        seen.push_back(text);
    }
    EXPECT_EQ(got, 0) << error;
    EXPECT_EQ(seen, (std::vector<std::string>{"write 5 at 4096 hello", "close", "write 2 at 0 xy",
                                              "fdatasync (barrier)", "fsync (barrier)"}));
    char c;
    reader.reset();
    // A fresh reader starts again at the first record.
    reader = BlockLogReader::Open(dir / "log", &error);
    ASSERT_EQ(reader->Next(&r, &error), 1);
    // Offset 4 of "hello" is 'o'; asking for 2 bytes there runs one byte past the write's 5.
    EXPECT_TRUE(reader->ReadData(r, 4, &c, 1, &error));
    EXPECT_EQ(c, 'o');
    EXPECT_FALSE(reader->ReadData(r, 4, &c, 2, &error)) << "past the write's own bytes";
}

// Byte i takes bits 8i to 8i+7, so 512 becomes the bytes 00 02 00 00.
std::string Le32(uint32_t v) {
    std::string s(4, '\0');
    for (int i = 0; i < 4; ++i) s[i] = static_cast<char>(v >> (8 * i));
    return s;
}
// Low word first, so the 8 bytes stay little-endian as a whole.
std::string Le64(uint64_t v) {
    return Le32(static_cast<uint32_t>(v)) + Le32(static_cast<uint32_t>(v >> 32));
}
// The header is 24 bytes: 8 of magic, then version, sector size and image size; the "header cut"
// case keeps only 20 of them.
std::string Header() {
    return std::string("KELOBLK1") + Le32(1) + Le32(512) + Le64(8192);
}
// A record is a 16-byte header (kind, length, offset) followed by its data; these cases use kind 1
// for a write and kind 2 for a flush.
std::string Record(uint32_t kind, uint32_t length, uint64_t offset, const std::string &data) {
    return Le32(kind) + Le32(length) + Le64(offset) + data;
}

// Each log has one good write first; the damage comes after it (or in the header).
TEST(BlockLogFormat, DamageIsRefusedWhereItStarts) {
    // A 3-byte write at 512 that reads back cleanly, so the damage is met at the second record.
    const std::string good = Record(1, 3, 512, "abc");
    struct Case {
        const char *fault;
        std::string log;
        int goodRecords;  // -1: the header itself is refused
        const char *error;
    } cases[] = {
        {"another file", "NOTALOG!" + Header().substr(8) + good, -1, "not a block log"},
        {"header cut", Header().substr(0, 20), -1, "no header"},
        {"another sector size", std::string("KELOBLK1") + Le32(1) + Le32(4096) + Le64(0), -1,
         "version or sector size"},
        {"record header cut", Header() + good + Record(2, 0, 0, "").substr(0, 9), 1,
         "cut short in its header"},
        {"write data cut", Header() + good + Record(1, 10, 0, "short"), 1, "cut short in its data"},
        {"length beyond any write", Header() + good + Record(1, 0xffffffffu, 0, ""), 1,
         "a write of 4294967295 bytes"},
        {"empty write", Header() + good + Record(1, 0, 0, ""), 1, "a write of 0 bytes"},
        {"offset beyond any image", Header() + good + Record(1, 1, ~0ull - 1, "x"), 1,
         "beyond any image"},
        {"flush with data", Header() + good + Record(2, 1, 0, "x"), 1, "a flush that carries data"},
        {"unknown kind", Header() + good + Record(9, 0, 0, ""), 1, "unknown kind 9"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.fault);
        kelo::testing::TempDir dir;
        std::string path = dir.Write("log", c.log);
        std::string error;
        auto reader = BlockLogReader::Open(path, &error);
        if (c.goodRecords < 0) {
            EXPECT_EQ(reader, nullptr);
            EXPECT_NE(error.find(c.error), std::string::npos) << error;
            continue;
        }
        ASSERT_NE(reader, nullptr) << error;
        BlockRecord r;
        // The good records must come through first, so the refusal lands on the damaged one rather
        // than earlier.
        for (int i = 0; i < c.goodRecords; ++i) ASSERT_EQ(reader->Next(&r, &error), 1) << error;
        // -1 marks damage, unlike the 0 that ends a whole log.
        EXPECT_EQ(reader->Next(&r, &error), -1);
        EXPECT_NE(error.find(c.error), std::string::npos) << error;
    }
}

}  // namespace
