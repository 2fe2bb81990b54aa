/*
 * Exercises KELOChecksumSample, which takes a path and a requested position and reports a
 * position, the sum of up to four bytes read there, and the file's size. Each request is the file
 * size plus an offset, or -1 to let the call choose the offset. Take wraps one call so its status
 * and outputs come back together, and ByteSum recomputes the sum expected from the content.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdint>
#include <string>

#include "kelo/checksum.h"
#include "kelo/err.h"
#include "unit/temp_dir.h"

namespace {

struct Sample {
    int rc;
    int64_t pos;
    int64_t sum;
    int64_t size;
};

Sample Take(const std::string &path, int64_t requested) {
    // Sum and size start at -1 so an output the call leaves unwritten cannot pass for a real zero,
    // while pos carries the request in and the reported position out.
    Sample s{0, requested, -1, -1};
    s.rc = KELOChecksumSample(path.c_str(), &s.pos, &s.sum, &s.size);
    return s;
}

// Adds bytes as unsigned values and stops at the end of text even when count runs past it; for
// "\xff\x01\x02" from 0 with count 3 the sum is 255 + 1 + 2 = 258.
int64_t ByteSum(const std::string &text, size_t from, size_t count) {
    int64_t sum = 0;
    for (size_t i = from; i < from + count && i < text.size(); ++i)
        sum += static_cast<unsigned char>(text[i]);
    return sum;
}

// Where four bytes are read for each requested offset into a ten-byte file: offsets
// that would run past the end are pulled back, small ones to the last four bytes.
struct OffsetCase {
    const char *fault;
    std::string content;
    int64_t offset;
    // Position the call must report and where the summed bytes start; for "0123456789" with offset
    // 8 the request is 18, the expected position 4, and the sum '4'+'5'+'6'+'7' = 52+53+54+55 =
    // 214.
    int64_t used;
    size_t bytes;
};

// Test listings name a case by its fault, not by its bytes.
void PrintTo(const OffsetCase &c, std::ostream *os) {
    *os << c.fault;
}

class ChecksumSampleOffset : public ::testing::TestWithParam<OffsetCase> {};

TEST_P(ChecksumSampleOffset, ReadsFourBytesThatFitTheFile) {
    const OffsetCase &c = GetParam();
    kelo::testing::TempDir dir;
    std::string path = dir.Write("f", c.content);
    Sample s = Take(path, static_cast<int64_t>(c.content.size()) + c.offset);
    ASSERT_EQ(s.rc, 0) << c.fault;
    EXPECT_EQ(s.pos, c.used) << c.fault;
    EXPECT_EQ(s.size, static_cast<int64_t>(c.content.size())) << c.fault;
    // For the high-byte case the expected sum is 254 + 253 + 252 + 251 = 1010, the bytes taken as
    // unsigned.
    EXPECT_EQ(s.sum, ByteSum(c.content, static_cast<size_t>(c.used), c.bytes)) << c.fault;
}

INSTANTIATE_TEST_SUITE_P(
    Offsets, ChecksumSampleOffset,
    ::testing::Values(
        OffsetCase{"offset inside the file moved", "0123456789", 2, 2, 4},
        OffsetCase{"large offset at the end not pulled back by four", "0123456789", 8, 4, 4},
        OffsetCase{"offset where four bytes just miss the end", "0123456789", 7, 3, 4},
        OffsetCase{"small offset near the end not moved to the last four bytes", "012345", 3, 2, 4},
        OffsetCase{"three-byte file not read from 0 with a zero fourth byte", "\xff\x01\x02", 0, 0,
                   3},
        OffsetCase{"high bytes summed as signed", "\xff\xfe\xfd\xfc\xfb", 1, 1, 4}),
    [](const ::testing::TestParamInfo<OffsetCase> &info) {
        // Keeps only the letters and digits of the fault, because gtest parameter names may hold
        // only alphanumerics and underscores; "three-byte file" becomes "threebytefile".
        std::string name;
        for (const char *p = info.param.fault; *p != '\0'; ++p)
            if (std::isalnum(static_cast<unsigned char>(*p))) name += *p;
        return name;
    });

// Files with nothing to read carry fixed values.
TEST(ChecksumSample, SpecialFilesGetFixedValues) {
    kelo::testing::TempDir dir;
    std::string fifo = dir / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    std::string empty = dir.Write("empty", "");
    struct {
        std::string path;
        int64_t pos;
        int64_t sum;
    } cases[] = {{"/dev/null", 130, 1814}, {fifo, 51, 1824}, {empty, 0, 2767}};
    for (const auto &c : cases) {
        Sample s = Take(c.path, 999);
        ASSERT_EQ(s.rc, 0) << c.path;
        EXPECT_EQ(s.size, 0) << c.path;
        EXPECT_EQ(s.pos, c.pos) << c.path;
        EXPECT_EQ(s.sum, c.sum) << c.path;
    }
    struct stat st;
    // Only the first candidate that exists as a block device is checked; on a machine with none,
    // this half checks nothing.
    for (const char *dev : {"/dev/loop0", "/dev/vda", "/dev/sda"}) {
        if (::stat(dev, &st) == 0 && S_ISBLK(st.st_mode)) {
            Sample s = Take(dev, -1);
            EXPECT_EQ(s.rc, 0);
            EXPECT_EQ(s.size, 0);
            EXPECT_EQ(s.pos, 117);
            EXPECT_EQ(s.sum, 2552);
            break;
        }
    }
}

// A link is listed by its own length; its target (missing here) is never opened.
TEST(ChecksumSample, SymbolicLinkIsNotFollowed) {
    kelo::testing::TempDir dir;
    std::string link = dir / "link";
    ASSERT_EQ(::symlink("missing-target", link.c_str()), 0);
    // "missing-target" is 14 characters, so size 14 plus offset 5 requests 19, and the reported
    // sum is the offset 5 itself.
    Sample s = Take(link, 14 + 5);
    ASSERT_EQ(s.rc, 0);
    EXPECT_EQ(s.size, 14);
    EXPECT_EQ(s.pos, 5);
    EXPECT_EQ(s.sum, 5);
}

TEST(ChecksumSample, Failures) {
    kelo::testing::TempDir dir;
    std::string file = dir.Write("f", "0123456789");
    EXPECT_EQ(Take(dir / "missing", 10).rc, ERR_STAT_FAILED);
    // 9 is below the ten-byte size, so the request cannot be read as size plus offset and is
    // refused.
    EXPECT_EQ(Take(file, 9).rc, KELO_CHECKSUM_ERR_BAD_POS) << "position below the size accepted";
    int64_t pos = 10;
    int64_t sum = 0;
    EXPECT_NE(KELOChecksumSample(file.c_str(), &pos, &sum, nullptr), 0);
}

// A random offset, sampled again at the position a list records, gives the same sum.
TEST(ChecksumSample, RandomOffsetRoundTrips) {
    kelo::testing::TempDir dir;
    std::string content;
    for (int i = 0; i < 300; ++i) content += static_cast<char>(i * 7);
    std::string file = dir.Write("f", content);
    for (int i = 0; i < 20; ++i) {
        Sample first = Take(file, -1);
        ASSERT_EQ(first.rc, 0);
        ASSERT_GE(first.pos, 0);
        ASSERT_LE(first.pos + 4, first.size);
        Sample again = Take(file, first.size + first.pos);
        ASSERT_EQ(again.rc, 0);
        EXPECT_EQ(again.pos, first.pos);
        EXPECT_EQ(again.sum, first.sum);
    }
}

}  // namespace
