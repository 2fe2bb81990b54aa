// The recovery copy is rebuilt beside the old one and swapped in; a cut between the two
// renames of the swap (where the file system cannot exchange names) is settled by the
// next look at it.
#include "updater/handover/recovery_copy.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <string>

#include "internal/files/durable_replace.h"
#include "kelo/checksum.h"
#include "unit/sys_root.h"

namespace {

namespace fs = std::filesystem;
using kelo::testing::ReadFile;

// Prints CRC 4242, the size and the path, as "cksum -o 3" prints them.
constexpr const char *kFakeCksum =
    "#!/bin/sh\n"
    "echo \"4242 $(wc -c < \"$3\" | tr -d ' ') $3\"\n";

class RecoveryCopyTest : public ::testing::Test {
  protected:
    RecoveryCopyTest() {
        ::chmod(root.Write("usr/bin/cksum", kFakeCksum).c_str(), 0755);
        fs::create_directories(root / "bin");
        fs::create_symlink("/bin/rm", root / "bin/rm");
        fs::create_symlink("/bin/mkdir", root / "bin/mkdir");
        top = root / "tmpRoot";
    }
    ~RecoveryCopyTest() override {
        kelo::test::SetNoRenameExchange(false);
        kelo::test::SetFlushObserver({});
    }

    // A complete copy: its file and a list that verifies it.
    void Copy(const std::string &dir, const std::string &kernel) {
        std::string path = dir + "/zImage";
        root.Write(fs::relative(path, root.path()).string(), kernel);
        int64_t pos = static_cast<int64_t>(kernel.size());
        int64_t sum = 0, size = 0;
        ASSERT_EQ(KELOChecksumSample(path.c_str(), &pos, &sum, &size), 0);
        root.Write(fs::relative(dir + "/checksum.kelo", root.path()).string(),
                   "4242 " + std::to_string(size) + " zImage " + std::to_string(kernel.size()) +
                       " " + std::to_string(sum) + "\n");
    }
    std::map<std::string, std::string> Kelo() const {
        std::map<std::string, std::string> seen;
        for (const auto &e : fs::recursive_directory_iterator(top + "/.kelo"))
            if (e.is_regular_file())
                seen[fs::relative(e.path(), top + "/.kelo").string()] = ReadFile(e.path().string());
        return seen;
    }

