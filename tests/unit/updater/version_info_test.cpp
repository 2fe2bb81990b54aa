/*
 * Checks UPDTGetSysInfo, which reads a system's etc.defaults/keloinfo.conf and
 * etc.defaults/VERSION under a root, and UPDTGetPatchInfo, which reads a package directory's
 * VERSION. Key tables are written as key="value" lines, and With derives each failing variant from
 * a valid table. The fixtures preset err to -100, so a run that leaves it alone shows. System
 * failures set 8 for keloinfo.conf keys and 6 for VERSION keys; package failures set 9 for a
 * missing unique and 7 otherwise. Long-path tests build directories of an exact length to check
 * how a cut path buffer is handled.
 */
#include "updater/common/version_info.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "unit/updater/eligibility_fixture.h"

namespace {

using Keys = std::map<std::string, std::string>;

std::string Lines(const Keys &keys) {
    std::string text;
    // Lines come out in the map's key order, one key="value" per line.
    for (const auto &[k, v] : keys) text += k + "=\"" + v + "\"\n";
    return text;
}

// The valid baseline that each failing case alters one key of; buildphase "GM" is a word, not a
// number.
const Keys kSysConf = {{"unique", "kelo_x86_ds918"}, {"os_name", "KOS"}};
const Keys kSysVersion = {{"majorversion", "6"},
                          {"minorversion", "1"},
                          {"buildphase", "GM"},
                          {"productversion", "6.1"},
                          {"buildnumber", "15047"}};
const Keys kPatchVersion = {{"unique", "kelo_x86_ds918"}, {"majorversion", "6"},
                            {"minorversion", "2"},        {"buildphase", "3"},
                            {"productversion", "6.2"},    {"buildnumber", "23739"},
                            {"extractsize", "400000"},    {"packageextractsize", "1000000"},
                            {"indexdbextractsize", "0"},  {"kelohdpackimgextractsize", "12"}};

void WriteAt(const std::string &path, const std::string &content) {
    // Parent directories are created because the deep paths from DirOfLength do not exist yet.
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path) << content;
}

// A directory below base whose path has exactly length characters.
std::string DirOfLength(std::string base, size_t length) {
    // Each step adds a slash and up to 100 'd' characters; for example, a base of 40 characters
    // and a length of 102 leave room 61 and add one component of 62 characters.
    while (base.size() < length) {
        size_t room = length - base.size() - 1;  // one for the "/"
        base += "/" + std::string(std::min<size_t>(room == 0 ? 1 : room, 100), 'd');
    }
    // The buffer tests rely on the length being hit exactly.
    EXPECT_EQ(base.size(), length);
    return base;
}

// The table with one key changed, or removed when value is null.
Keys With(Keys keys, const std::string &key, const char *value) {
    // The table is taken by value, so the shared baselines stay unchanged.
    if (value == nullptr) {
        keys.erase(key);
    } else {
        keys[key] = value;
    }
    return keys;
}

class SysInfoTest : public kelo::testing::EligibilityTest {
  protected:
    // Both files are rewritten, and info and err are reset, on every call, so no result carries
    // over between cases.
    int Read(const Keys &conf, const Keys &version) {
        dir.Write("etc.defaults/keloinfo.conf", Lines(conf));
        dir.Write("etc.defaults/VERSION", Lines(version));
        info = UPDT_SYS_INFO{};
        err = -100;
        return UPDTGetSysInfo(dir.path().c_str(), &info, &err);
    }
    UPDT_SYS_INFO info{};
    int err = -100;
};

// The version number is major * 100 + minor: 6 * 100 + 1 = 601. On success, err stays -100.
TEST_F(SysInfoTest, FillsEveryFieldAndDerivesTheVersionNumber) {
    ASSERT_EQ(Read(kSysConf, kSysVersion), 0);
    EXPECT_EQ(info.majorVersion, 6);
    EXPECT_EQ(info.minorVersion, 1);
    EXPECT_EQ(info.versionNumber, 601);
    EXPECT_EQ(info.buildNumber, 15047);
    EXPECT_EQ(info.buildPhase, 0);  // a word reads as 0 and is accepted
    EXPECT_STREQ(info.productVersion, "6.1");
    EXPECT_STREQ(info.unique, "kelo_x86_ds918");
    EXPECT_STREQ(info.osName, "KOS");
    EXPECT_EQ(err, -100);
}

