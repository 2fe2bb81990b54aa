// The package builder: a package directory with a real xz-compressed hda1.tgz and a
// checksum.kelo whose every line holds for the files next to it.
#include "sim/package/package_builder.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "internal/proc/spawn.h"
#include "sim/appliance/appliance.h"
#include "unit/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using kelo::testing::ReadFile;
using kelo::testing::TempDir;

// Runs argv and returns its captured stdout, or the literal "FAILED" when the run does not
// succeed, so a caller parsing that text gets mismatched fields instead of a crash.
std::string Output(std::vector<std::string> argv) {
    kelo::Command cmd;
    cmd.argv = std::move(argv);
    std::string out;
    if (!kelo::RunCapture(cmd, &out).Succeeded()) return "FAILED";
    return out;
}

// One row of checksum.kelo, with its fields in the order Entries reads them: CRC, size, name,
// position, sum.
struct Line {
    std::string crc, name;
    int64_t size = 0, pos = 0, sum = 0;
};

// Every line starting with '#' is copied into *trailer and skipped, so the last such line wins.
// Every other line, an empty one included, becomes a Line, and fields that fail to parse keep
// their empty or zero defaults.
std::vector<Line> Entries(const std::string &list, std::string *trailer) {
    std::vector<Line> lines;
    std::istringstream in(list);
    std::string text;
    while (std::getline(in, text)) {
        if (!text.empty() && text[0] == '#') {
            *trailer = text;
            continue;
        }
        std::istringstream f(text);
        Line l;
        f >> l.crc >> l.size >> l.name >> l.pos >> l.sum;
        lines.push_back(l);
    }
    return lines;
}

// Checks a line the way a verifier does, with this host's own cksum for the CRC.
void ExpectLineHolds(const fs::path &dir, const Line &l) {
    // The host's cksum prints CRC, size and path; only the first two tokens are compared.
    std::string host = Output({"/usr/bin/cksum", (dir / l.name).string()});
    std::istringstream h(host);
    std::string crc, size;
    h >> crc >> size;
    EXPECT_EQ(l.crc, crc) << l.name;
    EXPECT_EQ(std::to_string(l.size), size) << l.name;
    std::string content = ReadFile((dir / l.name).string());
    // The position marks the end of a span of size bytes, so the span starts at pos - size; for
    // pos 100 and size 10, bytes 90 to 93 are summed.
    int64_t offset = l.pos - l.size;
    ASSERT_GE(offset, 0) << l.name;
    int64_t sum = 0;
    // At most four bytes are summed, fewer if the file ends first. Each byte is read as unsigned,
    // so 0xFD adds 253.
    for (int64_t i = offset; i < offset + 4 && i < static_cast<int64_t>(content.size()); ++i)
        sum += static_cast<unsigned char>(content[static_cast<size_t>(i)]);
    EXPECT_EQ(l.sum, sum) << l.name;
}

// The sample recipe is given a real tree for hda1.tgz, a companion directory copied in as
// "packages", and a trailer line.
TEST(PackageBuilder, SamplePackageHasBootFilesArchiveAndAListThatHolds) {
    TempDir tmp;
    tmp.Write("tree/etc/VERSION", "buildnumber=\"7200\"\n");
    tmp.Write("tree/bin/tool", "binary");
    sim::PackageRecipe recipe = sim::SamplePackage(tmp / "pkg", "7200", "kelo_x86_ks1621+");
    recipe.hda1Tree = tmp / "tree";
    tmp.Write("companions/a.spk", "spk");
    recipe.copies["packages"] = tmp / "companions";
    recipe.trailer = true;
    std::string error;
    ASSERT_TRUE(sim::BuildPackage(recipe, &error)) << error;
    fs::path pkg = tmp / "pkg";

    EXPECT_NE(ReadFile((pkg / "VERSION").string()).find("buildnumber=\"7200\"\n"),
              std::string::npos);
    std::string archive = ReadFile((pkg / "hda1.tgz").string());
    ASSERT_GE(archive.size(), 6u);
    // The first six bytes must be the xz stream header. The literal is split after "\xFD" because
    // '7' is a hex digit and would otherwise extend the escape. The explicit length 6 keeps the
    // trailing NUL.
    EXPECT_EQ(archive.substr(0, 6), std::string("\xFD"
                                                "7zXZ\0",
                                                6))
        << "xz-compressed";
    // Listing with -J proves the archive really decompresses as xz; members carry a "./" prefix.
    std::string listing = Output({"/usr/bin/tar", "-tJf", (pkg / "hda1.tgz").string()});
    EXPECT_NE(listing.find("./etc/VERSION"), std::string::npos) << listing;
    EXPECT_NE(listing.find("./bin/tool"), std::string::npos);

    std::string trailer;
    std::vector<Line> lines = Entries(ReadFile((pkg / "checksum.kelo").string()), &trailer);
    std::vector<std::string> names;
    // These totals rebuild the trailer, which must be "# Kelocksum" followed by the sums of all
    // sizes, positions and per-line sums.
    int64_t sizes = 0, positions = 0, sums = 0;
    for (const auto &l : lines) {
        names.push_back(l.name);
        ExpectLineHolds(pkg, l);
        sizes += l.size;
        positions += l.pos;
        sums += l.sum;
    }
    EXPECT_EQ(names, (std::vector<std::string>{"zImage", "rd.gz", "grub_cksum.kelo", "hda1.tgz",
                                               "VERSION"}))
        << "boot files in table order; directories are not listed";
    EXPECT_EQ(trailer, "# Kelocksum " + std::to_string(sizes) + " " + std::to_string(positions) +
                           " " + std::to_string(sums));
}

