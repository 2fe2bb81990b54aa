// Verification of a directory's checksum list against its files, with a cksum stand-in
// under a temporary system root that prints a fixed CRC and the real size.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "internal/base/log.h"
#include "internal/text/checksum_entry.h"
#include "kelo/boot.h"
#include "kelo/checksum.h"
#include "kelo/err.h"
#include "unit/isolated_child.h"
#include "unit/sys_root.h"

namespace {

namespace fs = std::filesystem;

// Prints the CRC held in /cksum.crc (4242 without it), the size and the path; records
// every path it is given; fails when /cksum.fail exists.
constexpr const char *kFakeCksum =
    "#!/bin/sh\n"
    "R=\"$(dirname \"$0\")/../..\"\n"
    "[ \"$1\" = -o ] && [ \"$2\" = 3 ] || exit 9\n"
    "echo \"$3\" >> \"$R/cksum.calls\"\n"
    "[ -e \"$R/cksum.fail\" ] && exit 1\n"
    "crc=4242; [ -e \"$R/cksum.crc\" ] && crc=$(cat \"$R/cksum.crc\")\n"
    "echo \"$crc $(wc -c < \"$3\" | tr -d ' ') $3\"\n";

// Fixture with a system root that holds the cksum script and a part directory to verify; its
// helpers write files and the list there and build entry lines and trailers from the sample
// function, so each case only alters what it tests.
class ChecksumVerifyTest : public ::testing::Test {
  public:
    // The script goes to usr/bin/cksum under the root because verification runs it from there, as
    // removing it later shows; it must be executable and refuses any call other than "cksum -o 3
    // path".
    ChecksumVerifyTest() {
        std::string cksum = root.Write("usr/bin/cksum", kFakeCksum);
        ::chmod(cksum.c_str(), 0755);
        dir = root / "part";
        fs::create_directories(dir);
    }

    std::string Put(const std::string &name, const std::string &content) {
        return root.Write("part/" + name, content);
    }
    // A matching entry line for a file of the directory, sampled at offset.
    std::string Line(const std::string &name, int64_t offset = 0, const std::string &crc = "4242") {
        // Builds the fields CRC, SIZE, NAME, POS and SUM, where POS is the requested st_size +
        // offset rather than the position the sample reports; for the 18-byte zImage with offset 5
        // the line reads "4242 18 zImage 23 S", with S the sum sampled there.
        std::string path = dir + "/" + name;
        struct stat st;
        ::lstat(path.c_str(), &st);
        int64_t pos = st.st_size + offset;
        int64_t sum = 0;
        int64_t size = 0;
        EXPECT_EQ(KELOChecksumSample(path.c_str(), &pos, &sum, &size), 0) << name;
        return crc + " " + std::to_string(size) + " " + name + " " +
               std::to_string(st.st_size + offset) + " " + std::to_string(sum);
    }
    // The trailer of the given entry lines, with a total changed by delta.
    static std::string Trailer(const std::vector<std::string> &lines, int which = -1, int delta = 0,
                               const std::string &head = "# ") {
        // Totals of SIZE, POS and SUM in that order; which picks one of them (0, 1 or 2) to shift
        // by delta, so the single entry "4242 18 zImage 18 S" gives "# Kelocksum 18 18 S" and no
        // entries give "# Kelocksum 0 0 0".
        int64_t totals[3] = {0, 0, 0};
        for (const auto &l : lines) {
            std::istringstream in(l);
            std::string crc, size, name, pos, sum;
            in >> crc >> size >> name >> pos >> sum;
            totals[0] += std::stoll(size);
            totals[1] += std::stoll(pos);
            totals[2] += std::stoll(sum);
        }
        if (which >= 0) totals[which] += delta;
        return head + "Kelocksum " + std::to_string(totals[0]) + " " + std::to_string(totals[1]) +
               " " + std::to_string(totals[2]) + "\n";
    }
    // The verifier reads its list as checksum.kelo inside the verified directory.
    void List(const std::string &text) { root.Write("part/checksum.kelo", text); }
    int Verify() { return KELOChecksumVerify(dir.c_str()); }

