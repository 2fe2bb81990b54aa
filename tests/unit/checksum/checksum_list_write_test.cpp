/*
 * Tests for building, formatting and writing checksum entries. An entry is made by running a cksum
 * program from the package directory and keeping its last output line, then sampling the file for
 * a position and a sum; formatting turns an entry into one text line, and a trailer line carries
 * totals over the entries. KELOChecksumListWrite writes the lines, trailer optional, to
 * checksum.kelo in a directory. The file is replaced as a whole, never truncated, and leaves no
 * temporary file behind. Failures return an error code that KLIBCErrGet also reports afterwards.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "internal/base/sys_paths.h"
#include "internal/text/checksum_entry.h"
#include "kelo/checksum.h"
#include "kelo/err.h"
#include "unit/temp_dir.h"

namespace {

using kelo::testing::ReadFile;
using kelo::testing::TempDir;

// A cksum that checks its options, works only from the file's directory, prints a
// line of noise before the real one and may be told to fail.
constexpr const char *kFakeCksum =
    "#!/bin/sh\n"
    "[ \"$1\" = -o ] && [ \"$2\" = 3 ] || exit 9\n"
    "[ -e fail ] && exit 4\n"
    "echo noise\n"
    "echo \"4242 $(wc -c < \"$3\" | tr -d ' ') $3\"\n";

// Writes the script at rel under dir and makes it executable, because the entry code runs it as a
// program. The script exits 9 unless its first two arguments are "-o 3", so a wrong option set
// fails the test.
std::string InstallFakeCksum(const TempDir &dir, const std::string &rel) {
    std::string path = dir.Write(rel, kFakeCksum);
    ::chmod(path.c_str(), 0755);
    return path;
}

// Builds an entry by hand for the formatting and writing tests, skipping the cksum run. The line
// must fit szCksumLine, since strcpy does not check.
KELOChecksumEntry Entry(const char *line, int64_t size, int64_t pos, int64_t sum) {
    KELOChecksumEntry e{};
    std::strcpy(e.szCksumLine, line);
    e.llSize = size;
    e.llPos = pos;
    e.llSum = sum;
    return e;
}

// "kernel image bytes" is 18 bytes, so the last line the script prints is "4242 18 zImage"; the
// "noise" line above it must be dropped. The script reads "$3" as a relative name, so this passes
// only if cksum runs from pkg.
TEST(ChecksumEntryMake, TakesCksumLastLineAndSamples) {
    TempDir dir;
    std::string cksum = InstallFakeCksum(dir, "bin/cksum");
    std::string pkg = (dir.path() / "pkg").string();
    dir.Write("pkg/zImage", "kernel image bytes");
    KELOChecksumEntry e{};
    ASSERT_EQ(kelo::ChecksumEntryMakeWith(cksum.c_str(), pkg.c_str(), "zImage", &e), 0);
    EXPECT_STREQ(e.szCksumLine, "4242 18 zImage");
    EXPECT_EQ(e.llSize, 18);
    int64_t pos = e.llPos;
    int64_t sum = 0;
    int64_t size = 0;
    ASSERT_EQ(KELOChecksumSample((pkg + "/zImage").c_str(), &pos, &sum, &size), 0);
    EXPECT_EQ(e.llPos, 18 + pos) << "position is the size plus the sampled offset";
    EXPECT_EQ(e.llSum, sum);
}

TEST(ChecksumEntryMake, Failures) {
    TempDir dir;
    std::string cksum = InstallFakeCksum(dir, "bin/cksum");
    std::string pkg = (dir.path() / "pkg").string();
    dir.Write("pkg/zImage", "abc");
    KELOChecksumEntry e{};
    // An empty name is refused before anything runs. A missing program and a script that exits 4
    // (a file named fail in pkg) both give ERR_SYSCALL_FAILED, and KLIBCErrGet keeps that last
    // code.
    EXPECT_EQ(kelo::ChecksumEntryMakeWith(cksum.c_str(), pkg.c_str(), "", &e), ERR_BAD_PARAMETERS);
    EXPECT_EQ(kelo::ChecksumEntryMakeWith((dir / "bin/none").c_str(), pkg.c_str(), "zImage", &e),
              ERR_SYSCALL_FAILED)
        << "a cksum that cannot start";
    dir.Write("pkg/fail", "");
    EXPECT_EQ(kelo::ChecksumEntryMakeWith(cksum.c_str(), pkg.c_str(), "zImage", &e),
              ERR_SYSCALL_FAILED)
        << "a cksum that exits non-zero";
    EXPECT_EQ(KLIBCErrGet(), ERR_SYSCALL_FAILED);
}

// The tool's own entry point runs the appliance's /usr/bin/cksum.
TEST(ChecksumEntryMake, UsesTheSystemCksum) {
    // SetSysPathRoot places the system paths under this temporary root, so the real entry point
    // finds the script at usr/bin/cksum. It is reset before the asserts, so a failure cannot leave
    // later tests pointed at the root. "archive" is 7 bytes, hence "4242 7 KeloUpgrade.tar".
    TempDir root;
    InstallFakeCksum(root, "usr/bin/cksum");
    root.Write("dev/null", "");
    root.Write("volume1/KeloUpgrade.tar", "archive");
    kelo::test::SetSysPathRoot(root.path().c_str());
    KELOChecksumEntry e{};
    int rc = KELOChecksumEntryMake((root / "volume1").c_str(), "KeloUpgrade.tar", &e);
    kelo::test::SetSysPathRoot(nullptr);
    ASSERT_EQ(rc, 0);
    EXPECT_STREQ(e.szCksumLine, "4242 7 KeloUpgrade.tar");
}

TEST(ChecksumFormat, EntryAndTrailerLines) {
    KELOChecksumEntry e = Entry("3014688573 18 zImage", 18, 21, 411);
    char line[64];
    // The line "3014688573 18 zImage 21 411\n" has 28 characters, and 28 is returned, which does
    // not count the terminating NUL. With a buffer of exactly 28 there is no room for that NUL, so
    // -1 is returned instead.
    EXPECT_EQ(KELOChecksumEntryFormat(&e, line, sizeof line), 28);
    EXPECT_STREQ(line, "3014688573 18 zImage 21 411\n");
    EXPECT_EQ(KELOChecksumEntryFormat(&e, line, 28), -1) << "a cut line must not be produced";
    // The trailer's three numbers are copied into "# Kelocksum a b c"; a 10-byte buffer cannot
    // hold it, so -1 comes back.
    EXPECT_GT(KELOChecksumTrailerFormat(30, 41, 822, line, sizeof line), 0);
    EXPECT_STREQ(line, "# Kelocksum 30 41 822\n");
    EXPECT_EQ(KELOChecksumTrailerFormat(30, 41, 822, line, 10), -1);
}

TEST(ChecksumListWrite, WritesEntriesInOrderWithOptionalTrailer) {
    TempDir dir;
    KELOChecksumEntry entries[] = {Entry("1 18 zImage", 18, 21, 411),
                                   Entry("2 12 rd.gz", 12, 20, 300)};
    // With the trailer flag set, its totals are the sums over the entries: 18+12 = 30 sizes, 21+20
    // = 41 positions, 411+300 = 711 sums.
    ASSERT_EQ(KELOChecksumListWrite(dir.path().c_str(), entries, 2, 1), 0);
    EXPECT_EQ(ReadFile(dir / "checksum.kelo"),
              "1 18 zImage 21 411\n2 12 rd.gz 20 300\n# Kelocksum 30 41 711\n");
    // Rewriting replaces the whole list: one entry, no trailer, as the hand-over writes
    // it. The old list is never truncated in place: a reader that holds it (as a cut
    // power would leave the medium) still finds every old line.
    std::ifstream old(dir / "checksum.kelo");
    ASSERT_EQ(KELOChecksumListWrite(dir.path().c_str(), entries, 1, 0), 0);
    EXPECT_EQ(ReadFile(dir / "checksum.kelo"), "1 18 zImage 21 411\n");
    std::string oldText((std::istreambuf_iterator<char>(old)), std::istreambuf_iterator<char>());
    EXPECT_EQ(oldText, "1 18 zImage 21 411\n2 12 rd.gz 20 300\n# Kelocksum 30 41 711\n");
    // The new list is written under this hidden name and put in place afterwards; the name must
    // not remain once the write succeeds.
    EXPECT_FALSE(std::filesystem::exists(dir / ".checksum.kelo.kelo-new"));
}

TEST(ChecksumListWrite, Failures) {
    TempDir dir;
    KELOChecksumEntry entries[] = {Entry("1 18 zImage", 18, 21, 411)};
    // A directory that does not exist gives ERR_OPEN_FAILED, which is also left for KLIBCErrGet. A
    // null directory or a null entry array is refused with ERR_BAD_PARAMETERS.
    EXPECT_EQ(KELOChecksumListWrite((dir / "missing").c_str(), entries, 1, 0), ERR_OPEN_FAILED);
    EXPECT_EQ(KLIBCErrGet(), ERR_OPEN_FAILED);
    EXPECT_EQ(KELOChecksumListWrite(nullptr, entries, 1, 0), ERR_BAD_PARAMETERS);
    EXPECT_EQ(KELOChecksumListWrite(dir.path().c_str(), nullptr, 1, 0), ERR_BAD_PARAMETERS);
}

}  // namespace