// What an author starts from holds everything an upgrade of the model runs, all listed.
TEST(PackageBuilder, CompleteSampleHasTheUpdaterTheBiosFilesAndAnArchive) {
    TempDir tmp;
    // The complete sample is built as the recipe gives it, with no tree or copies added by the
    // test.
    sim::PackageRecipe recipe = sim::CompleteSamplePackage(tmp / "pkg", "7200", "kelo_x86_ks1621+");
    std::string error;
    ASSERT_TRUE(sim::BuildPackage(recipe, &error)) << error;
    std::string trailer;
    std::vector<std::string> names;
    for (const auto &l : Entries(ReadFile(tmp / "pkg/checksum.kelo"), &trailer)) {
        names.push_back(l.name);
        ExpectLineHolds(tmp / "pkg", l);
    }
    EXPECT_EQ(names, (std::vector<std::string>{"zImage", "rd.gz", "grub_cksum.kelo", "hda1.tgz",
                                               "updater", "VERSION", "H2OFFT-Lx64", "bios.ROM",
                                               "isfl_drv_x64.ko", "lfdd_drv.ko", "platform.ini"}));
    // The packaged updater must be byte-identical to the default updater binary.
    EXPECT_EQ(ReadFile(tmp / "pkg/updater"), ReadFile(sim::DefaultUpdaterBinary()));
    std::string listing = Output({"/usr/bin/tar", "-tJf", tmp / "pkg/hda1.tgz"});
    EXPECT_NE(listing.find("./etc.defaults/VERSION"), std::string::npos) << listing;
}

// texts adds extra named files to the package, grubVersion adds a GRUB_VER file, and rd.gz, named
// in unlisted, is left out of the list.
TEST(PackageBuilder, ListOptions) {
    TempDir tmp;
    sim::PackageRecipe recipe = sim::SamplePackage(tmp / "pkg", "7200", "u");
    recipe.texts["KeloBootLoader.efi"] = "efi";
    recipe.texts["vender"] = "vendor data";
    recipe.grubVersion = "4";
    recipe.unlisted = {"rd.gz"};
    std::string error;
    ASSERT_TRUE(sim::BuildPackage(recipe, &error)) << error;
    std::string trailer;
    std::vector<std::string> names;
    for (const auto &l : Entries(ReadFile(tmp / "pkg/checksum.kelo"), &trailer))
        names.push_back(l.name);
    EXPECT_EQ(names, (std::vector<std::string>{"zImage", "vender", "grub_cksum.kelo", "VERSION",
                                               "GRUB_VER", "KeloBootLoader.efi"}));
    // trailer was never set in this recipe, so no '#' line may appear.
    EXPECT_TRUE(trailer.empty()) << "no trailer unless asked for";
    EXPECT_EQ(ReadFile(tmp / "pkg/GRUB_VER"), "GRUB_VERSION=\"4\"\n");

    // The same recipe is rebuilt into a fresh directory with the list turned off, so only the
    // absence of checksum.kelo differs.
    recipe.checksumList = false;
    recipe.dir = tmp / "bare";
    ASSERT_TRUE(sim::BuildPackage(recipe, &error)) << error;
    EXPECT_FALSE(fs::exists(tmp / "bare/checksum.kelo"));
}

// A missing hda1 tree must fail with an error naming tar. A cksum without "-o" must fail on
// zImage, the first file listed.
TEST(PackageBuilder, Failures) {
    TempDir tmp;
    sim::PackageRecipe recipe = sim::SamplePackage(tmp / "pkg", "7200", "u");
    recipe.hda1Tree = tmp / "no-such-tree";
    std::string error;
    EXPECT_FALSE(sim::BuildPackage(recipe, &error));
    EXPECT_NE(error.find("tar"), std::string::npos) << error;
    recipe = sim::SamplePackage(tmp / "pkg2", "7200", "u");
    recipe.cksumProgram = "/usr/bin/cksum";  // this host's cksum has no "-o"
    EXPECT_FALSE(sim::BuildPackage(recipe, &error));
    EXPECT_NE(error.find("zImage"), std::string::npos) << error;
}

}  // namespace