// A product version over 32 characters reads as an empty string, and a missing or over-8-character
// os_name reads as KOS; neither is a failure.
TEST_F(SysInfoTest, OptionalTextsFallBack) {
    struct Case {
        const char *name;
        Keys conf;
        Keys version;
        const char *product;
        const char *osName;
    } cases[] = {
        {"no product version", kSysConf, With(kSysVersion, "productversion", nullptr), "", "KOS"},
        {"product version of 33 characters", kSysConf,
         With(kSysVersion, "productversion", std::string(33, 'p').c_str()), "", "KOS"},
        {"product version of 32 characters", kSysConf,
         With(kSysVersion, "productversion", std::string(32, 'p').c_str()),
         "pppppppppppppppppppppppppppppppp", "KOS"},
        {"no os_name", With(kSysConf, "os_name", nullptr), kSysVersion, "6.1", "KOS"},
        {"os_name too long", With(kSysConf, "os_name", "ABCDEFGHI"), kSysVersion, "6.1", "KOS"},
        {"os_name of 8", With(kSysConf, "os_name", "ABCDEFGH"), kSysVersion, "6.1", "ABCDEFGH"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(Read(c.conf, c.version), 0);
        EXPECT_STREQ(info.productVersion, c.product);
        EXPECT_STREQ(info.osName, c.osName);
    }
}

TEST_F(SysInfoTest, VersionNumberKeepsOnlyTwoDigitsOfTheMinorVersion) {
    ASSERT_EQ(Read(kSysConf, With(With(kSysVersion, "majorversion", "5"), "minorversion", "102")),
              0);
    // A minor version of 102 contributes only 2: 5 * 100 + 2 = 502.
    EXPECT_EQ(info.versionNumber, 502);
}

// The unique may have up to 128 characters, and a major version of five characters or a build
// number of nine fails. A build number of 0 or one starting with a letter fails, and a major
// version of 0 fails even with minor 99.
TEST_F(SysInfoTest, RejectsWithTheErrorNumberOfTheFailingKey) {
    struct Case {
        const char *name;
        Keys conf;
        Keys version;
        int err;
    } cases[] = {
        {"no unique", With(kSysConf, "unique", nullptr), kSysVersion, 8},
        {"unique of 129 characters", With(kSysConf, "unique", std::string(129, 'u').c_str()),
         kSysVersion, 8},
        {"no major", kSysConf, With(kSysVersion, "majorversion", nullptr), 6},
        {"major of 5 characters", kSysConf, With(kSysVersion, "majorversion", "00006"), 6},
        {"no minor", kSysConf, With(kSysVersion, "minorversion", nullptr), 6},
        {"no buildphase", kSysConf, With(kSysVersion, "buildphase", nullptr), 6},
        {"no buildnumber", kSysConf, With(kSysVersion, "buildnumber", nullptr), 6},
        {"buildnumber of 9 characters", kSysConf, With(kSysVersion, "buildnumber", "123456789"), 6},
        {"buildnumber 0", kSysConf, With(kSysVersion, "buildnumber", "0"), 6},
        {"buildnumber without digits", kSysConf, With(kSysVersion, "buildnumber", "b15047"), 6},
        {"major 0", kSysConf, With(With(kSysVersion, "majorversion", "0"), "minorversion", "99"),
         6},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Read(c.conf, c.version), -1);
        EXPECT_EQ(err, c.err);
    }
}

// The log texts are matched as the code prints them: a missing unique is reported as company, and
// the bad values are printed as build number, major, minor.
TEST_F(SysInfoTest, LogLinesNameThePathAndTheTextsAsRead) {
    const std::string root = dir.path().string();
    EXPECT_EQ(Read(With(kSysConf, "unique", nullptr), kSysVersion), -1);
    EXPECT_TRUE(Logged("fail to read company in " + root + "/etc.defaults/keloinfo.conf"));
    EXPECT_EQ(Read(kSysConf, With(kSysVersion, "minorversion", nullptr)), -1);
    EXPECT_TRUE(Logged("fail to read minor version in " + root + "/etc.defaults/VERSION"));
    EXPECT_EQ(Read(kSysConf, With(kSysVersion, "buildnumber", "x1")), -1);
    EXPECT_TRUE(Logged("bad buildnumber or version of system in [" + root + "]: x1, 6, 1"));
    EXPECT_EQ(Read(kSysConf, With(kSysVersion, "productversion", std::string(33, 'p').c_str())), 0);
    EXPECT_TRUE(Logged("fail to read porduct version in " + root + "/etc.defaults/VERSION"));
}

