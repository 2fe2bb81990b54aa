// What package authors use: kelo-mkpkg --check on sound and broken packages, its
// admission verdict against a real rehearsal, a rehearsal from a two-line description,
// and kelo-sim --json.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <json-c/json.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <thread>

#include "internal/proc/spawn.h"
#include "sim/appliance/appliance.h"
#include "sim/rehearsal/description.h"
#include "unit/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using kelo::testing::ReadFile;
using kelo::testing::TempDir;

// Result of one command-line run: the exit status and everything the child wrote to standard
// output. Standard error is not captured unless the caller redirects it.
struct CliRun {
    // Stays -1 until Cli fills it from ExitStatusOrMinus1.
    int status = -1;
    std::string out;
};

// Runs argv to completion and returns its status and captured standard output. Every kelo-mkpkg
// and kelo-sim call in these tests goes through here, or through Check, which calls it.
CliRun Cli(std::vector<std::string> argv) {
    kelo::Command cmd;
    cmd.argv = std::move(argv);
    CliRun run;
    kelo::ChildStatus st = kelo::RunCapture(cmd, &run.out);
    run.status = st.ExitStatusOrMinus1();
    return run;
}

// Splits captured output on '\n'. A trailing newline does not add an empty last element, so "x:
// sound\n" gives exactly one line, which the one-line assertions below rely on.
std::vector<std::string> LinesOf(const std::string &text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
}

// The package scripts/demo.sh makes: build 7300 for kelo_x86_ks1621+, with an hda1.tgz,
// the updater, the BIOS files and the flash tool, plus whatever a row adds.
std::string MakeDemoPackage(const TempDir &tmp, const std::string &name,
                            const std::vector<std::string> &extra = {}) {
    // The tree's VERSION only needs a build number; kelo-mkpkg packs this tree into hda1.tgz
    // unless a row supplies its own archive.
    tmp.Write(name + "-tree/etc.defaults/VERSION", "buildnumber=\"7300\"\n");
    bool ownArchive = false;
    // The extra options are separate argv words, so the value word of "--file hda1.tgz=PATH" is
    // what starts with "hda1.tgz=". When it is present, --hda1-tree gets an empty value instead of
    // the tree, so the row's own archive is not ignored. IgnoredOptionsAndBadSystemFilesSaySo
    // shows that a packed tree wins over a given hda1.tgz.
    for (const auto &a : extra) ownArchive = ownArchive || a.rfind("hda1.tgz=", 0) == 0;
    std::vector<std::string> argv = {
        KELO_MKPKG_CLI, "--out",
        tmp / name,     "--sample",
        "7300",         "kelo_x86_ks1621+",
        "--hda1-tree",  ownArchive ? std::string() : tmp / (name + "-tree"),
        "--file",       "updater=" + sim::DefaultUpdaterBinary(),
        "--text",       "platform.ini=platform",
        "--text",       "bios.ROM=bios",
        "--text",       "isfl_drv_x64.ko=isfl",
        "--text",       "lfdd_drv.ko=lfdd",
        "--file",       "H2OFFT-Lx64=" + sim::DefaultStandinBinary()};
    // Row options come after the defaults, so a later --text or --file with the same name, or a
    // --version, reaches kelo-mkpkg after the demo's own.
    argv.insert(argv.end(), extra.begin(), extra.end());
    CliRun made = Cli(argv);
    // EXPECT rather than ASSERT, because an ASSERT cannot return from a function that returns a
    // value. On failure the path is still returned, and the test's next check reports against it.
    EXPECT_EQ(made.status, 0) << made.out;
    return tmp / name;
}

// Runs "kelo-mkpkg --check DIR" with any extra options after the directory. The tests read the
// exit status (0 sound, 1 faults found, 2 bad usage) and the lines on standard output.
CliRun Check(const std::string &dir, const std::vector<std::string> &extra = {}) {
    std::vector<std::string> argv = {KELO_MKPKG_CLI, "--check", dir};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return Cli(argv);
}

// Writes a system VERSION record for release 6.1 with the given build number and returns its path.
// Tests pass it with --system, for example 7278 to fall below the demo's 7300, or 5000 to be too
// old.
std::string SystemVersion(const TempDir &tmp, int build) {
    return tmp.Write("system-" + std::to_string(build),
                     "majorversion=\"6\"\nminorversion=\"1\"\nbuildphase=\"0\"\n"
                     "productversion=\"6.1\"\nbuildnumber=\"" +
                         std::to_string(build) + "\"\n");
}

