#include "internal/durable_replace.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "internal/log.h"
#include "unit/isolated_child.h"
#include "unit/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using kelo::testing::ReadFile;
using kelo::testing::TempDir;

TEST(DurableReplace, NewFileTakesTheOldNameOwnerAndMode) {
    TempDir dir;
    std::string src = dir.Write("new", "new content");
    std::string dst = dir.Write("part/zImage", "old content, longer than the new");
    ::chmod(dst.c_str(), 0640);
    ::chown(dst.c_str(), 12, 34);
    struct stat before;
    ::stat(dst.c_str(), &before);
    // A scratch file left by a run that was killed is taken over, not kept.
    dir.Write("part/.zImage.kelo-new", "half a copy");

    kelo::ReplaceHow how = kelo::ReplaceHow::InPlace;
    ASSERT_EQ(kelo::ReplaceFileDurably(src.c_str(), dst.c_str(), &how), 0);
    EXPECT_EQ(how, kelo::ReplaceHow::Renamed);
    EXPECT_EQ(ReadFile(dst), "new content");
    struct stat after;
    ::stat(dst.c_str(), &after);
    EXPECT_NE(after.st_ino, before.st_ino) << "a new file renamed over the old one";
    EXPECT_EQ(after.st_mode & 07777, 0640u);
    EXPECT_EQ(after.st_uid, 12u);
    EXPECT_EQ(after.st_gid, 34u);
    EXPECT_FALSE(fs::exists(dir / "part/.zImage.kelo-new"));

    EXPECT_EQ(kelo::ReplaceFileDurably(src.c_str(), (dir / "part/fresh").c_str()), 0);
    EXPECT_EQ(ReadFile(dir / "part/fresh"), "new content");
    EXPECT_EQ(kelo::ReplaceFileDurably((dir / "missing").c_str(), dst.c_str()), ENOENT);
    EXPECT_EQ(ReadFile(dst), "new content") << "a failed copy leaves the file alone";

    EXPECT_EQ(kelo::RemoveFileDurably(dst.c_str()), 0);
    EXPECT_FALSE(fs::exists(dst));
    EXPECT_EQ(kelo::RemoveFileDurably(dst.c_str()), 0) << "already gone is fine";
}

// A partition too small for the old and the new file at once is written in place.
TEST(DurableReplace, NoRoomForBothCopiesInPlaceAndSaysSo) {
    TempDir dir;
    std::string src = dir.Write("new", std::string(700 * 1024, 'n'));
    std::string mp = dir / "part";
    fs::create_directories(mp);
    std::vector<std::string> logs;
    kelo::test::SetLogSink([&](int, const std::string &t) { logs.push_back(t); });
    KELO_RUN_ISOLATED([&] {
        kelo::testing::ChildChecks c;
        if (::mount("tmpfs", mp.c_str(), "tmpfs", 0, "size=1m") != 0)
            return std::string("SKIP:no tmpfs");
        std::string dst = mp + "/rd.gz";
        { std::ofstream(dst) << std::string(600 * 1024, 'o'); }
        kelo::ReplaceHow how = kelo::ReplaceHow::Renamed;
        c.Eq(kelo::ReplaceFileDurably(src.c_str(), dst.c_str(), &how), 0, "replaced");
        c.True(how == kelo::ReplaceHow::InPlace, "in place");
        c.Eq(ReadFile(dst), std::string(700 * 1024, 'n'), "content");
        c.True(!fs::exists(mp + "/.rd.gz.kelo-new"), "scratch removed");
        bool said = false;
        for (const auto &l : logs)
            said = said || l.find("copying it in place") != std::string::npos;
        c.True(said, "logged");
        return c.Failures();
    });
    kelo::test::SetLogSink({});
}

}  // namespace
