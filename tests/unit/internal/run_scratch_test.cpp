// The run's private scratch directory: made private, removed at the end, leftovers of
// killed runs cleared, and nothing else in the shared /tmp touched.
#include "internal/files/run_scratch.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "kelo/err.h"
#include "unit/sys_root.h"

namespace fs = std::filesystem;

namespace {

// SetUp and TearDown both pass nullptr to kelo::test::SetScratchDir, so every test starts and ends
// with that same setting whatever the previous test left behind.
class RunScratch : public ::testing::Test {
  protected:
    void SetUp() override { kelo::test::SetScratchDir(nullptr); }
    void TearDown() override { kelo::test::SetScratchDir(nullptr); }
    kelo::testing::SysRoot root;
    // tmp is built from root.At, which works only because root is declared first: members are
    // constructed in declaration order, so root already exists when tmp is initialised.
    std::string tmp = root.At("/tmp");
};

TEST_F(RunScratch, IsPrivateAndGoesAwayWithEverythingInIt) {
    const char *dir = kelo::RunScratchDir();
    ASSERT_NE(dir, nullptr);
    std::string made = dir;
    // rfind(prefix, 0) returns 0 only when made starts with the prefix, so the directory must sit
    // directly in the root's /tmp under a .kelo-run. name.
    EXPECT_EQ(made.rfind(tmp + "/.kelo-run.", 0), 0u) << made;
    struct stat st;
    // lstat rather than stat, so a symlink at that name would be seen as a link and fail the
    // directory check instead of being followed.
    ASSERT_EQ(::lstat(dir, &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    // Masking with 07777 keeps the setuid, setgid and sticky bits as well, so 0700 means exactly
    // owner-only access with none of those set.
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_EQ(st.st_uid, ::geteuid());
    // The named scratch paths sit inside the run's directory, so they share its mode and go when
    // it is removed.
    EXPECT_EQ(std::string(kelo::ScratchPathGet(kelo::ScratchPath::BootMountPoint)),
              made + "/bootmnt");
    EXPECT_EQ(std::string(kelo::ScratchPathGet(kelo::ScratchPath::CksumTmp)), made + "/cksum.tmp");

    // A live run's directory is locked: another run's scan leaves it alone.
    EXPECT_EQ(kelo::RunScratchClearLeftovers(tmp.c_str()), 0);
    // The scan removed nothing and this directory survives because the test's own run still holds
    // it.
    EXPECT_TRUE(fs::exists(made));

    // A nested subdirectory and a file make the removal below recursive.
    fs::create_directories(made + "/bootmnt/EFI");
    // made is a host path; cutting the root's own path off its front gives the in-root path used
    // to address root.Write.
    root.Write(made.substr(root.path().string().size()) + "/cksum.tmp", "1 2 x\n");
    kelo::RunScratchRemove();
    EXPECT_FALSE(fs::exists(made));
}

TEST_F(RunScratch, AForkedChildNeverRemovesItsParentsDirectory) {
    // The directory is made before the fork, so the child inherits the same path.
    std::string made = kelo::RunScratchDir();
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // The child exits with _exit, so no gtest teardown or static destructors run in it.
        kelo::RunScratchRemove();
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(fs::exists(made));
}

// What a scan of /tmp removes: only root's own private directories of runs that are gone,
// never a link's target, another user's directory or anything held by a live run.
TEST_F(RunScratch, LeftoversOfKilledRunsAreClearedAndNothingElse) {
    // The leftovers must be owned by root, and chown to uid 1000 needs privilege.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to own the leftovers";
    // Outside /tmp; a link inside the killed directory points here, and its contents must survive
    // the removal.
    std::string victim = root.Write("volume1/victim/precious", "keep");
    // chmod after create sets exactly 0700 whatever the umask made of the directory.
    auto privateDir = [&](const std::string &name) {
        std::string p = tmp + "/" + name;
        fs::create_directory(p);
        ::chmod(p.c_str(), 0700);
        return p;
    };
    std::string killed = privateDir(".kelo-run.dead01");
    fs::create_directories(killed + "/bootmnt/EFI/boot");
    root.Write("tmp/.kelo-run.dead01/checksum.kelo.tmp", "half a list");
    // A link out of the killed directory: removal must delete the link, not what it points to.
    fs::create_directory_symlink(root.At("/volume1/victim"), killed + "/escape");
    std::string held = privateDir(".kelo-run.live01");
    // An exclusive flock on the directory stands for a live run; the descriptor stays open until
    // the end of the test.
    int heldFd = ::open(held.c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_EQ(::flock(heldFd, LOCK_EX), 0);
    // Run-named but mode 0755, so it is kept.
    std::string open = tmp + "/.kelo-run.open01";
    fs::create_directory(open);
    ::chmod(open.c_str(), 0755);
    std::string others = privateDir(".kelo-run.user01");
    ASSERT_EQ(::chown(others.c_str(), 1000, 1000), 0);
    // The run-named entry is itself a symlink; it must still be one afterwards.
    fs::create_directory_symlink(root.At("/volume1/victim"), tmp + "/.kelo-run.link01");
    std::string young = privateDir(".kelo-new.young1");
    std::string unrelated = privateDir("unrelated");

    // Exactly one directory, killed, qualifies.
    EXPECT_EQ(kelo::RunScratchClearLeftovers(tmp.c_str()), 1);
    EXPECT_FALSE(fs::exists(killed));
    EXPECT_EQ(kelo::testing::ReadFile(victim), "keep");
    for (const std::string &p : {held, open, others, young, unrelated}) {
        EXPECT_TRUE(fs::exists(p)) << p;
    }
    EXPECT_TRUE(fs::is_symlink(tmp + "/.kelo-run.link01"));
    ::close(heldFd);
}

TEST_F(RunScratch, ATmpThatCannotHoldItFailsEveryUserAndSaysSo) {
    fs::remove_all(tmp);
    // A regular file at /tmp, so the scratch directory cannot be created there.
    root.Write("tmp", "not a directory");
    // Clearing the status first means ERR_MKDIR_FAILED can only come from the calls below.
    KLIBCErrSet(0, nullptr, 0);
    EXPECT_EQ(kelo::RunScratchDir(), nullptr);
    EXPECT_EQ(kelo::ScratchPathGet(kelo::ScratchPath::ChecksumListTmp), nullptr);
    EXPECT_EQ(KLIBCErrGet(), ERR_MKDIR_FAILED);
}

}  // namespace