TEST_F(SysInfoTest, RootTooLongForThePathBufferIsNotRead) {
    // "<root>/etc.defaults/keloinfo.conf" of 129 characters keeps 127: ".../keloinfo.co".
    std::string root = DirOfLength(dir.path().string(), 129 - 27);
    WriteAt(root + "/etc.defaults/keloinfo.co", Lines(kSysConf));
    WriteAt(root + "/etc.defaults/keloinfo.conf", Lines(kSysConf));
    WriteAt(root + "/etc.defaults/VERSION", Lines(kSysVersion));
    EXPECT_EQ(UPDTGetSysInfo(root.c_str(), &info, &err), -1);
    EXPECT_EQ(err, 8);
}

TEST_F(SysInfoTest, UniqueOf128CharactersIsKept) {
    std::string u(128, 'u');
    // Exactly 128 characters pass and are kept whole; 129 fail.
    ASSERT_EQ(Read(With(kSysConf, "unique", u.c_str()), kSysVersion), 0);
    EXPECT_EQ(std::string(info.unique), u);
}

TEST_F(SysInfoTest, MissingArgumentsLeaveTheErrorNumber) {
    int e = -100;
    // Each missing argument returns -1 before err is written, so e keeps its preset.
    EXPECT_EQ(UPDTGetSysInfo(nullptr, &info, &e), -1);
    EXPECT_EQ(UPDTGetSysInfo("/", nullptr, &e), -1);
    EXPECT_EQ(UPDTGetSysInfo("/", &info, nullptr), -1);
    EXPECT_EQ(e, -100);
}

class PatchInfoTest : public kelo::testing::EligibilityTest {
  protected:
    // Read writes a table, ReadText writes raw text, and ReadDir writes nothing, for tests that
    // remove or alter VERSION themselves.
    int Read(const Keys &version) { return ReadText(Lines(version)); }
    int ReadText(const std::string &text) {
        dir.Write("VERSION", text);
        return ReadDir();
    }
    int ReadDir() {
        info = UPDT_PATCH_INFO{};
        err = -100;
        return UPDTGetPatchInfo(dir.path().c_str(), &info, &err);
    }
    UPDT_PATCH_INFO info{};
    int err = -100;
};

TEST_F(PatchInfoTest, FillsEveryField) {
    ASSERT_EQ(Read(kPatchVersion), 0);
    EXPECT_STREQ(info.unique, "kelo_x86_ds918");
    EXPECT_STREQ(info.productVersion, "6.2");
    EXPECT_EQ(info.majorVersion, 6);
    EXPECT_EQ(info.minorVersion, 2);
    EXPECT_EQ(info.buildPhase, 3);
    EXPECT_EQ(info.buildNumber, 23739);
    // The version number follows the same rule as the system's: 6 * 100 + 2 = 602.
    EXPECT_EQ(info.versionNumber, 602);
    EXPECT_EQ(info.extractSize, 400000);
    EXPECT_EQ(info.packageExtractSize, 1000000);
    EXPECT_EQ(info.indexdbExtractSize, 0);
    EXPECT_EQ(info.hdpackExtractSize, 12);
}

TEST_F(PatchInfoTest, SizesAreSixtyFourBit) {
    // 8589934592 is 2 to the 33rd, which is beyond any 32-bit field.
    ASSERT_EQ(Read(With(kPatchVersion, "extractsize", "8589934592")), 0);
    EXPECT_EQ(info.extractSize, 8589934592LL);
}