    kelo::testing::SysRoot root;
    std::string top;
};

TEST_F(RecoveryCopyTest, NewCopyTakesTheOldOnesPlaceWhole) {
    for (bool exchange : {true, false}) {
        SCOPED_TRACE(exchange ? "names exchanged at once" : "two renames");
        kelo::test::SetNoRenameExchange(!exchange);
        fs::remove_all(top);
        Copy(updt::RecoveryDir(top.c_str()), "old kernel");
        Copy(updt::RecoveryStagingDir(top.c_str()), "new kernel");
        ASSERT_EQ(updt::SwapRecoveryCopy(top.c_str()), 0);
        auto seen = Kelo();
        EXPECT_EQ(seen["patch/zImage"], "new kernel");
        EXPECT_EQ(seen.size(), 2u) << "the old copy is gone, nothing left beside";
        EXPECT_EQ(KELOChecksumVerify(updt::RecoveryDir(top.c_str()).c_str()), 0);
    }
    // A first copy has nothing to replace.
    fs::remove_all(top);
    Copy(updt::RecoveryStagingDir(top.c_str()), "new kernel");
    ASSERT_EQ(updt::SwapRecoveryCopy(top.c_str()), 0);
    EXPECT_EQ(Kelo()["patch/zImage"], "new kernel");
}

// What a cut between the two renames leaves, and what a cut while the new copy was
// built leaves, settled: the copy's name holds a complete copy again.
TEST_F(RecoveryCopyTest, SettlesWhatACutLeft) {
    struct Case {
        const char *moment;
        bool newComplete;  // the new copy was flushed with its list
        bool oldMoved;     // the first rename was done
        const char *after;
    } cases[] = {
        {"between the renames", true, true, "new kernel"},
        {"while the new copy was built", false, false, "old kernel"},
        {"new copy without its list, old moved", false, true, "old kernel"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.moment);
        fs::remove_all(top);
        Copy(c.oldMoved ? updt::RecoveryOldDir(top.c_str()) : updt::RecoveryDir(top.c_str()),
             "old kernel");
        Copy(updt::RecoveryStagingDir(top.c_str()), "new kernel");
        if (!c.newComplete) fs::remove(updt::RecoveryStagingDir(top.c_str()) + "/checksum.kelo");
        updt::SettleRecoveryCopy(top.c_str());
        EXPECT_EQ(Kelo()["patch/zImage"], c.after);
        EXPECT_EQ(KELOChecksumVerify(updt::RecoveryDir(top.c_str()).c_str()), 0);
    }
}

// A copy that would fail the recover-patch check never takes the place of one that
// passes it; with nothing better there, it is still put in place (and not called usable).
TEST_F(RecoveryCopyTest, ReplacesACopyThatVerifiesOnlyWithOneThatVerifies) {
    enum Earlier { None, Verifies, Broken };
    enum New { Sound, Mismatched, WithoutList };
    struct Case {
        const char *name;
        Earlier earlier;
        New built;
        updt::RecoveryPlaced placed;
        const char *after;
    } cases[] = {
        {"sound over sound", Verifies, Sound, updt::RecoveryPlaced::Usable, "new kernel"},
        {"complete but mismatched over sound", Verifies, Mismatched,
         updt::RecoveryPlaced::EarlierKept, "old kernel"},
        {"without its list over sound", Verifies, WithoutList, updt::RecoveryPlaced::EarlierKept,
         "old kernel"},
        {"mismatched as the first copy", None, Mismatched, updt::RecoveryPlaced::Unusable,
         "new kernel!"},
        {"mismatched over mismatched", Broken, Mismatched, updt::RecoveryPlaced::Unusable,
         "new kernel!"},
        {"sound over mismatched", Broken, Sound, updt::RecoveryPlaced::Usable, "new kernel"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(top);
        const std::string copy = updt::RecoveryDir(top.c_str());
        const std::string staging = updt::RecoveryStagingDir(top.c_str());
        if (c.earlier != None) Copy(copy, "old kernel");
        if (c.earlier == Broken)
            root.Write(fs::relative(copy + "/zImage", root.path()), "old kernel!");
        Copy(staging, "new kernel");
        // Changed after its list was made: the copy is complete and does not verify.
        if (c.built == Mismatched)
            root.Write(fs::relative(staging + "/zImage", root.path()), "new kernel!");
        if (c.built == WithoutList) fs::remove(staging + "/checksum.kelo");

        updt::RecoveryPlaced placed = updt::RecoveryPlaced::Usable;
        ASSERT_EQ(updt::PlaceRecoveryCopy(top.c_str(), c.built != WithoutList, &placed), 0);
        EXPECT_EQ(placed, c.placed);
        EXPECT_EQ(ReadFile(copy + "/zImage"), c.after);
        EXPECT_FALSE(fs::exists(staging)) << "nothing left beside the copy";
        EXPECT_EQ(KELOChecksumVerify(copy.c_str()) == 0, placed != updt::RecoveryPlaced::Unusable);
    }
}

// The first copy makes .kelo in the partition's root; the root is flushed after that, so
// the name lasts. A .kelo that a killed run made and never flushed is flushed too.
TEST_F(RecoveryCopyTest, MakingTheStagingDirFlushesTheRootAfterKelo) {
    for (bool there : {false, true}) {
        SCOPED_TRACE(there ? ".kelo there" : "no .kelo yet");
        fs::remove_all(top);
        fs::create_directories(there ? top + "/.kelo" : top);
        bool flushedAfter = false;
        kelo::test::SetFlushObserver([&](int, const std::string &path) {
            if (fs::equivalent(path, top) && fs::is_directory(top + "/.kelo")) flushedAfter = true;
        });
        ASSERT_TRUE(updt::MakeRecoveryStagingDir(top.c_str()));
        EXPECT_TRUE(fs::is_directory(updt::RecoveryStagingDir(top.c_str())));
        EXPECT_TRUE(flushedAfter);
    }
}

}  // namespace
