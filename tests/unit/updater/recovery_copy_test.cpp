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
        top = root / "tmpRoot";
    }
    ~RecoveryCopyTest() override { kelo::test::SetNoRenameExchange(false); }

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

}  // namespace
