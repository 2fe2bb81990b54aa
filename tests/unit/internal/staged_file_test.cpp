// A file staged beside its target: the three writers that stage and rename rely on it
// never to write through what was planted at its name and never to stay behind unless
// it was put in place or kept.
#include "internal/files/staged_file.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "internal/base/fd_io.h"
#include "internal/files/durable_replace.h"
#include "unit/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using kelo::StagedFile;
using kelo::testing::ReadFile;
using kelo::testing::TempDir;

// What the directory holds but the target: the staged file, if it stayed.
std::vector<std::string> Beside(const std::string &dir, const std::string &target) {
    std::vector<std::string> names;
    for (const auto &e : fs::directory_iterator(dir))
        if (e.path().string() != target) names.push_back(e.path().filename().string());
    return names;
}

TEST(StagedFile, StaysOnlyWhenPutInPlaceOrKept) {
    struct Case {
        const char *ending;
        StagedFile::Name name;
        std::function<int(StagedFile &)> end;  // 0, or the failure it reports
        bool failed;
        const char *target;  // what the target holds afterwards; nullptr: a directory
        bool staysBeside;
    };
    const Case cases[] = {
        {"given up", StagedFile::Name::Fixed, [](StagedFile &) { return 0; }, false, "old", false},
        {"given up, random name", StagedFile::Name::Random, [](StagedFile &) { return 0; }, false,
         "old", false},
        {"put in place", StagedFile::Name::Fixed,
         [](StagedFile &s) { return s.PutInPlace(StagedFile::Rename::Plain); }, false, "new",
         false},
        {"put in place over the name", StagedFile::Name::Random,
         [](StagedFile &s) { return s.PutInPlace(StagedFile::Rename::OverName); }, false, "new",
         false},
        {"kept for a later swap", StagedFile::Name::Fixed,
         [](StagedFile &s) {
             s.Keep();
             return 0;
         },
         false, "old", true},
        {"rename refused (a directory at the target)", StagedFile::Name::Fixed,
         [](StagedFile &s) { return s.PutInPlace(StagedFile::Rename::Plain); }, true, nullptr,
         false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.ending);
        TempDir dir;
        const std::string target = dir / "part/zImage";
        // nullptr: a directory at the target, which a plain rename cannot replace.
        dir.Write(c.target != nullptr ? "part/zImage" : "part/zImage/inside", "old");
        int result = 0;
        {
            StagedFile staged;
            ASSERT_EQ(staged.Create(target, c.name), 0);
            ASSERT_TRUE(kelo::WriteAll(staged.fd(), std::string("new")));
            ASSERT_EQ(staged.Flush(), 0);
            result = c.end(staged);
        }
        EXPECT_EQ(result != 0, c.failed) << result;
        if (c.target != nullptr) {
            EXPECT_EQ(ReadFile(target), c.target);
        } else {
            EXPECT_EQ(ReadFile(target + "/inside"), "old") << "the directory is left alone";
        }
        EXPECT_EQ(Beside(dir / "part", target).size(), c.staysBeside ? 1u : 0u);
    }
}

// A fixed staged name may hold what a cut run left, or what someone planted: it is
// removed, never written through, and a file reserved for another program to write is
// removed when that program fails.
TEST(StagedFile, FixedNameIsMadeAfreshAndAReservedOneIsCleared) {
    TempDir dir;
    std::string victim = dir.Write("victim", "precious");
    std::string target = dir.Write("part/rd.gz", "old");
    fs::create_symlink(victim, kelo::DurableScratchName(target.c_str()));
    {
        StagedFile staged;
        ASSERT_EQ(staged.Create(target, StagedFile::Name::Fixed), 0);
        ASSERT_TRUE(kelo::WriteAll(staged.fd(), std::string("new")));
        ASSERT_EQ(staged.PutInPlace(StagedFile::Rename::Plain), 0);
    }
    EXPECT_EQ(ReadFile(victim), "precious");
    EXPECT_EQ(ReadFile(target), "new");

    {
        StagedFile reserved;
        reserved.Reserve(target);
        EXPECT_EQ(reserved.path(), kelo::DurableScratchName(target.c_str()));
        dir.Write("part/.rd.gz.kelo-new", "half a copy");
    }
    EXPECT_FALSE(fs::exists(kelo::DurableScratchName(target.c_str())));
    EXPECT_EQ(ReadFile(target), "new");
}

}  // namespace