// Only a missing unique gives 9. Every other failure gives 7, including a size of 128 digits, and
// a leading space does not hide a negative value.
TEST_F(PatchInfoTest, RejectsWithTheErrorNumberOfTheFailingKey) {
    struct Case {
        const char *name;
        Keys version;
        int err;
    } cases[] = {
        {"no unique", With(kPatchVersion, "unique", nullptr), 9},
        {"no major", With(kPatchVersion, "majorversion", nullptr), 7},
        {"no minor", With(kPatchVersion, "minorversion", nullptr), 7},
        {"no build phase", With(kPatchVersion, "buildphase", nullptr), 7},
        {"no build number", With(kPatchVersion, "buildnumber", nullptr), 7},
        {"no extractsize", With(kPatchVersion, "extractsize", nullptr), 7},
        {"no packageextractsize", With(kPatchVersion, "packageextractsize", nullptr), 7},
        {"no indexdbextractsize", With(kPatchVersion, "indexdbextractsize", nullptr), 7},
        {"no kelohdpackimgextractsize", With(kPatchVersion, "kelohdpackimgextractsize", nullptr),
         7},
        {"size of 128 characters",
         With(kPatchVersion, "extractsize", std::string(128, '1').c_str()), 7},
        {"build number 0", With(kPatchVersion, "buildnumber", "0"), 7},
        {"major 0", With(kPatchVersion, "majorversion", "0"), 7},
        // A negative size would pass every space rule.
        {"negative extractsize", With(kPatchVersion, "extractsize", "-10240"), 7},
        {"negative packageextractsize", With(kPatchVersion, "packageextractsize", "-1"), 7},
        {"negative kelohdpackimgextractsize",
         With(kPatchVersion, "kelohdpackimgextractsize", " -5"), 7},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Read(c.version), -1);
        EXPECT_EQ(err, c.err);
    }
}

TEST_F(PatchInfoTest, LogLines) {
    const std::string path = dir.path().string() + "/VERSION";
    EXPECT_EQ(Read(With(kPatchVersion, "unique", nullptr)), -1);
    // Only the missing unique is refused with no log line; an empty file is logged with its full
    // path.
    EXPECT_TRUE(logs.empty()) << "a package without a model is refused silently";
    EXPECT_EQ(Read(With(kPatchVersion, "indexdbextractsize", nullptr)), -1);
    EXPECT_TRUE(Logged("Fail to get indexdb size"));
    EXPECT_EQ(Read(With(kPatchVersion, "majorversion", "0")), -1);
    EXPECT_TRUE(Logged("bad buildnumber or version of patch in [" + path + "]: 23739, 0, 2"));
    EXPECT_EQ(ReadText(""), -1);
    EXPECT_TRUE(Logged("the file [" + path + "]"));
}

// A path cut at its buffer would name another file; it is never read.
TEST_F(PatchInfoTest, PathTooLongForItsBufferIsNotRead) {
    // "<dir>/VERSION" of 513 characters keeps 511 in its buffer: "<dir>/VERSI".
    std::string deep = DirOfLength(dir.path().string(), 513 - 8);
    WriteAt(deep + "/VERSI", Lines(kPatchVersion));
    WriteAt(deep + "/VERSION", Lines(kPatchVersion));
    EXPECT_EQ(UPDTGetPatchInfo(deep.c_str(), &info, &err), -1);
    EXPECT_EQ(err, 7);
}

TEST_F(PatchInfoTest, ProductVersionIsOptional) {
    // A product version of 40 characters is dropped to an empty string while the read still
    // succeeds.
    ASSERT_EQ(Read(With(kPatchVersion, "productversion", std::string(40, 'p').c_str())), 0);
    EXPECT_STREQ(info.productVersion, "");
}

TEST_F(PatchInfoTest, VersionFileMustBeANonEmptyOwnerReadableRegularFile) {
    EXPECT_EQ(ReadDir(), -1) << "missing";
    EXPECT_EQ(err, 7);

    EXPECT_EQ(ReadText(""), -1) << "empty";
    EXPECT_EQ(err, 7);

    ASSERT_EQ(Read(kPatchVersion), 0);
    ::chmod((dir / "VERSION").c_str(), 0044);
    EXPECT_EQ(ReadDir(), -1) << "no owner-read bit";
    EXPECT_EQ(err, 7);

    std::filesystem::remove(dir / "VERSION");
    // A directory named VERSION exists but is not a regular file.
    std::filesystem::create_directory(dir / "VERSION");
    EXPECT_EQ(ReadDir(), -1) << "directory";
    EXPECT_EQ(err, 7);
}

}  // namespace