// Replaces only the first occurrence of from.
void ReplaceInFile(const std::string &path, const std::string &from, const std::string &to) {
    std::string text = ReadFile(path);
    size_t at = text.find(from);
    // An ASSERT inside this void helper returns from the helper only. The calling test keeps
    // running, but is already marked failed, with the file's text in the message.
    ASSERT_NE(at, std::string::npos) << from << " in " << text;
    text.replace(at, from.size(), to);
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// bytes of zeros packed by xz into one stream, at path.
void ZeroStream(const TempDir &tmp, int64_t bytes, const std::string &path) {
    // Creating the file and then extending it with resize_file produces zeros without writing
    // them, so no buffer of that size is built in memory.
    const std::string zeros = tmp / "zeros";
    { std::ofstream(zeros, std::ios::binary | std::ios::trunc); }
    fs::resize_file(zeros, static_cast<uintmax_t>(bytes));
    kelo::Command xz;
    // xz reads stdin and writes to stdout, so the output is a single stream with no file name.
    // "-0" keeps packing fast for sizes such as 64 MiB.
    xz.argv = {"/usr/bin/xz", "-0", "-c"};
    xz.in = kelo::Redirect::From(zeros);
    xz.out = kelo::Redirect::To(path);
    ASSERT_TRUE(kelo::RunCommand(xz).Succeeded());
    fs::remove(zeros);
}

// Bitwise CRC-32 in the reflected form xz uses for its index: the register starts all ones, is
// shifted right once per bit, and is inverted at the end.
uint32_t Crc32(const unsigned char *p, size_t n) {
    uint32_t crc = 0xFFFFFFFFu;
    for (size_t i = 0; i < n; ++i) {
        crc ^= p[i];
        // 0u - (crc & 1u) is all ones when the low bit is set and zero otherwise, so the
        // polynomial is XORed in only on a set bit, without a branch.
        for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

// A stream of one block whose index says it unpacks to declared bytes, fewer than it
// does: the uncompressed size of the index's only record rewritten (same length in the
// index's variable-length coding) and the index's CRC32 made right again.
std::string LyingIndex(const std::string &stream, uint64_t declared) {
    // Works on a copy and returns it; stream is expected to hold exactly one xz stream whose index
    // has a single record.
    std::string d = stream;
    // Reads a little-endian 32-bit field at byte offset at, assembling it from the highest byte
    // down.
    auto u32 = [&](size_t at) {
        uint32_t v = 0;
        for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(d[at + i]);
        return v;
    };
    // The footer's last 12 bytes are CRC32, Backward Size and the flags with magic. Backward Size
    // sits 8 bytes from the end and stores the index size divided by 4, minus 1, so a stored 2
    // means a 12-byte index.
    const size_t indexSize = (static_cast<size_t>(u32(d.size() - 8)) + 1) * 4;
    // The index ends right where the 12-byte footer begins.
    const size_t index = d.size() - 12 - indexSize;
    // Indicator, record count, unpadded size, then the uncompressed size.
    size_t at = index + 2;
    while (static_cast<unsigned char>(d[at]) & 0x80) ++at;
    // Skipping the indicator and the one-byte record count puts at on the unpadded size. The loop
    // leaves at on that number's last byte (high bit clear), so the uncompressed size starts one
    // byte later.
    const size_t sizeAt = ++at;
    while (static_cast<unsigned char>(d[at]) & 0x80) ++at;
    std::string coded;
    // Encodes declared in the index's variable-length form: 7 bits per byte, low bits first, high
    // bit set while more bytes follow. Example: 4194304 (4 MiB) becomes 80 80 80 02, four bytes,
    // the same count as 64 MiB's 80 80 80 20.
    for (uint64_t v = declared;; v >>= 7) {
        coded.push_back(static_cast<char>((v & 0x7f) | (v >= 0x80 ? 0x80 : 0)));
        if (v < 0x80) break;
    }
    // at now sits on the old size's last byte, so at + 1 - sizeAt is its length. A longer or
    // shorter encoding would shift the padding and the CRC and break the index.
    EXPECT_EQ(coded.size(), at + 1 - sizeAt) << "the new size must take as many bytes";
    d.replace(sizeAt, coded.size(), coded);
    // The CRC covers the whole index except its own last 4 bytes, which hold the CRC itself.
    const uint32_t crc =
        Crc32(reinterpret_cast<const unsigned char *>(d.data()) + index, indexSize - 4);
    // Stored little-endian, low byte first.
    for (int i = 0; i < 4; ++i) d[index + indexSize - 4 + i] = static_cast<char>(crc >> (8 * i));
    return d;
}

// A package fresh from kelo-mkpkg prints exactly one line and exits 0. With a 7278 system it is
// also admitted, because its build 7300 is newer.
TEST(PackageCheck, DemoPackageIsSound) {
    TempDir tmp;
    std::string pkg = MakeDemoPackage(tmp, "pkg");
    CliRun run = Check(pkg);
    EXPECT_EQ(run.status, 0) << run.out;
    EXPECT_EQ(run.out, pkg + ": sound\n");
    // With --system, the verdict line gains the admission result after the semicolon.
    run = Check(pkg, {"--system", SystemVersion(tmp, 7278)});
    EXPECT_EQ(run.status, 0) << run.out;
    EXPECT_EQ(run.out, pkg + ": sound; admitted on that system\n");
}

// --text options for that many small files of the package.
std::vector<std::string> ManyFiles(int count) {
    // Each file adds one "--text fN=x" pair, giving files f0, f1 and so on, each holding "x".
    std::vector<std::string> options;
    for (int i = 0; i < count; ++i)
        options.insert(options.end(), {"--text", "f" + std::to_string(i) + "=x"});
    return options;
}

// Each broken package fails with exactly its one line.
TEST(PackageCheck, BrokenPackagesFailWithTheirLine) {
    // Each row makes its own package pkgN, spoils it, then expects exit 1 and exactly one output
    // line starting with that row's text.
    TempDir tmp;
    std::string truncated = tmp / "truncated.xz";
    {
        // A real xz stream cut short.
        std::string tree = tmp.Write("cut-tree/big", std::string(200000, 'x') + "end");
        kelo::Command xz;
        xz.argv = {"/usr/bin/xz", "-c", "-0", tree};
        xz.out = kelo::Redirect::To(truncated);
        ASSERT_TRUE(kelo::RunCommand(xz).Succeeded());
        // Halving the file cuts the stream inside its compressed data, so xz --list cannot read
        // it.
        fs::resize_file(truncated, fs::file_size(truncated) / 2);
    }
    // A system model configuration that boots from eMMC. For that model, hda1.tgz is a boot file
    // and must be listed.
    std::string emmc =
        tmp.Write("emmc.conf", "unique=\"kelo_x86_ks1621+\"\nsupport_emmc_boot=\"yes\"\n");
    // One broken package. spoil may be null when the build options alone break it, and line is
    // matched as a prefix only.
    struct Row {
        const char *fault;
        std::vector<std::string> build;                  // more kelo-mkpkg options
        std::function<void(const std::string &)> spoil;  // then done to the package
        std::vector<std::string> check;                  // more --check options
        std::string line;                                // what the one line starts with
    };
    const Row rows[] = {
        {"list line off by one byte",
         {},
         [](const std::string &pkg) {
             std::string list = pkg + "/checksum.kelo";
             std::string text = ReadFile(list);
             // The zImage line's SIZE field, one byte more.
             size_t name = text.find(" zImage ");
             size_t start = text.rfind(' ', name - 1) + 1;
             std::string size = text.substr(start, name - start);
             // With the demo's 4012-byte zImage, " 4012 zImage " becomes " 4013 zImage ". The
             // surrounding spaces keep the replacement from hitting a number inside another field.
             ReplaceInFile(list, " " + size + " zImage ",
                           " " + std::to_string(std::stoll(size) + 1) + " zImage ");
         },
         {},
         "zImage: its line in checksum.kelo gives the size "},
        {"missing boot file",
         {"--unlisted", "rd.gz"},
         [](const std::string &pkg) { fs::remove(pkg + "/rd.gz"); },
         {},
         "rd.gz: missing; every model needs it"},
        {"boot file of an eMMC model not listed",
         {"--unlisted", "hda1.tgz"},
         nullptr,
         {"--keloinfo", emmc},
         "hda1.tgz: not listed in checksum.kelo"},
        {"a boot file that is a directory",
         {"--unlisted", "grub_cksum.kelo"},
         [](const std::string &pkg) {
             // The listed file is replaced by a directory of the same name.
             fs::remove(pkg + "/grub_cksum.kelo");
             fs::create_directories(pkg + "/grub_cksum.kelo");
         },
         {},
         "grub_cksum.kelo: a directory; a boot file must be a regular file"},
        {"BIOS image missing",
         {"--unlisted", "bios.ROM"},
         [](const std::string &pkg) { fs::remove(pkg + "/bios.ROM"); },
         {},
         "bios.ROM: missing; the BIOS flash of the boot device stage fails"},
        {"flash tool module in neither build",
         {"--unlisted", "lfdd_drv.ko"},
         [](const std::string &pkg) { fs::remove(pkg + "/lfdd_drv.ko"); },
         {},
         "lfdd_drv.ko: missing, and so is lfdd_drv_3_2_40.ko"},
        {"a link",
         {},
         [](const std::string &pkg) { fs::create_symlink("/etc/passwd", pkg + "/notes"); },
         {},
         "notes: a symbolic link; the updater copies only regular files"},
        {"a FIFO among the add-on packages",
         {},
         [](const std::string &pkg) {
             fs::create_directories(pkg + "/packages");
             // mkfifo is POSIX; the check has to report the FIFO without opening it, or it would
             // block waiting for a writer.
             ASSERT_EQ(::mkfifo((pkg + "/packages/a.spk").c_str(), 0644), 0);
         },
         {},
         "packages/a.spk: a FIFO; the updater copies only regular files"},
        {"a truncated archive",
         {"--file", "hda1.tgz=" + truncated},
         nullptr,
         {},
         "hda1.tgz: does not unpack (xz --list: "},
        {"VERSION without unique",
         {"--text",
          "VERSION=majorversion=\"6\"\nminorversion=\"2\"\nbuildphase=\"0\"\nbuildnumber=\"7300\"\n"
          "extractsize=\"64\"\npackageextractsize=\"0\"\nindexdbextractsize=\"0\"\n"
          "kelohdpackimgextractsize=\"0\"\n"},
         nullptr,
         {},
         "VERSION: no usable model identity (key \"unique\" missing or over 128 characters); "
         "the updater stops with error 9"},
        {"VERSION without a size key",
         {"--text",
          "VERSION=unique=\"kelo_x86_ks1621+\"\nmajorversion=\"6\"\nminorversion=\"2\"\n"
          "buildphase=\"0\"\nbuildnumber=\"7300\"\nextractsize=\"64\"\npackageextractsize=\"0\"\n"
          "kelohdpackimgextractsize=\"0\"\n"},
         nullptr,
         {},
         "VERSION: Fail to get indexdb size; the updater stops with error 7"},
        {"more files than the recovery copy lists",
         ManyFiles(24),
         nullptr,
         {},
         ".: 34 files for the recovery copy, more than the 32 the updater lists"},
        {"package too new for the system",
         {},
         nullptr,
         {"--system", SystemVersion(tmp, 5000)},
         "VERSION: not admitted on that system: error 20: Please upgrade to KOS 5.2-5565 first."},
    };
    // n numbers the packages in row order, so the third row's package is pkg3, which is checked
    // again after the loop.
    int n = 0;
    for (const Row &row : rows) {
        SCOPED_TRACE(row.fault);
        // Row options go straight to kelo-mkpkg after the demo's defaults.
        std::string pkg = MakeDemoPackage(tmp, "pkg" + std::to_string(++n), row.build);
        if (row.spoil) row.spoil(pkg);
        CliRun run = Check(pkg, row.check);
        EXPECT_EQ(run.status, 1) << run.out;
        std::vector<std::string> lines = LinesOf(run.out);
        // ASSERT, so a row with no line or several lines stops that row before lines[0] is read.
        ASSERT_EQ(lines.size(), 1u) << run.out;
        EXPECT_EQ(lines[0].rfind(row.line, 0), 0u) << lines[0];
    }
    // The eMMC row's package is sound on a model that removes hda1.tgz instead.
    CliRun plain = Check(tmp / "pkg3");  // the eMMC row
    // Without --keloinfo naming the eMMC model, the checker uses a model where hda1.tgz need not
    // be listed, so the same package is sound.
    EXPECT_EQ(plain.status, 0) << plain.out;
}

// Usage errors exit 2 and write nothing to standard output; stderr is not captured here.
TEST(PackageCheck, BadUsageExitsTwo) {
    TempDir tmp;
    std::string pkg = MakeDemoPackage(tmp, "pkg");
    // A missing package, --out together with --check, a missing --system file, a non-numeric
    // --system-size, an --enabled name with "..", and --system without --check.
    const std::vector<std::string> rows[] = {
        {KELO_MKPKG_CLI, "--check", tmp / "no-such-package"},
        {KELO_MKPKG_CLI, "--check", pkg, "--out", tmp / "other"},
        {KELO_MKPKG_CLI, "--check", pkg, "--system", tmp / "no-such-version"},
        {KELO_MKPKG_CLI, "--check", pkg, "--system-size", "lots"},
        {KELO_MKPKG_CLI, "--check", pkg, "--system", SystemVersion(tmp, 7278), "--enabled", "../x"},
        {KELO_MKPKG_CLI, "--system", SystemVersion(tmp, 7278)},
    };
    for (const auto &argv : rows) {
        CliRun run = Cli(argv);
        EXPECT_EQ(run.status, 2) << argv.back() << ": " << run.out;
        // argv.back() names the row in the failure message.
        EXPECT_TRUE(run.out.empty()) << "problems go only to standard output: " << run.out;
    }
}

// An option a combination leaves without effect, and a system file that is not one, are
// named on standard error as the operator gave them: never a path of the checker's own
// scratch directory.
TEST(PackageCheck, IgnoredOptionsAndBadSystemFilesSaySo) {
    // Standard error is merged into the captured output, so each row's message can be searched for
    // alongside the exit status.
    TempDir tmp;
    std::string pkg = MakeDemoPackage(tmp, "pkg");
    // A regular file that is not a version record, so the failure comes from parsing it rather
    // than from opening it.
    const std::string garbage = tmp.Write("garbage.VERSION", "not a version record\n");
    tmp.Write("tree/etc.defaults/VERSION", "buildnumber=\"7300\"\n");
    // The last row builds a package instead of checking one. It gives both a tree and this file as
    // hda1.tgz, so kelo-mkpkg should warn that the file is ignored and still exit 0.
    const std::string other = tmp.Write("other.tgz", "not an archive\n");
    struct Row {
        std::vector<std::string> args;
        int status;
        std::string says;
    } rows[] = {
        {{"--check", pkg, "--system-size", "1"}, 0, "--system-size is ignored without --system"},
        {{"--check", pkg, "--volume-free", "1"}, 0, "--volume-free is ignored without --system"},
        {{"--check", pkg, "--system", "/dev/null"},
         2,
         "/dev/null: not a regular file (a character device)"},
        {{"--check", pkg, "--system", garbage},
         2,
         garbage + ": not a usable system record (fail to read major version in " + garbage + ")"},
        {{"--out", tmp / "p2", "--version", "buildnumber=7300", "--hda1-tree", tmp / "tree",
          "--file", "hda1.tgz=" + other},
         0,
         "the hda1.tgz given with --file or --text is ignored: --hda1-tree packs it"},
    };
    for (const Row &row : rows) {
        kelo::Command cmd;
        cmd.argv = {KELO_MKPKG_CLI};
        cmd.argv.insert(cmd.argv.end(), row.args.begin(), row.args.end());
        // The messages under test go to standard error; redirecting it to stdout lets RunCapture
        // collect both.
        cmd.err = kelo::Redirect::ToStdout();
        std::string out;
        kelo::ChildStatus st = kelo::RunCapture(cmd, &out);
        EXPECT_EQ(st.ExitStatusOrMinus1(), row.status) << row.says << ": " << out;
        EXPECT_NE(out.find(row.says), std::string::npos) << out;
        // Any "kelo-check." in the output is taken as a scratch-directory path leaking into a
        // message about the operator's own file.
        EXPECT_EQ(out.find("kelo-check."), std::string::npos) << out;
    }
}

// The JSON report of one rehearsal; null when kelo-sim gave none.
struct JsonRun {
    // status and text are kelo-sim's exit status and raw stdout; doc is the parsed document, or
    // null when stdout was not JSON.
    int status = -1;
    std::string text;
    json_object *doc = nullptr;
    // Holds the single reference json_tokener_parse returned. JsonRun is only passed by pointer,
    // so the reference is released once.
    ~JsonRun() {
        if (doc != nullptr) json_object_put(doc);
    }
};

// kelo-sim --json is expected to print its whole report as one JSON document on stdout. A failed
// parse leaves doc null, which callers use to tell a rehearsal that never ran from one that ended
// badly.
void RehearseJson(const std::string &description, JsonRun *run) {
    CliRun cli = Cli({KELO_SIM_CLI, "--json", description});
    run->status = cli.status;
    run->text = cli.out;
    run->doc = json_tokener_parse(cli.out.c_str());
}

// Returns the value under key, or null when the key is absent, so a missing member shows up as a
// failed expectation instead of a stale pointer.
json_object *Get(json_object *o, const char *key) {
    json_object *v = nullptr;
    return json_object_object_get_ex(o, key, &v) ? v : nullptr;
}

// The analysis's verdict from --check is what a real rehearsal of the same system ends
// with; each rehearsal's description holds only the package, the system's version and
// model, and the command (the last row rehearses the demo's package to exit 0).
TEST(PackageCheck, AdmissionAgreesWithARehearsal) {
    // Each row is judged twice: once by kelo-mkpkg --check with the system's files, once by a
    // kelo-sim rehearsal. Both must give the row's updater error, with 0 meaning admitted.
    if (::geteuid() != 0) GTEST_SKIP() << "the rehearsal needs root";
    TempDir tmp;
    std::string pkg = MakeDemoPackage(tmp, "pkg");
    // build and unique describe the system's VERSION and model; error is the updater exit status
    // both sides must agree on.
    struct Row {
        const char *fault;
        int build;
        std::string unique;
        const char *enabled;  // an add-on package enabled on the system, or null
        int error;
    };
    const Row rows[] = {
        {"system too old", 5000, "kelo_x86_ks1621+", nullptr, 20},
        {"package not newer", 7300, "kelo_x86_ks1621+", nullptr, 10},
        {"another model", 7278, "kelo_x86_ks3617xs", nullptr, 12},
        {"incompatible add-on enabled", 7200, "kelo_x86_ks1621+", "IDrive", 20},
        {"admitted", 7278, "kelo_x86_ks1621+", nullptr, 0},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.fault);
        // One keloinfo file per model name, reused by rows that share it.
        std::string conf = tmp.Write("keloinfo-" + row.unique, "unique=\"" + row.unique + "\"\n");
        std::vector<std::string> extra = {"--system", SystemVersion(tmp, row.build), "--keloinfo",
                                          conf};
        // The rehearsal maps the package directory to /volume1/upd@te and gives the system only a
        // build number and a model; everything else comes from kelo-sim's defaults.
        std::string desc = "package /volume1/upd@te = " + pkg +
                           "\nversion buildnumber = " + std::to_string(row.build) +
                           "\nkeloinfo unique = " + row.unique + "\n";
        if (row.enabled != nullptr) {
            extra.insert(extra.end(), {"--enabled", row.enabled});
            // An empty file named enabled under the add-on's directory stands for the enabled
            // add-on, mirroring --enabled on the check side.
            desc += std::string("file /var/packages/") + row.enabled + "/enabled = \n";
        }
        desc += "run = /volume1/upd@te/updater\n";
        CliRun check = Check(pkg, extra);
        // Exit 0 reads as error 0 (admitted). Any status other than 0 or 1 stays -1, which matches
        // no row.
        int checked = check.status == 0 ? 0 : -1;
        if (check.status == 1) {
            const std::string mark = "not admitted on that system: error ";
            size_t at = check.out.find(mark);
            ASSERT_NE(at, std::string::npos) << check.out;
            // atoi stops at the first non-digit, so "error 20: Please upgrade..." yields 20.
            checked = std::atoi(check.out.c_str() + at + mark.size());
        }
        EXPECT_EQ(checked, row.error) << check.out;

        JsonRun rehearsal;
        RehearseJson(tmp.Write("row.desc", desc), &rehearsal);
        // Exit 2 with no JSON means kelo-sim could not start an appliance at all, which is an
        // environment limit rather than a verdict.
        if (rehearsal.status == 2 && rehearsal.doc == nullptr)
            GTEST_SKIP() << "no simulated appliance on this machine";
        ASSERT_NE(rehearsal.doc, nullptr) << rehearsal.text;
        EXPECT_EQ(rehearsal.status, row.error);
        // The JSON's exit.status is compared with the checker's number, not the row's, so the two
        // tools are also held to agree with each other.
        EXPECT_EQ(json_object_get_int(Get(Get(rehearsal.doc, "exit"), "status")), checked)
            << rehearsal.text;
    }
}

// The demo's own description, rehearsed with --json: one document that a pipeline can
// assert on.
TEST(KeloSimJson, DemoRunAsOneDocument) {
    // The description spells out every setting, so the report can be asserted exactly: no
    // defaults, a fixed progress sequence, known boot changes.
    if (::geteuid() != 0) GTEST_SKIP() << "the rehearsal needs root";
    TempDir tmp;
    std::string pkg = MakeDemoPackage(tmp, "pkg");
    std::string desc = tmp.Write("appliance.desc",
                                 "version buildnumber = 7278\n"
                                 "keloinfo unique = kelo_x86_ks1621+\n"
                                 "boot_file zImage = kernel 7278\n"
                                 "boot_file rd.gz = ramdisk 7278\n"
                                 "boot_file grub_cksum.kelo = grub checksums 7278\n"
                                 "factory_file GRUB_VER = GRUB_VERSION=\"3\"\n"
                                 "disk /dev/md0 = 2048M\n"
                                 "volume /volume1 = 256M\n"
                                 "package /volume1/upd@te = " +
                                     pkg +
                                     "\n"
                                     "standin = /volume1/upd@te/H2OFFT-Lx64\n"
                                     "run = /volume1/upd@te/updater\n"
                                     "cwd = /volume1/upd@te\n");
    JsonRun run;
    RehearseJson(desc, &run);
    if (run.status == 2 && run.doc == nullptr)
        GTEST_SKIP() << "no simulated appliance on this machine";
    // ASSERT, because every check below walks doc.
    ASSERT_NE(run.doc, nullptr) << "standard output is one JSON document: " << run.text;
    EXPECT_EQ(run.status, 0);
    json_object *exit = Get(run.doc, "exit");
    EXPECT_EQ(json_object_get_int(Get(exit, "status")), 0);
    EXPECT_STREQ(json_object_get_string(Get(exit, "meaning")), "success");
    // defaults lists each setting kelo-sim filled in by itself; with every setting written out, it
    // must be empty.
    EXPECT_EQ(json_object_array_length(Get(run.doc, "defaults")), 0u)
        << "the demo's description leaves nothing to the defaults";

    json_object *progress = Get(run.doc, "progress");
    // Each entry is the start of one progress record, up to just before its next colon. The 15
    // records must appear in exactly this order.
    const char *expected[] = {"A:10",  "P:0", "P:10", "P:30", "P:40",  "P:60", "P:70", "P:80",
                              "P:100", "C:0", "C:0",  "C:70", "C:100", "R:0",  "R:0"};
    ASSERT_EQ(json_object_array_length(progress), std::size(expected));
    double last = 0;
    for (size_t i = 0; i < std::size(expected); ++i) {
        json_object *rec = json_object_array_get_idx(progress, i);
        std::string record = json_object_get_string(Get(rec, "record"));
        // Appending ":" makes "P:10" fail to match a record that starts "P:100".
        EXPECT_EQ(record.rfind(std::string(expected[i]) + ":", 0), 0u) << i << ": " << record;
        // The record's stage field must be the letter before its first colon.
        EXPECT_EQ(std::string(json_object_get_string(Get(rec, "stage"))), record.substr(0, 1));
        double t = json_object_get_double(Get(rec, "time"));
        // Times must not go backwards, and the last must be above zero, so a report with every
        // time left at 0 fails.
        EXPECT_GE(t, last) << "records in the order and at the time written";
        last = t;
    }
    EXPECT_GT(last, 0.0);

    std::vector<std::string> log;
    json_object *updateLog = Get(run.doc, "update_log");
    for (size_t i = 0; i < json_object_array_length(updateLog); ++i)
        log.push_back(json_object_get_string(json_object_array_get_idx(updateLog, i)));
    ASSERT_FALSE(log.empty());
    EXPECT_NE(log.back().find("Congratulations!! The update has been completed!!"),
              std::string::npos);
    EXPECT_GT(json_object_array_length(Get(run.doc, "syslog")), 0u);
    bool flashed = false;
    json_object *calls = Get(run.doc, "standin_calls");
    for (size_t i = 0; i < json_object_array_length(calls); ++i) {
        flashed = flashed || std::string(json_object_get_string(Get(
                                 json_object_array_get_idx(calls, i), "program"))) == "H2OFFT-Lx64";
    }
    EXPECT_TRUE(flashed) << "the BIOS flash tool's stand-in was called";

    // changes holds one entry per place, with a kind and its list of named changes. Only "boot"
    // and "volume" places are examined.
    std::map<std::string, std::string> bootChanges;
    json_object *changes = Get(run.doc, "changes");
    std::set<std::string> volumeAdded;
    for (size_t i = 0; i < json_object_array_length(changes); ++i) {
        json_object *place = json_object_array_get_idx(changes, i);
        std::string kind = json_object_get_string(Get(place, "kind"));
        json_object *list = Get(place, "changes");
        for (size_t j = 0; j < json_object_array_length(list); ++j) {
            json_object *c = json_object_array_get_idx(list, j);
            std::string name = json_object_get_string(Get(c, "name"));
            std::string change = json_object_get_string(Get(c, "change"));
            // A name that repeats within boot keeps its last change.
            if (kind == "boot") bootChanges[name] = change;
            if (kind == "volume" && change == "added") volumeAdded.insert(name);
        }
    }
    // The exact map: boot gains a list and has the kernel, ramdisk and GRUB checksums changed, and
    // nothing else.
    EXPECT_EQ(bootChanges, (std::map<std::string, std::string>{{"checksum.kelo", "added"},
                                                               {"grub_cksum.kelo", "changed"},
                                                               {"rd.gz", "changed"},
                                                               {"zImage", "changed"}}));
    // Only additions on the volume are tested, and only these two names; other additions do not
    // fail the test.
    EXPECT_TRUE(volumeAdded.count("KeloUpgrade.tar") == 1 &&
                volumeAdded.count("checksum.kelo") == 1)
        << "the hand-over files on /volume1";
}

TEST(KeloSimDescription, DefaultsFillWhatTheTextLeavesOut) {
    TempDir tmp;
    // The larger extractsize makes the default disk's size depend on the package's VERSION, which
    // the size check below measures.
    std::string pkg = MakeDemoPackage(tmp, "pkg", {"--version", "extractsize=200000"});
    sim::Description d;
    std::string error;
    // The description names only the package, the build and the command; ParseDescription leaves
    // the rest unset for ApplyDefaults.
    ASSERT_TRUE(sim::ParseDescription("package /volume1/upd@te = " + pkg +
                                          "\nversion buildnumber = 7278\n"
                                          "run = /volume1/upd@te/updater\n",
                                      "/", &d, &error))
        << error;
    // Fills each unset setting and records one text line per default in d.defaults.
    sim::ApplyDefaults(&d);
    const sim::ApplianceConfig &c = d.config;
    std::string unique;
    // keloinfo is walked as key/value pairs; the model must come from the package, since the
    // description gives none.
    for (const auto &[k, v] : c.keloinfo) {
        if (k == "unique") unique = v;
    }
    EXPECT_EQ(unique, "kelo_x86_ks1621+") << "the package's model";
    ASSERT_EQ(c.disks.size(), 1u);
    EXPECT_EQ(c.disks[0].device, "/dev/md0");
    // (200000 + 10240) × 1024 = 215285760 bytes, so the default disk must grow with the package's
    // extractsize rather than keep a fixed size.
    EXPECT_GE(c.disks[0].sizeBytes, (200000u + 10240u) * 1024u)
        << "room for the package's system archive";
    EXPECT_EQ(c.boot.files.size(), 4u) << "kernel, ramdisk, GRUB checksums and their list";
    EXPECT_EQ(c.factory.files.size(), 1u);
    EXPECT_EQ(d.cwd, "/volume1/upd@te");
    EXPECT_EQ(c.standins.back(), "/volume1/upd@te/H2OFFT-Lx64");
    // Ten defaults were applied, each in the same "key = value" form a description line uses, such
    // as the cwd shown.
    EXPECT_EQ(d.defaults.size(), 10u) << "every default is reported";
    EXPECT_NE(std::find(d.defaults.begin(), d.defaults.end(), "cwd = /volume1/upd@te"),
              d.defaults.end());

    // A line of the same form overrides its default, and nothing is doubled.
    sim::Description e;
    // Every setting the first description left to defaults is given here, including a different
    // disk and a single boot file.
    ASSERT_TRUE(sim::ParseDescription("package /volume1/upd@te = " + pkg +
                                          "\nkeloinfo unique = other\ndisk /dev/sda1 = 8M\n"
                                          "boot_file zImage = mine\nfactory_file X = y\n"
                                          "standin = /sbin/x\ncwd = /\nvolume /volume1 = 8M\n"
                                          "run = /volume1/upd@te/updater\n",
                                      "/", &e, &error))
        << error;
    sim::ApplyDefaults(&e);
    // The failure message runs only on failure, that is when defaults is not empty, so front() is
    // never taken on an empty vector.
    EXPECT_TRUE(e.defaults.empty()) << e.defaults.front();
    EXPECT_EQ(e.config.disks.size(), 1u);
    // The given boot_file replaces the four default boot files instead of joining them, and the
    // given disk replaces /dev/md0.
    EXPECT_EQ(e.config.boot.files.size(), 1u);
    EXPECT_EQ(e.config.volumes.front().sizeBytes, 8 * sim::kMiB);
    EXPECT_EQ(e.cwd, "/");
}

TEST(KeloSimDescription, ExampleIsAValidDescription) {
    sim::Description d;
    std::string error;
    // The built-in example must parse as a description, run only the updater, and map one package.
    ASSERT_TRUE(sim::ParseDescription(sim::ExampleDescription(), "/host", &d, &error)) << error;
    EXPECT_EQ(d.args, (std::vector<std::string>{"/volume1/upd@te/updater"}));
    EXPECT_EQ(d.packages.size(), 1u);
    // Every key the parser knows appears in the example, at least in a comment.
    for (const char *key :
         {"root_size",    "boot_size",  "factory_size", "boot_file", "boot_copy", "factory_file",
          "factory_copy", "disk",       "volume",       "version",   "keloinfo",  "installer",
          "install_flag", "hw_version", "sfdisk",       "standin",   "fail",      "hwmgrd",
          "copy",         "package",    "file",         "run",       "cwd"})
        EXPECT_NE(std::string(sim::ExampleDescription()).find(std::string(key) + " "),
                  std::string::npos)
            << key;
}

// A rehearsal of a package as the README describes one: the package, the system's
// version and model, the command, and whatever a row adds.
std::string ReadmeDescription(const std::string &pkg, const std::string &extra = {}) {
    // descExtra goes just before the run line and must end with its own newline.
    return "package /volume1/upd@te = " + pkg +
           "\nversion buildnumber = 7278\nkeloinfo unique = kelo_x86_ks1621+\n" + extra +
           "run = /volume1/upd@te/updater\n";
}

// Collects each syslog record's text; a report without a syslog array gives an empty list.
std::vector<std::string> SyslogTexts(json_object *doc) {
    std::vector<std::string> texts;
    json_object *syslog = Get(doc, "syslog");
    for (size_t i = 0; syslog != nullptr && i < json_object_array_length(syslog); ++i)
        texts.push_back(json_object_get_string(Get(json_object_array_get_idx(syslog, i), "text")));
    return texts;
}

// The README's first author command, its check and its rehearsal, exactly as written there.
TEST(PackageAuthor, ReadmeRecipeIsSoundAndRehearsesToZero) {
    // KELO_README is the README's path; this test takes the author commands from it, so an edit
    // there that breaks them fails here.
    const std::string readme = ReadFile(KELO_README);
    const size_t section = readme.find("## For package authors");
    ASSERT_NE(section, std::string::npos);
    // The leading "\n" limits the match to a line that starts with the command.
    const size_t make = readme.find("\nkelo-mkpkg --out ", section);
    ASSERT_NE(make, std::string::npos)
        << "the section starts with the command that makes a package";
    // The command runs up to the end of its line. Anything from " #" on is a shell comment and is
    // dropped; when there is none, find returns npos and substr keeps the whole line.
    std::string command = readme.substr(make + 1, readme.find('\n', make + 1) - make - 1);
    command = command.substr(0, command.find(" #"));
    std::vector<std::string> argv;
    std::istringstream words(command);
    // Split on whitespace, with no shell quoting; the first word is replaced by the built binary's
    // path.
    for (std::string w; words >> w;) argv.push_back(argv.empty() ? KELO_MKPKG_CLI : w);
    // The description is the body of this here-document, from the line after the cat command up to
    // and including the newline before the closing EOT.
    const std::string heredoc = "cat >a.desc <<'EOT'\n";
    const size_t desc = readme.find(heredoc, section);
    ASSERT_NE(desc, std::string::npos);
    const size_t descEnd = readme.find("\nEOT\n", desc);
    const std::string description =
        readme.substr(desc + heredoc.size(), descEnd + 1 - desc - heredoc.size());

    TempDir tmp;
    kelo::Command cmd;
    cmd.argv = argv;
    // The README command writes relative to the working directory, so its package lands at
    // tmp/pkg.
    cmd.workDir = tmp / "";
    std::string out;
    ASSERT_TRUE(kelo::RunCapture(cmd, &out).Succeeded()) << command << ": " << out;
    // The freshly built package must pass the README's check with exactly one "sound" line.
    CliRun check = Cli({KELO_MKPKG_CLI, "--check", tmp / "pkg"});
    EXPECT_EQ(check.status, 0) << check.out;
    EXPECT_EQ(check.out, tmp / "pkg" + ": sound\n");

    if (::geteuid() != 0) GTEST_SKIP() << "the rehearsal needs root";
    tmp.Write("a.desc", description);
    cmd.argv = {KELO_SIM_CLI, "a.desc"};
    cmd.err = kelo::Redirect::ToStdout();
    kelo::ChildStatus st = kelo::RunCapture(cmd, &out);
    // Output mentioning "Exit status" means the rehearsal ran, so exit 2 then counts as a result.
    // Without it, exit 2 means no appliance could be started.
    if (st.ExitStatusOrMinus1() == 2 && out.find("Exit status") == std::string::npos)
        GTEST_SKIP() << "no simulated appliance on this machine: " << out;
    EXPECT_EQ(st.ExitStatusOrMinus1(), 0) << out;
}

// Packages broken the way authors break them: the checker's verdict on each agrees with
// how a rehearsal of the same package on the same system ends. The line the checker
// prints names the file and the updater's outcome: the error number, or an upgrade that
// completes.
TEST(PackageCheck, VerdictAgreesWithTheRehearsal) {
    // Each row builds a build-7400 package, breaks it the way authors do, checks it, then
    // rehearses it on the README's 7278 system. The checker's line must name the same outcome as
    // the rehearsal's exit status.
    if (::geteuid() != 0) GTEST_SKIP() << "the rehearsal needs root";
    TempDir tmp;
    // 17 MiB of kernel: above the 16384 --boot-size one row passes, and above the size assumed
    // when none is given.
    const std::string bigKernel = tmp.Write("big-kernel", std::string(17 << 20, 'k'));
    {
        // An archive that unpacks to 80 MiB: one repeated byte packs small and quick, and
        // unlike zeros it cannot be unpacked into a sparse file.
        tmp.Write("huge-tree/etc.defaults/VERSION", "buildnumber=\"7400\"\n");
        // 80 MiB is 81920 KiB, and tar headers add a little more, so the checker's KiB count
        // starts with 81.
        tmp.Write("huge-tree/x", std::string(80 << 20, 'x'));
    }
    // Swaps one byte value for another throughout a file, changing its content but not its size,
    // so only the CRC and sample-sum comparison can catch it.
    auto rewrite = [](const std::string &path, char from, char to) {
        std::string text = ReadFile(path);
        for (char &c : text) c = c == from ? to : c;
        std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    };
    // checkStatus is 0 for a warning only, 1 for faults. rehearsal is kelo-sim's exit status,
    // which is the updater's.
    struct Row {
        const char *fault;
        std::vector<std::string> build;                  // more kelo-mkpkg options
        std::function<void(const std::string &)> spoil;  // then done to the package
        std::vector<std::string> check;                  // more --check options
        std::string descExtra;                           // more description lines
        int checkStatus;
        std::string line;    // the checker's line about it starts with this
        int rehearsal;       // the updater's exit status
        const char *syslog;  // a syslog text of the rehearsal, or null
    };
    // Two rows end in a completed upgrade although the checker finds a fault: a file added after
    // the list was written, and a replaced bios.ROM. Their lines must say that the upgrade
    // completes.
    const Row rows[] = {
        {"no updater",
         {},
         [](const std::string &p) { fs::remove(p + "/updater"); },
         {},
         "",
         1,
         "updater: missing; ",
         127,
         nullptr},
        {"a file added after the list was written",
         {},
         [&](const std::string &p) { tmp.Write(fs::path(p).filename().string() + "/notes", "n"); },
         {},
         "",
         1,
         "notes: not listed in checksum.kelo; ",
         0,
         "failed to get checksum, file(notes)"},
        {"zImage.bak beside zImage",
         {"--text", "zImage.bak=old kernel"},
         nullptr,
         {},
         "",
         1,
         "zImage: the line search for it (grep -i zImage) also takes the line of zImage.bak",
         21,
         "failed to verify images, retry 4"},
        {"extractsize below what hda1.tgz unpacks to",
         {"--hda1-tree", tmp / "huge-tree", "--version", "extractsize=64"},
         nullptr,
         {},
         "volume /volume1 = 64M\n",
         1,
         "hda1.tgz: unpacks to 81",
         26,
         nullptr},
        {"a new EFI loader missing from the list",
         {"--text", "KeloBootLoader.efi=loader", "--grub-ver", "4", "--unlisted",
          "KeloBootLoader.efi"},
         nullptr,
         {},
         "",
         1,
         "KeloBootLoader.efi: not listed in checksum.kelo; ",
         21,
         nullptr},
        {"a kernel larger than the boot partition",
         {"--file", "zImage=" + bigKernel},
         nullptr,
         {"--boot-size", "16384"},
         "",
         1,
         "zImage: the boot files take",
         16,
         nullptr},
        {"a kernel larger than the usual boot partition, no size given",
         {"--file", "zImage=" + bigKernel},
         nullptr,
         {},
         "",
         1,
         "zImage: the boot files take",
         16,
         nullptr},
        {"a blank last line in the list",
         {},
         [](const std::string &p) { std::ofstream(p + "/checksum.kelo", std::ios::app) << "\n"; },
         {},
         "",
         0,
         "checksum.kelo: warning: line 12 is blank",
         0,
         nullptr},
        {"a stale zImage",
         {},
         [&](const std::string &p) { rewrite(p + "/zImage", 'k', 'K'); },
         {},
         "",
         1,
         "zImage: its CRC or sample sum in checksum.kelo differs",
         21,
         nullptr},
        {"a CRLF list",
         {},
         [](const std::string &p) {
             // Every newline in the list becomes CR LF, so each line's last field ends in a
             // carriage return.
             std::string text = ReadFile(p + "/checksum.kelo");
             std::string crlf;
             for (char c : text) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
             std::ofstream(p + "/checksum.kelo", std::ios::binary | std::ios::trunc) << crlf;
         },
         {},
         "",
         1,
         "zImage: its line ends in a carriage return",
         21,
         nullptr},
        {"a replaced bios.ROM",
         {},
         [&](const std::string &p) { rewrite(p + "/bios.ROM", 'b', 'B'); },
         {},
         "",
         1,
         "bios.ROM: its CRC or sample sum in checksum.kelo differs",
         0,
         nullptr},
        {"the vendor file",
         {"--text", "vender=vendor data"},
         nullptr,
         {},
         "",
         1,
         "vender: the install takes its lines from checksum.kelo by the name it has on the boot "
         "partition, \"vendor\"",
         16,
         "Fail to get checksum."},
    };
    // Row n builds pkgN, which matters after the loop: pkg6 is the row with the 17 MiB kernel and
    // a 16384 boot size.
    int n = 0;
    for (const Row &row : rows) {
        SCOPED_TRACE(row.fault);
        const std::string name = "pkg" + std::to_string(++n);
        // Built with kelo-mkpkg's sample for 7400 rather than MakeDemoPackage, so only the
        // sample's own files plus the row's options are present.
        std::vector<std::string> argv = {KELO_MKPKG_CLI, "--out", tmp / name,
                                         "--sample",     "7400",  "kelo_x86_ks1621+"};
        argv.insert(argv.end(), row.build.begin(), row.build.end());
        CliRun made = Cli(argv);
        ASSERT_EQ(made.status, 0) << made.out;
        const std::string pkg = tmp / name;
        if (row.spoil) row.spoil(pkg);

        CliRun check = Check(pkg, row.check);
        EXPECT_EQ(check.status, row.checkStatus) << check.out;
        std::string line;
        for (const auto &l : LinesOf(check.out)) {
            // Of several matching lines, the last one is kept.
            if (l.rfind(row.line, 0) == 0) line = l;
        }
        ASSERT_FALSE(line.empty()) << check.out;
        // A fault that ends the update must name its number, as "error N" or, for example for the
        // missing updater's 127, "exit N".
        if (row.checkStatus == 1 && row.rehearsal != 0) {
            EXPECT_TRUE(line.find("error " + std::to_string(row.rehearsal)) != std::string::npos ||
                        line.find("exit " + std::to_string(row.rehearsal)) != std::string::npos)
                << line;
        } else if (row.checkStatus == 1) {
            // A fault the updater does not stop on must still say that the upgrade completes, so
            // an author can tell it from a fatal one.
            EXPECT_NE(line.find("the upgrade completes"), std::string::npos) << line;
        }

        JsonRun rehearsal;
        // The description is the README's, plus any row lines such as the 64 MiB volume.
        RehearseJson(tmp.Write(name + ".desc", ReadmeDescription(pkg, row.descExtra)), &rehearsal);
        if (rehearsal.status == 2 && rehearsal.doc == nullptr)
            GTEST_SKIP() << "no simulated appliance on this machine";
        // The report is clipped to 2000 characters, because a full rehearsal report is long.
        EXPECT_EQ(rehearsal.status, row.rehearsal) << rehearsal.text.substr(0, 2000);
        // For rows that name a syslog text, any syslog record containing it passes.
        if (row.syslog != nullptr) {
            auto texts = SyslogTexts(rehearsal.doc);
            EXPECT_TRUE(std::any_of(texts.begin(), texts.end(), [&](const std::string &t) {
                return t.find(row.syslog) != std::string::npos;
            })) << row.syslog;
        }
    }
    // On a unit whose boot partition is larger, the same kernel fits.
    CliRun larger = Check(tmp / "pkg6", {"--boot-size", "65536"});
    // The same 17 MiB kernel passes when the boot partition is given as 65536, and then no line
    // mentions zImage.
    EXPECT_EQ(larger.status, 0) << larger.out;
    EXPECT_EQ(larger.out.find("zImage"), std::string::npos) << larger.out;
}

// Packages made to trap whoever checks them: nothing blocks, nothing is read that need
// not be (an archive is not unpacked past what it may hold, a VERSION behind a link is
// not read), no name forges or hides a line, no corner of the tree goes unseen.
TEST(PackageCheck, HostilePackages) {
    // Each row spoils a demo package and checks it under timeout 20 with a 3-second budget. It
    // must exit 1 with the row's line, never print "PKG: sound", and never write a raw escape
    // byte.
    TempDir tmp;
    // A file name holding a newline and an escape sequence. Printed raw, it would add a line
    // reading "pkg: sound"; the expected output shows it escaped as text.
    const std::string forged = "a\npkg: sound\x1b[2K";
    struct Row {
        const char *fault;
        std::function<void(const std::string &)> spoil;
        std::string line;                     // a line of the output starts with this
        std::string absent = {};              // and no line holds this
        std::vector<std::string> check = {};  // more --check options
    };
    // 64 MiB of zeros in one stream, 4 GiB in 64 of them after one another (as xz writes
    // a file of several streams), the first one's data damaged: only its index is sound.
    const std::string stream = tmp / "zeros.xz";
    // One stream that unpacks to 64 MiB of zeros, used directly by the lying-index row and
    // repeated for the 4 GiB file.
    ZeroStream(tmp, int64_t{64} << 20, stream);
    const std::string damaged4GiB = tmp / "damaged.xz";
    {
        std::string one = ReadFile(stream), all;
        for (int i = 0; i < 64; ++i) all += one;
        // 64 streams of 64 MiB each declare 4194304 KiB in total. Flipping byte 200 spoils data in
        // the first stream while every index stays readable.
        all[200] = static_cast<char>(all[200] ^ 0xff);
        std::ofstream(damaged4GiB, std::ios::binary) << all;
    }
    // Removing first makes a new regular file, so the archive's content is replaced even if a row
    // had left a link or special file there.
    auto replaceArchive = [](const std::string &pkg, const std::string &content) {
        fs::remove(pkg + "/hda1.tgz");
        std::ofstream(pkg + "/hda1.tgz", std::ios::binary) << content;
    };
    // A record of another model, outside the package.
    const std::string secret = tmp.Write(
        "secret.VERSION",
        "unique=\"kelo_x86_SECRET\"\nmajorversion=\"6\"\nminorversion=\"2\"\nbuildphase=\"0\"\n"
        "buildnumber=\"7300\"\nextractsize=\"64\"\npackageextractsize=\"0\"\n"
        "indexdbextractsize=\"0\"\nkelohdpackimgextractsize=\"0\"\n");
    // A keloinfo naming the package's own model, so the VERSION-link row runs with --system and
    // --keloinfo in use.
    const std::string keloinfo = tmp.Write("keloinfo.conf", "unique=\"kelo_x86_ks1621+\"\n");
    std::string deepRel = "packages";
    // "packages" plus 3000 × "/d" is 6008 characters, longer than Linux's 4096-byte PATH_MAX, so
    // the checker has to walk the tree without full paths.
    for (int i = 0; i < 3000; ++i) deepRel += "/d";
    const Row rows[] = {
        {"the list is a FIFO",
         [](const std::string &p) {
             // The list itself becomes a FIFO; opening it for reading would block waiting for a
             // writer.
             fs::remove(p + "/checksum.kelo");
             ASSERT_EQ(::mkfifo((p + "/checksum.kelo").c_str(), 0644), 0);
         },
         "checksum.kelo: a FIFO; "},
        {"the list is a link to /dev/zero",
         [](const std::string &p) {
             // A link to /dev/zero, which has no end if read.
             fs::remove(p + "/checksum.kelo");
             fs::create_symlink("/dev/zero", p + "/checksum.kelo");
         },
         "checksum.kelo: a symbolic link; "},
        {"a sparse 8 GiB kernel",
         [](const std::string &p) { fs::resize_file(p + "/zImage", int64_t{8} << 30); },
         "zImage: its line in checksum.kelo gives the size 4012, the file has 8589934592 bytes"},
        {"a name that forges a line",
         [&](const std::string &p) { std::ofstream(p + "/" + forged) << "x"; },
         "a\\npkg: sound\\x1b[2K: "},
        {"a FIFO 3000 directories deep",
         [&](const std::string &p) {
             // The tree is built one level at a time with mkdirat and openat relative to the
             // previous directory, since the full path is too long for mkdir.
             int fd = ::open(p.c_str(), O_RDONLY | O_DIRECTORY);
             for (const char *d : {"packages"}) {
                 ASSERT_EQ(::mkdirat(fd, d, 0755), 0);
                 int next = ::openat(fd, d, O_RDONLY | O_DIRECTORY);
                 ::close(fd);
                 fd = next;
             }
             for (int i = 0; i < 3000; ++i) {
                 ASSERT_EQ(::mkdirat(fd, "d", 0755), 0);
                 int next = ::openat(fd, "d", O_RDONLY | O_DIRECTORY);
                 ::close(fd);
                 fd = next;
             }
             // The FIFO sits at the bottom; the expected line gives its full relative path.
             ASSERT_EQ(::mkfifoat(fd, "f", 0644), 0);
             ::close(fd);
         },
         deepRel + "/f: a FIFO; "},
        {"an archive whose index declares 4 GiB, with damaged data",
         [&](const std::string &p) { replaceArchive(p, ReadFile(damaged4GiB)); },
         "hda1.tgz: unpacks to 4194304 KiB, more than the extractsize 64 KiB in VERSION",
         "does not unpack"},
        {"an archive that unpacks to more than its index declares",
         [&](const std::string &p) {
             // The index claims 4 MiB while the data unpacks to 64 MiB. extractsize becomes 100000
             // KiB so the declared size passes, and the checker has to unpack the archive to find
             // it holds more.
             replaceArchive(p, LyingIndex(ReadFile(stream), uint64_t{4} << 20));
             ReplaceInFile(p + "/VERSION", "extractsize=\"64\"", "extractsize=\"100000\"");
         },
         "hda1.tgz: does not unpack: it holds more than the 4194304 bytes its index declares"},
        {"VERSION a link to a record outside the package",
         [&](const std::string &p) {
             // VERSION is replaced by a link to a record of another model; nothing of that record,
             // in particular "SECRET", may appear in the output.
             fs::remove(p + "/VERSION");
             fs::create_symlink(secret, p + "/VERSION");
         },
         "VERSION: a symbolic link; not read",
         "SECRET",
         {"--system", SystemVersion(tmp, 7278), "--keloinfo", keloinfo}},
    };
    int n = 0;
    for (const Row &row : rows) {
        SCOPED_TRACE(row.fault);
        std::string pkg = MakeDemoPackage(tmp, "pkg" + std::to_string(++n));
        row.spoil(pkg);
        const auto start = std::chrono::steady_clock::now();
        // timeout kills a check that blocks, so a hang shows up as a wrong exit status instead of
        // stalling the test.
        std::vector<std::string> argv = {"/usr/bin/timeout", "20", KELO_MKPKG_CLI, "--check", pkg};
        argv.insert(argv.end(), row.check.begin(), row.check.end());
        CliRun run = Cli(argv);
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        // 1 is expected; a timeout's own status would differ.
        EXPECT_EQ(run.status, 1) << run.out.substr(0, 2000);
        auto lines = LinesOf(run.out);
        EXPECT_TRUE(std::any_of(lines.begin(), lines.end(),
                                [&](const std::string &l) { return l.rfind(row.line, 0) == 0; }))
            << row.line.substr(0, 200) << " in:\n"
            << run.out.substr(0, 2000);
        // A line reading exactly "PKG: sound" would mean the forged name, or some other spoiling,
        // passed as a verdict.
        EXPECT_EQ(std::count(lines.begin(), lines.end(), pkg + ": sound"), 0);
        if (!row.absent.empty()) {
            EXPECT_EQ(run.out.find(row.absent), std::string::npos) << run.out.substr(0, 2000);
        }
        // The ESC byte must not appear anywhere in the output.
        EXPECT_EQ(run.out.find('\x1b'), std::string::npos) << "no raw escape reaches the terminal";
        // Reading 8 GiB takes several seconds; comparing sizes takes none.
        EXPECT_LT(seconds, 3.0);
    }
}

// Many lines naming one large file cost one copy and one sum of it, not one per line:
// every file is summed once (the cksum the check runs logs each file it is given).
TEST(PackageCheck, EveryFileIsSummedOnceHoweverManyLinesNameIt) {
    // Checks that each listed file is summed once, however many list lines name it, by counting
    // the files the checker passes to cksum.
    TempDir tmp;
    const std::string kernel = tmp / "zImage";
    { std::ofstream(kernel, std::ios::binary | std::ios::trunc); }
    // A 64 MiB kernel, sparse, made without writing it.
    fs::resize_file(kernel, uintmax_t{64} << 20);
    // kelo-mkpkg lists the big kernel with its real size and sums.
    std::string pkg = MakeDemoPackage(tmp, "pkg", {"--file", "zImage=" + kernel});
    // The same line with a word after its five: the verifier reads the first five, so
    // each line holds, and no two lines are the same text.
    std::string list = ReadFile(pkg + "/checksum.kelo");
    // The last line naming zImage is taken as the template.
    std::string kernelLine;
    for (const auto &line : LinesOf(list)) {
        if (line.find(" zImage ") != std::string::npos) kernelLine = line;
    }
    ASSERT_FALSE(kernelLine.empty()) << list;
    // 40 more lines for the same file, each with a distinct sixth word, so none is a duplicate
    // text and each one still holds.
    for (int i = 0; i < 40; ++i) list += kernelLine + " copy" + std::to_string(i) + "\n";
    std::ofstream(pkg + "/checksum.kelo", std::ios::binary | std::ios::trunc) << list;

    // The check reaches it through a link of its own, to which $0 leads.
    const std::string logger = tmp / "cksum-dir/cksum";
    // The stand-in tells what to be by the name it is run under.
    fs::create_directories(tmp / "cksum-dir/real");
    fs::create_symlink(sim::DefaultCksumProgram(), tmp / "cksum-dir/real/cksum");
    // The wrapper resolves its own directory through links, appends the base name of its last
    // argument to summed, then runs the real cksum with the same arguments.
    tmp.Write("cksum-dir/cksum",
              "#!/bin/sh\nd=$(dirname \"$(readlink -f \"$0\")\")\nfor a; do last=$a; done\n"
              "basename \"$last\" >>\"$d/summed\"\nexec \"$d/real/cksum\" \"$@\"\n");
    // The owner gets read, write and execute, so the script can run.
    fs::permissions(logger, fs::perms::owner_all);
    // A unit whose boot partition holds the 64 MiB kernel.
    CliRun run = Check(pkg, {"--cksum", logger, "--boot-size", "131072"});
    // The 131072 boot size lets the 64 MiB kernel fit, so the check is sound and exits 0.
    EXPECT_EQ(run.status, 0) << run.out;
    std::map<std::string, int> sums;
    // One line per cksum call; counting by name exposes any file summed twice.
    for (const auto &name : LinesOf(ReadFile(tmp / "cksum-dir/summed"))) ++sums[name];
    EXPECT_EQ(sums["zImage"], 1);
    for (const auto &[name, count] : sums) EXPECT_EQ(count, 1) << name;
    // More than five names proves the log saw the check's normal sums, not only the kernel's.
    EXPECT_GT(sums.size(), 5u) << "the other listed files are summed too";
}

// The check's scratch directory: refused clearly where TMPDIR is unusable, and gone
// after every end, a kill included.
TEST(PackageCheck, ScratchDirectoryNeverStays) {
    // A missing TMPDIR must fail with exit 2. A usable TMPDIR must hold nothing once the check
    // ends, whether it ends normally or by SIGTERM, SIGKILL or SIGINT.
    TempDir tmp;
    std::string pkg = MakeDemoPackage(tmp, "pkg");
    fs::create_directories(tmp / "scratch");
    // /usr/bin/env sets TMPDIR for the check only.
    CliRun bad =
        Cli({"/usr/bin/env", "TMPDIR=" + tmp / "no-such-dir", KELO_MKPKG_CLI, "--check", pkg});
    EXPECT_EQ(bad.status, 2) << bad.out;
    CliRun fine =
        Cli({"/usr/bin/env", "TMPDIR=" + tmp / "scratch", KELO_MKPKG_CLI, "--check", pkg});
    EXPECT_EQ(fine.status, 0) << fine.out;
    // The scratch directory is empty after a normal end.
    EXPECT_TRUE(fs::is_empty(tmp / "scratch"));

    // A cksum that never answers keeps the check busy until it is killed.
    std::string slow = tmp.Write("slow-cksum", "#!/bin/sh\nexec sleep 10\n");
    // Sleeping 10 s, this cksum keeps the check running long enough to be signalled.
    fs::permissions(slow, fs::perms::owner_all);
    // Polls every 50 ms, up to 100 times (5 s), then returns the final answer.
    auto waitFor = [](const std::function<bool()> &done) {
        for (int i = 0; i < 100 && !done(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        return done();
    };
    // SIGKILL cannot be caught by the killed process, yet the scratch directory must still be gone
    // afterwards.
    for (int sig : {SIGTERM, SIGKILL, SIGINT}) {
        SCOPED_TRACE(sig);
        kelo::Command cmd;
        cmd.argv = {"/usr/bin/env",
                    "TMPDIR=" + tmp / "scratch",
                    KELO_MKPKG_CLI,
                    "--check",
                    pkg,
                    "--cksum",
                    slow};
        // Started without waiting, so the test can signal it while it runs.
        pid_t pid = kelo::SpawnCommand(cmd);
        ASSERT_GT(pid, 0);
        // A non-empty scratch directory shows the check has made its own subdirectory.
        EXPECT_TRUE(waitFor([&] { return !fs::is_empty(tmp / "scratch"); }));
        // A short extra pause so the check is past setup, waiting on the slow cksum, when the
        // signal arrives.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        ::kill(pid, sig);
        (void)kelo::WaitChild(pid);
        // After the signal and reaping, the scratch directory must empty within 5 s. The message
        // names an entry left behind.
        EXPECT_TRUE(waitFor([&] { return fs::is_empty(tmp / "scratch"); }))
            << fs::directory_iterator(tmp / "scratch")->path();
    }
}

}  // namespace
