#include "internal/files/durable_replace.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "internal/base/log.h"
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

// What reaches the device in one flush is what a cut leaves: the owner and mode must be
// the final ones when the data is flushed, before the name can show the file.
TEST(DurableReplace, OwnerAndModeAreFlushedWithTheData) {
    TempDir dir;
    std::string src = dir.Write("new", "new kernel");
    ::chmod(src.c_str(), 0755);
    std::string dst = dir.Write("part/zImage", "old kernel");
    ::chmod(dst.c_str(), 0644);
    ::chown(dst.c_str(), 12, 34);
    std::string fresh = dir / "part/vendor";

    std::map<std::string, struct stat> atFlush;
    kelo::test::SetFlushObserver([&](int fd, const std::string &path) {
        struct stat st;
        if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) atFlush[path] = st;
    });
    kelo::StagedFiles staged;
    EXPECT_EQ(kelo::ReplaceFileDurably(src.c_str(), dst.c_str()), 0);
    EXPECT_EQ(staged.Stage(src.c_str(), fresh.c_str()), 0);
    kelo::test::SetFlushObserver({});

    const struct {
        std::string flushed;
        mode_t mode;
        uid_t uid;
        gid_t gid;
    } want[] = {
        {kelo::DurableScratchName(dst.c_str()), 0644, 12, 34},  // the old file's
        {kelo::DurableScratchName(fresh.c_str()), 0755, 0, 0},  // a new file: the source's
    };
    for (const auto &w : want) {
        SCOPED_TRACE(w.flushed);
        ASSERT_EQ(atFlush.count(w.flushed), 1u) << "flushed under its scratch name";
        EXPECT_EQ(atFlush[w.flushed].st_mode & 07777, w.mode);
        EXPECT_EQ(atFlush[w.flushed].st_uid, w.uid);
        EXPECT_EQ(atFlush[w.flushed].st_gid, w.gid);
    }
}

// A set stopped between staging and swapping has changed nothing a reader sees; the
// swap puts every file in place in order, removals among them; a set given up leaves
// no scratch file.
TEST(StagedFiles, NothingChangesUntilTheSwap) {
    TempDir dir;
    std::string kernel = dir.Write("new-kernel", "new kernel");
    std::string ramdisk = dir.Write("new-ramdisk", "new ramdisk");
    std::string part = dir / "part";
    dir.Write("part/zImage", "old kernel");
    dir.Write("part/rd.gz", "old ramdisk");
    dir.Write("part/updater", "old tool");
    auto names = [&] {
        std::map<std::string, std::string> files;
        for (const auto &e : fs::directory_iterator(part))
            files[e.path().filename().string()] = ReadFile(e.path().string());
        return files;
    };
    const auto before = names();

    {
        kelo::StagedFiles givenUp;
        ASSERT_EQ(givenUp.Stage(kernel.c_str(), (part + "/zImage").c_str()), 0);
        givenUp.StageRemoval((part + "/updater").c_str());
        EXPECT_EQ(givenUp.Stage((dir / "missing").c_str(), (part + "/rd.gz").c_str()), ENOENT);
    }
    EXPECT_EQ(names(), before) << "a set that never swapped leaves nothing behind";

    kelo::StagedFiles staged;
    ASSERT_EQ(staged.Stage(kernel.c_str(), (part + "/zImage").c_str()), 0);
    staged.StageRemoval((part + "/updater").c_str());
    ASSERT_EQ(staged.Stage(ramdisk.c_str(), (part + "/rd.gz").c_str()), 0);
    auto between = names();
    EXPECT_EQ(between["zImage"], "old kernel");
    EXPECT_EQ(between["rd.gz"], "old ramdisk");
    EXPECT_EQ(between["updater"], "old tool");
    EXPECT_EQ(between[".zImage.kelo-new"], "new kernel") << "staged whole beside its name";

    std::vector<std::map<std::string, std::string>> seen;
    ASSERT_EQ(staged.Swap([&](const std::string &) { seen.push_back(names()); }), 0);
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0]["zImage"], "new kernel");
    EXPECT_EQ(seen[0]["rd.gz"], "old ramdisk") << "in the order staged";
    EXPECT_EQ(seen[1].count("updater"), 0u);
    EXPECT_EQ(names(), (std::map<std::string, std::string>{{"zImage", "new kernel"},
                                                           {"rd.gz", "new ramdisk"}}));
}

// The swap reports each item by the key it was staged with, once that item is in place:
// a caller's file that stages two items, none, or items out of the caller's own order is
// still reported as itself, never by where its items happen to stand in the set.
TEST(StagedFiles, SwapReportsEachItemByItsKey) {
    TempDir dir;
    std::string part = dir / "part";
    dir.Write("part/zImage", "old kernel");
    dir.Write("part/updater", "old tool");
    std::string kernel = dir.Write("new-kernel", "new kernel");
    std::string sig = dir.Write("new-sig", "new signature");
    std::string ramdisk = dir.Write("new-ramdisk", "new ramdisk");

    // The caller's files, in its own order "kernel", "vendor", "ramdisk", "tool":
    // the kernel stages two items, the vendor file none, and the ramdisk goes first.
    kelo::StagedFiles staged;
    ASSERT_EQ(staged.Stage(ramdisk.c_str(), (part + "/rd.gz").c_str(), "ramdisk"), 0);
    ASSERT_EQ(staged.Stage(kernel.c_str(), (part + "/zImage").c_str(), "kernel"), 0);
    ASSERT_EQ(staged.Stage(sig.c_str(), (part + "/zImage.sig").c_str(), "kernel"), 0);
    staged.StageRemoval((part + "/updater").c_str(), "tool");
    ASSERT_EQ(staged.Stage(ramdisk.c_str(), (part + "/rd.copy").c_str()), 0);

    std::vector<std::pair<std::string, std::map<std::string, std::string>>> seen;
    ASSERT_EQ(staged.Swap([&](const std::string &key) {
        std::map<std::string, std::string> files;
        for (const auto &e : fs::directory_iterator(part))
            files[e.path().filename().string()] = ReadFile(e.path().string());
        seen.emplace_back(key, files);
    }),
              0);

    const struct {
        std::string key;
        const char *name;     // the item's name on the partition
        const char *inPlace;  // what it holds when the item is reported; nullptr: gone
    } want[] = {
        {"ramdisk", "rd.gz", "new ramdisk"},           {"kernel", "zImage", "new kernel"},
        {"kernel", "zImage.sig", "new signature"},     {"tool", "updater", nullptr},
        {part + "/rd.copy", "rd.copy", "new ramdisk"},  // no key given: its path
    };
    ASSERT_EQ(seen.size(), std::size(want));
    for (size_t i = 0; i < std::size(want); ++i) {
        SCOPED_TRACE(want[i].name);
        EXPECT_EQ(seen[i].first, want[i].key);
        const auto &files = seen[i].second;
        if (want[i].inPlace == nullptr) {
            EXPECT_EQ(files.count(want[i].name), 0u);
        } else {
            ASSERT_EQ(files.count(want[i].name), 1u);
            EXPECT_EQ(files.at(want[i].name), want[i].inPlace);
        }
    }
}

}  // namespace
