// Copies that keep holes: a package or an image that is mostly holes must cost what it
// holds, and a copy put back over a device must leave zeros where the copy had a hole.
#include "internal/files/sparse_copy.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "internal/base/owners.h"
#include "unit/temp_dir.h"

namespace {

using kelo::CopySparse;
using kelo::UniqueFd;
using kelo::testing::TempDir;

constexpr off_t kMiB = 1 << 20;

struct Piece {
    off_t at;
    std::string bytes;
};

// A file of size bytes holding only the pieces; the rest is holes.
void MakeSparse(const std::string &path, off_t size, const std::vector<Piece> &pieces) {
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600));
    ASSERT_TRUE(fd.valid());
    ASSERT_EQ(::ftruncate(fd.get(), size), 0);
    for (const auto &p : pieces)
        ASSERT_EQ(::pwrite(fd.get(), p.bytes.data(), p.bytes.size(), p.at),
                  static_cast<ssize_t>(p.bytes.size()));
}

std::string Bytes(const std::string &path) {
    return kelo::testing::ReadFile(path);
}

off_t Allocated(const std::string &path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0);
    return st.st_blocks * 512;
}

struct Layout {
    const char *name;
    off_t size;
    std::vector<Piece> pieces;
};

const std::vector<Layout> &Layouts() {
    static const std::vector<Layout> layouts = {
        {"empty", 0, {}},
        {"only a hole", 16 * kMiB, {}},
        {"data, hole, data", 16 * kMiB, {{0, std::string(5000, 'a')}, {10 * kMiB, "end"}}},
        {"a hole before the last byte", 16 * kMiB, {{16 * kMiB - 1, "z"}}},
        {"data larger than the copy's buffer", 3 * kMiB + 7,
         {{0, std::string(3 * kMiB + 7, 'q')}}},
    };
    return layouts;
}

TEST(SparseCopy, SameBytesAndHolesStayHoles) {
    for (const auto &l : Layouts()) {
        SCOPED_TRACE(l.name);
        TempDir dir;
        MakeSparse(dir / "from", l.size, l.pieces);
        UniqueFd from(::open((dir / "from").c_str(), O_RDONLY));
        UniqueFd to(::open((dir / "to").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600));
        ASSERT_TRUE(CopySparse(from.get(), to.get()));
        EXPECT_EQ(Bytes(dir / "to"), Bytes(dir / "from"));
        // Holes cost nothing: the copy takes no more than the original, give or take a
        // block of each piece.
        EXPECT_LE(Allocated(dir / "to"), Allocated(dir / "from") + 64 * 1024);
    }
}

// Over a file that already holds data (as a device does), the holes of the copy must
// become zeros there: the fill is asked for exactly those ranges.
TEST(SparseCopy, FillPutsZerosWhereTheCopyHasHoles) {
    for (const auto &l : Layouts()) {
        SCOPED_TRACE(l.name);
        TempDir dir;
        MakeSparse(dir / "from", l.size, l.pieces);
        MakeSparse(dir / "device", l.size, {{0, std::string(static_cast<size_t>(l.size), 'X')}});
        UniqueFd from(::open((dir / "from").c_str(), O_RDONLY));
        UniqueFd to(::open((dir / "device").c_str(), O_WRONLY));
        off_t filled = 0;
        auto fill = [&filled](int fd, off_t start, off_t length) {
            filled += length;
            return ::fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, start, length) == 0;
        };
        ASSERT_TRUE(CopySparse(from.get(), to.get(), fill));
        EXPECT_EQ(Bytes(dir / "device"), Bytes(dir / "from"));
        off_t data = 0;
        for (const auto &p : l.pieces) data += static_cast<off_t>(p.bytes.size());
        EXPECT_LE(filled, l.size - data);
    }
}

TEST(SparseCopy, AFailingFillFailsTheCopy) {
    TempDir dir;
    MakeSparse(dir / "from", 8 * kMiB, {{4 * kMiB, "x"}});
    MakeSparse(dir / "device", 8 * kMiB, {});
    UniqueFd from(::open((dir / "from").c_str(), O_RDONLY));
    UniqueFd to(::open((dir / "device").c_str(), O_WRONLY));
    EXPECT_FALSE(CopySparse(from.get(), to.get(), [](int, off_t, off_t) {
        errno = EIO;
        return false;
    }));
}

}  // namespace
