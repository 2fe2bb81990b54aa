// Moving a hand-over name within a volume and across two: at every moment one whole
// copy exists (across volumes the source goes only after its copy is flushed and in
// place, and its name in one step), and an earlier run's copy at the target is replaced
// whole, never nested into.
#include "updater/handover/move_whole.h"

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <filesystem>
#include <set>
#include <string>

#include "internal/files/durable_replace.h"
#include "unit/isolated_child.h"
#include "unit/sys_root.h"

namespace {

namespace fs = std::filesystem;
using kelo::testing::ReadFile;

// rm that leaves the package's `packages` half removed and fails, under whichever name.
constexpr const char *kRmFailsHalfWay =
    "#!/bin/sh\n"
    "case \"$2\" in */pkg/packages|*/pkg/.packages.kelo-old)\n"
    "  /bin/rm -f \"$2/sub/b.spk\"; exit 1;; esac\n"
    "exec /bin/rm \"$@\"\n";

class MoveWholeTest : public ::testing::Test {
  protected:
    ~MoveWholeTest() override { kelo::test::SetFlushObserver({}); }

    // The tool's cp and rm: the system's, or a script in place of one.
    void Tools(const std::string &failing, const std::string &script) {
        fs::remove_all(root / "bin");
        fs::create_directories(root / "bin");
        for (const char *tool : {"cp", "rm"}) {
            std::string at = root / (std::string("bin/") + tool);
            if (failing == tool) {
                root.Write(std::string("bin/") + tool, script);
                ::chmod(at.c_str(), 0755);
            } else {
                fs::create_symlink(std::string("/bin/") + tool, at);
            }
        }
    }

    kelo::testing::SysRoot root;
};

TEST_F(MoveWholeTest, OneWholeCopyAtEveryMomentAndNoNesting) {
    using updt::MoveResult;
    struct Case {
        const char *name;
        bool across;    // the target on another file system
        bool earlier;   // an earlier run's copy at the target, with a `packages` of its own
        bool leftover;  // a staged copy a cut left beside the target
        const char *fails;
        const char *script;
        MoveResult result;
    } cases[] = {
        {"one volume", false, false, false, "", "", MoveResult::Moved},
        {"one volume, onto an earlier copy", false, true, false, "", "", MoveResult::Moved},
        {"across", true, false, false, "", "", MoveResult::Moved},
        {"across, onto an earlier copy and a cut's leftover", true, true, true, "", "",
         MoveResult::Moved},
        {"across, the copy fails", true, true, false, "cp", "#!/bin/sh\nexit 1\n",
         MoveResult::NotMoved},
        {"across, the source's removal fails half way", true, false, false, "rm", kRmFailsHalfWay,
         MoveResult::Moved},
    };
    const std::string other = root / "other";
    fs::create_directories(other);
    KELO_RUN_ISOLATED([&]() -> std::string {
        kelo::testing::ChildChecks check;
        if (::mount("tmpfs", other.c_str(), "tmpfs", 0, "size=8m") != 0)
            return "SKIP:cannot mount tmpfs";
        for (const Case &c : cases) {
            const std::string name = c.name;
            fs::remove_all(root / "pkg");
            fs::remove_all(root / "vol");
            for (const auto &e : fs::directory_iterator(other)) fs::remove_all(e.path());
            Tools(c.fails, c.script);
            const std::string from = root / "pkg/packages";
            const std::string to = (c.across ? other : root / "vol") + "/KeloUpgradePackages";
            const std::string staged = kelo::DurableScratchName(to.c_str());
            root.Write("pkg/packages/a.spk", "a");
            root.Write("pkg/packages/sub/b.spk", "b");
            fs::create_directories(fs::path(to).parent_path());
            if (c.earlier) {
                fs::create_directories(to + "/packages");
                root.Write(to + "/old.spk", "old");
            }
            if (c.leftover) root.Write(staged + "/stale.spk", "stale");

            // At every flush of the copy the source is still whole and the target does
            // not hold the copy yet.
            std::set<std::string> flushed;
            bool early = false;
            kelo::test::SetFlushObserver([&](int, const std::string &path) {
                if (path.rfind(staged, 0) != 0) return;
                flushed.insert(path.substr(staged.size()));
                early = early || !fs::exists(from + "/sub/b.spk") || fs::exists(to + "/a.spk");
            });
            MoveResult got = updt::MoveWhole(from, to);
            kelo::test::SetFlushObserver({});

            check.Eq(static_cast<int>(got), static_cast<int>(c.result),
                     (name + ": result").c_str());
            check.True(!fs::exists(staged), name + ": the staged copy is left");
            if (c.result == MoveResult::NotMoved) {
                check.Eq(ReadFile(from + "/sub/b.spk"), std::string("b"),
                         (name + ": source").c_str());
                check.True(fs::exists(to + "/old.spk"), name + ": the earlier copy went first");
                continue;
            }
            check.Eq(ReadFile(to + "/a.spk"), std::string("a"), (name + ": a.spk").c_str());
            check.Eq(ReadFile(to + "/sub/b.spk"), std::string("b"), (name + ": sub/b.spk").c_str());
            check.True(!fs::exists(to + "/packages") && !fs::exists(to + "/old.spk"),
                       name + ": not replaced whole");
            // What a removal cut short leaves is not under the source's name, where a
            // later run would take it for a whole `packages`.
            check.True(!fs::exists(from), name + ": the source's name stays");
            check.True(fs::exists(root / "pkg/.packages.kelo-old") == (c.fails[0] == 'r'),
                       name + ": the retired source");
            if (c.across) {
                check.True(!early, name + ": the source went or the copy took the name first");
                for (const char *part : {"/a.spk", "/sub/b.spk", "/sub", ""})
                    check.True(flushed.count(part) == 1, name + ": not flushed: " + part);
            }
        }
        ::umount(other.c_str());
        return check.Failures();
    });
}

}  // namespace
