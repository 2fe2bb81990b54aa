// Copies onto a mounted partition land whole or not at all.
#include "updater/common/copy_whole.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "internal/base/owners.h"
#include "internal/files/durable_replace.h"
#include "unit/temp_dir.h"

namespace {

using kelo::testing::ReadFile;
using kelo::testing::TempDir;

TEST(CopyWhole, TargetHoldsTheOldOrTheWholeNewFile) {
    struct Case {
        const char *fault;
        bool sourceExists;
        int result;  // 0, or non-zero
        std::string after;
    } cases[] = {
        {"copy replaces the target", true, 0, "new content"},
        {"missing source leaves the target", false, 1, "old content"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.fault);
        TempDir dir;
        std::string target = dir.Write("part/zImage", "old content");
        // The old file held open: a copy written into the target in place would change
        // what it reads, and a cut there would leave half a kernel under the target.
        kelo::UniqueFd held(::open(target.c_str(), O_RDONLY | O_CLOEXEC));
        ASSERT_TRUE(held.valid());
        std::string source = c.sourceExists ? dir.Write("pkg/zImage", "new content") : dir / "none";
        int r = updt::CopyWhole("-af", source, target);
        EXPECT_EQ(r != 0, c.result != 0) << r;
        EXPECT_EQ(ReadFile(target), c.after);
        char seen[32] = {};
        EXPECT_EQ(std::string(seen, static_cast<size_t>(::pread(held.get(), seen, sizeof seen, 0))),
                  "old content")
            << "the new content went to a new file";
        EXPECT_FALSE(std::filesystem::exists(kelo::DurableScratchName(target.c_str())))
            << "no partial copy is left";
    }
}

TEST(CopyWhole, NewTargetAndLeftoverOfAnEarlierCut) {
    TempDir dir;
    std::string source = dir.Write("pkg/rd.gz", "ramdisk");
    std::string target = dir / "part/rd.gz";
    dir.Write("part/.rd.gz.kelo-new", "half of an earlier cop");
    EXPECT_EQ(updt::CopyWhole("-af", source, target), 0);
    EXPECT_EQ(ReadFile(target), "ramdisk");
    EXPECT_FALSE(std::filesystem::exists(kelo::DurableScratchName(target.c_str())));
    EXPECT_NE(updt::CopyWhole("-af", source, dir / "missing-dir/rd.gz"), 0);
}

}  // namespace