    kelo::testing::SysRoot root;
    std::string dir;
};

// Each case names its fault, builds the list text through the fixture, and gives the code both
// verifiers must return.
struct ListCase {
    const char *fault;
    std::function<std::string(ChecksumVerifyTest &)> list;  // files are made inside
    int code;
};

// The list's own rules: trailer, totals, empty lines, textual comparison and the
// limits of each field, with the files it names all present and intact.
TEST_F(ChecksumVerifyTest, ListRules) {
    Put("zImage", "kernel image bytes");
    Put("rd.gz", "ramdisk");
    Put("tiny", "abc");
    fs::create_symlink("nowhere/at/all", dir + "/link");
    std::vector<ListCase> cases = {
        {"one entry, no trailer", [](auto &t) { return t.Line("zImage") + "\n"; }, 0},
        {"last line without a line feed", [](auto &t) { return t.Line("zImage"); }, 0},
        {"two entries, no trailer",
         [](auto &t) { return t.Line("zImage", 3) + "\n" + t.Line("rd.gz", 1) + "\n"; }, 0},
        {"entries and their trailer",
         [](auto &t) {
             auto a = t.Line("zImage", 5), b = t.Line("rd.gz");
             return a + "\n" + b + "\n" + Trailer({a, b});
         },
         0},
        {"blanks and tabs before the keyword",
         [](auto &t) {
             auto a = t.Line("zImage");
             return a + "\n" + Trailer({a}, -1, 0, "# \t ");
         },
         0},
        {"nothing after the trailer is read",
         [](auto &t) {
             auto a = t.Line("zImage");
             return a + "\n" + Trailer({a}) + "\n\ngarbage\n";
         },
         0},
        {"leading blanks and runs of tabs between fields",
         [](auto &t) {
             std::string l = t.Line("zImage");
             // Every blank becomes a tab, so with the leading run the line mixes blanks and tabs
             // as separators.
             for (auto &c : l) c = c == ' ' ? '\t' : c;
             return "  \t" + l + "\n";
         },
         0},
        {"three-byte file: offset 0, three bytes and a zero",
         [](auto &) {
             // 'a' + 'b' + 'c' is 97 + 98 + 99 = 294; POS 3 equals the size, so the sample starts
             // at 0 and covers only three bytes.
             return std::string("4242 3 tiny 3 ") + std::to_string('a' + 'b' + 'c') + "\n";
         },
         0},
        {"symbolic link: its length, sum equal to the offset, target never read",
         [](auto &) { return std::string("0 14 link 20 6\n"); }, 0},
        {"empty list", [](auto &) { return std::string(); }, KELO_CHECKSUM_ERR_MISMATCH},
        {"trailer only", [](auto &) { return Trailer({}); }, KELO_CHECKSUM_ERR_MISMATCH},
        {"size total off by one",
         [](auto &t) {
             auto a = t.Line("zImage");
             return a + "\n" + Trailer({a}, 0, 1);
         },
         KELO_CHECKSUM_ERR_MISMATCH},
        {"position total off by one",
         [](auto &t) {
             auto a = t.Line("zImage");
             return a + "\n" + Trailer({a}, 1, -1);
         },
         KELO_CHECKSUM_ERR_MISMATCH},
        {"sum total off by one",
         [](auto &t) {
             auto a = t.Line("zImage");
             return a + "\n" + Trailer({a}, 2, 1);
         },
         KELO_CHECKSUM_ERR_MISMATCH},
        {"keyword with a character appended",
         [](auto &t) {
             auto a = t.Line("zImage");
             std::string tr = Trailer({a});
             // Replaces the nine characters of the keyword with ten, so only the exact keyword is
             // taken as a trailer.
             return a + "\n" + tr.replace(tr.find("Kelocksum"), 9, "Kelocksumx");
         },
         KELO_CHECKSUM_ERR_MISMATCH},
        {"trailer missing a total",
         [](auto &t) {
             auto a = t.Line("zImage");
             std::string tr = Trailer({a});
             // Cutting at the last blank drops the sum total, leaving a trailer with two numbers.
             return a + "\n" + tr.substr(0, tr.rfind(' ')) + "\n";
         },
         KELO_CHECKSUM_ERR_MISMATCH},
        {"trailer after blanks is not a trailer",
         [](auto &t) {
             auto a = t.Line("zImage");
             // The blank after the line feed makes the trailer line start with a blank instead of
             // '#'.
             return a + "\n " + Trailer({a});
         },
         KELO_CHECKSUM_ERR_MISMATCH},
        {"empty line before the end",
         [](auto &t) { return t.Line("zImage") + "\n\n" + t.Line("rd.gz") + "\n"; },
         KELO_CHECKSUM_ERR_MISMATCH},
        {"CRC with a leading zero", [](auto &t) { return t.Line("zImage", 0, "04242") + "\n"; },
         KELO_CHECKSUM_ERR_MISMATCH},
        {"CRC of another file", [](auto &t) { return t.Line("zImage", 0, "4243") + "\n"; },
         KELO_CHECKSUM_ERR_MISMATCH},
        {"SIZE with a leading zero",
         [](auto &t) {
             std::string l = t.Line("zImage");
             // The first " 18 " is the SIZE field, since the POS field that also reads 18 follows
             // the name; the value is unchanged as a number but differs as text.
             return l.replace(l.find(" 18 "), 4, " 018 ") + "\n";
         },
         KELO_CHECKSUM_ERR_MISMATCH},
        {"SUM off by one",
         [](auto &t) {
             std::string l = t.Line("zImage");
             size_t at = l.rfind(' ') + 1;
             // Raises the last field, the SUM, by one.
             return l.substr(0, at) + std::to_string(std::stoll(l.substr(at)) + 1) + "\n";
         },
         KELO_CHECKSUM_ERR_MISMATCH},
        {"POS smaller than the size", [](auto &) { return std::string("4242 18 zImage 17 0\n"); },
         KELO_CHECKSUM_ERR_BAD_POS},
        {"negative POS", [](auto &) { return std::string("4242 18 zImage -5 0\n"); },
         KELO_CHECKSUM_ERR_BAD_POS},
        {"negative SUM",
         [](auto &t) {
             std::string l = t.Line("zImage");
             return l.substr(0, l.rfind(' ')) + " -1\n";
         },
         KELO_CHECKSUM_ERR_MISMATCH},
        {"overflowing POS",
         [](auto &) { return std::string("4242 18 zImage 99999999999999999999999 0\n"); },
         KELO_CHECKSUM_ERR_MISMATCH},
        {"missing fields", [](auto &) { return std::string("4242 18 zImage 18\n"); },
         KELO_CHECKSUM_ERR_MISMATCH},
        {"a 100,000-character line",
         [](auto &t) { return t.Line("zImage") + std::string(100000, 'x') + "\n"; },
         KELO_CHECKSUM_ERR_MISMATCH},
        {"NUL byte inside a line",
         [](auto &t) {
             std::string l = t.Line("zImage");
             // Index 2 falls inside the CRC field "4242".
             l[2] = '\0';
             return l + "\n";
         },
         KELO_CHECKSUM_ERR_MISMATCH},
        {"CRLF line ends", [](auto &t) { return t.Line("zImage") + "\r\n"; },
         KELO_CHECKSUM_ERR_MISMATCH},
        {"name leaving the directory",
         [](auto &t) {
             // The outside file has the same bytes as zImage, so size, CRC and sum all agree and
             // only the name decides the result.
             t.root.Write("outside", "kernel image bytes");
             std::string l = t.Line("zImage");
             return l.replace(l.find("zImage"), 6, "../outside") + "\n";
         },
         KELO_CHECKSUM_ERR_MISMATCH},
        {"name of 256 characters",
         [](auto &) { return "4242 1 " + std::string(256, 'n') + " 1 1\n"; },
         KELO_CHECKSUM_ERR_MISMATCH},
        {"listed file missing", [](auto &) { return std::string("4242 18 gone 18 0\n"); },
         ERR_STAT_FAILED},
        // Only the CRC would be read, but it would be read from anywhere.
        {"name reaching outside through a link to a directory",
         [](auto &t) {
             t.root.Write("elsewhere/secret", "root only bytes");
             // Removing sub first lets the directory link be created even if the name is taken.
             fs::remove(t.dir + "/sub");
             fs::create_directory_symlink(t.root / "elsewhere", t.dir + "/sub");
             // Line samples the secret through the link, so every field matches that file, and the
             // entry must still fail with ERR_STAT_FAILED.
             return t.Line("sub/secret") + "\n";
         },
         ERR_STAT_FAILED},
        {"name in a real subdirectory",
         [](auto &t) {
             // Write creates missing parents, as it does for usr/bin/cksum, so this name passes
             // through real directories only.
             t.Put("efi/boot/loader", "loader bytes");
             return t.Line("efi/boot/loader") + "\n";
         },
         0},
    };
    for (auto &tc : cases) {
        SCOPED_TRACE(tc.fault);
        const std::string text = tc.list(*this);
        List(text);
        EXPECT_EQ(Verify(), tc.code);
        // The verifier of one line (the package checker's) follows the same rules.
        const size_t lf = text.find('\n');
        // ChecksumVerifyLine takes one line without its line feed, so it is checked only for texts
        // of at most one line; substr(0, npos) hands over the whole text, which for the empty list
        // is the empty string.
        if (lf == std::string::npos || lf + 1 == text.size()) {
            EXPECT_EQ(
                kelo::ChecksumVerifyLine(dir.c_str(), text.substr(0, lf), kelo::CksumOutputOf),
                tc.code);
        }
    }
}

TEST_F(ChecksumVerifyTest, MissingDirectoryOrListAndFailingCksum) {
    EXPECT_EQ(KELOChecksumVerify(nullptr), KELO_CHECKSUM_ERR_NO_DIR);
    EXPECT_EQ(KELOChecksumVerify(""), KELO_CHECKSUM_ERR_NO_DIR);
    EXPECT_EQ(Verify(), ERR_OPEN_FAILED) << "no list";
    ASSERT_EQ(::mkfifo((dir + "/checksum.kelo").c_str(), 0644), 0);
    EXPECT_EQ(Verify(), ERR_OPEN_FAILED) << "a FIFO as the list is refused, not waited on";
    fs::remove(dir + "/checksum.kelo");
    // 250 slashes still name the root directory, so only the length of the list path built from it
    // can make the open fail.
    EXPECT_EQ(KELOChecksumVerify(std::string(250, '/').c_str()), ERR_OPEN_FAILED)
        << "list path longer than its buffer";

    Put("zImage", "kernel image bytes");
    List(Line("zImage") + "\n");
    ASSERT_EQ(Verify(), 0);
    // The script exits 1 whenever cksum.fail exists at the root.
    root.Write("cksum.fail", "");
    EXPECT_EQ(Verify(), ERR_SYSCALL_FAILED) << "cksum exits non-zero";
    // With the script gone nothing can run, and that is reported with the same code as a failing
    // run.
    fs::remove(root.At("/usr/bin/cksum"));
    EXPECT_EQ(Verify(), ERR_SYSCALL_FAILED) << "cksum cannot start";
}

TEST_F(ChecksumVerifyTest, EveryEntryIsRunThroughCksumAndTheScratchFileKeepsTheLast) {
    Put("zImage", "kernel image bytes");
    Put("rd.gz", "ramdisk");
    List(Line("zImage") + "\n" + Line("rd.gz") + "\n");
    ASSERT_EQ(Verify(), 0);
    // The record shows one cksum run per entry, in list order, each given the full path under the
    // directory.
    EXPECT_EQ(kelo::testing::ReadFile(root.At("/cksum.calls")),
              dir + "/zImage\n" + dir + "/rd.gz\n");
    // "ramdisk" is 7 bytes; the scratch file under the root's tmp holds only the output for the
    // last entry, so each run replaces it.
    EXPECT_EQ(kelo::testing::ReadFile(root.At("/tmp/cksum.tmp")), "4242 7 " + dir + "/rd.gz\n");
}

// What another user may have put at the scratch name first: a link is replaced, never
// written through, a FIFO never blocks, a directory fails the verification.
TEST_F(ChecksumVerifyTest, PlantedScratchNames) {
    Put("zImage", "kernel image bytes");
    List(Line("zImage") + "\n");
    std::string scratch = root.At("/tmp/cksum.tmp");
    std::string victim = root.Write("victim", "precious");

    // After the run victim keeps its bytes and the scratch name is no longer a link, so the
    // scratch file was created anew rather than written through.
    ASSERT_EQ(::symlink(victim.c_str(), scratch.c_str()), 0);
    EXPECT_EQ(Verify(), 0) << "link";
    EXPECT_EQ(kelo::testing::ReadFile(victim), "precious");
    EXPECT_FALSE(fs::is_symlink(scratch));

    fs::remove(scratch);
    // A hard link shares victim's inode, so any write into the scratch file in place would show in
    // victim, which must stay "precious".
    ASSERT_EQ(::link(victim.c_str(), scratch.c_str()), 0);
    EXPECT_EQ(Verify(), 0) << "hard link";
    EXPECT_EQ(kelo::testing::ReadFile(victim), "precious");

    fs::remove(scratch);
    ASSERT_EQ(::mkfifo(scratch.c_str(), 0666), 0);
    EXPECT_EQ(Verify(), 0) << "FIFO";

    fs::remove(scratch);
    fs::create_directory(scratch);
    EXPECT_EQ(Verify(), ERR_SYSCALL_FAILED) << "directory";
}

// Faults of the file system under the list: a write to the scratch file that stops
// short, and a file that yields fewer bytes than its size promises.
TEST_F(ChecksumVerifyTest, ShortWriteAndShortRead) {
    Put("zImage", "kernel image bytes");
    List(Line("zImage") + "\n");
    KELO_RUN_ISOLATED([&] {
        kelo::testing::ChildChecks c;
        ::signal(SIGXFSZ, SIG_IGN);
        // Four bytes cannot hold the cksum output "4242 18" plus the path, so writing it to the
        // scratch file stops short.
        struct rlimit lim = {4, 4};
        ::setrlimit(RLIMIT_FSIZE, &lim);
        c.Eq(Verify(), ERR_WRITE_FAILED, "cksum output cut short");
        return c.Failures();
    });

    // A sysfs attribute claims a page but holds a few bytes.
    const char *attr = "/sys/kernel/mm/transparent_hugepage/enabled";
    struct stat st;
    // The attribute must claim at least the 4096 bytes the list gives as SIZE, or the case cannot
    // be built.
    if (::stat(attr, &st) != 0 || st.st_size < 4096) GTEST_SKIP() << "no sysfs attribute";
    Put("attr", "");
    // POS 8000 is 4096 plus an offset of 3904, so the sample asks for bytes far beyond the few the
    // attribute yields.
    List("4242 4096 attr 8000 0\n");
    root.Write("cksum.crc", "4242");
    KELO_RUN_ISOLATED([&] {
        kelo::testing::ChildChecks c;
        if (::mount(attr, (dir + "/attr").c_str(), nullptr, MS_BIND, nullptr) != 0)
            return std::string("SKIP:bind mount failed");
        c.Eq(Verify(), ERR_READ_FAILED, "short read");
        return c.Failures();
    });
}

TEST_F(ChecksumVerifyTest, BootVerifyReducesToMinusOneAndLogs) {
    std::vector<std::string> logs;
    // The sink collects every logged text so the test can count lines and search their wording.
    kelo::test::SetLogSink([&](int, const std::string &t) { logs.push_back(t); });
    Put("zImage", "kernel image bytes");
    List(Line("zImage") + "\n");
    EXPECT_EQ(KELOBootVerifyPatch(dir.c_str()), 0);
    EXPECT_TRUE(logs.empty());
    // CRC "1" differs from the 4242 the script prints, so verification fails, the boot wrapper
    // returns -1, and exactly one line is logged.
    List(Line("zImage", 0, "1") + "\n");
    EXPECT_EQ(KELOBootVerifyPatch(dir.c_str()), -1);
    ASSERT_EQ(logs.size(), 1u);
    EXPECT_NE(logs[0].find("KELOBootVerifyPatch("), std::string::npos);
    EXPECT_NE(logs[0].find("): fail to copy checksum file."), std::string::npos);
    // Clearing the sink stops it from referring to logs once this test's locals are gone.
    kelo::test::SetLogSink({});
}

// The factory partition's two lists: which the mask selects, and the loader's first.
TEST_F(ChecksumVerifyTest, FactoryVerifyByMask) {
    std::string top = root.At("/tmp/bootmnt");
    root.Write("tmp/bootmnt/EFI/boot/bootx64.efi", "loader bytes");
    root.Write("tmp/bootmnt/zImage", "factory kernel");
    root.Write("tmp/bootmnt/EFI/boot/checksum.kelo",
               "4242 12 bootx64.efi 12 " + std::to_string('l' + 'o' + 'a' + 'd') + "\n");
    // Returns the calls recorded since the last read and deletes the record, so each check sees
    // only the paths one verification passed to cksum.
    auto calls = [&] {
        std::string c = kelo::testing::ReadFile(root.At("/cksum.calls"));
        fs::remove(root.At("/cksum.calls"));
        return c;
    };
    std::vector<std::string> logs;
    kelo::test::SetLogSink([&](int, const std::string &t) { logs.push_back(t); });

    EXPECT_EQ(KELOFactoryVerifyPatch(0), -1);
    EXPECT_NE(logs.back().find("invalid parameters."), std::string::npos);

    EXPECT_EQ(KELOFactoryVerifyPatch(1), 0) << "top list missing but not asked for";
    // Mask 1 verifies only the loader's list under EFI/boot, whose entry is joined to its
    // directory with a doubled slash.
    EXPECT_EQ(calls(), top + "/EFI/boot//bootx64.efi\n");

    // Mask 3 adds the top list; the single recorded call shows the loader's list is still verified
    // first, and the missing top list then fails the call.
    EXPECT_EQ(KELOFactoryVerifyPatch(3), -1) << "top list missing";
    EXPECT_EQ(logs.back().rfind("KELOFactoryVerifyPatch(", 0), 0u) << logs.back();
    EXPECT_NE(logs.back().find("): fail to verify checksum."), std::string::npos);
    EXPECT_EQ(calls(), top + "/EFI/boot//bootx64.efi\n");

    root.Write("tmp/bootmnt/checksum.kelo",
               "4242 14 zImage 14 " + std::to_string('f' + 'a' + 'c' + 't') + "\n");
    EXPECT_EQ(KELOFactoryVerifyPatch(3), 0);
    EXPECT_EQ(calls(), top + "/EFI/boot//bootx64.efi\n" + top + "/zImage\n");
    EXPECT_EQ(KELOFactoryVerifyPatch(2), 0);
    // Mask 2 verifies only the top list.
    EXPECT_EQ(calls(), top + "/zImage\n");
    kelo::test::SetLogSink({});
}

}  // namespace
