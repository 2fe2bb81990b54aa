/*
 * Tests KELOFSMkdirP, which creates a directory and any missing parents and reports through an out
 * pointer where in the path it stopped. The fixture's Run helper turns that pointer into an
 * offset, so success is checked as the full path length and failure as the end of the failing
 * component. Cases cover relative and untidy paths, links, non-directories in the way and their
 * optional replacement, modes against the umask, and the owner of new directories, the last run in
 * an isolated child.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "kelo/err.h"
#include "kelo/fs.h"
#include "unit/isolated_child.h"
#include "unit/temp_dir.h"

namespace {

constexpr uid_t kAnyUid = static_cast<uid_t>(-1);
constexpr gid_t kAnyGid = static_cast<gid_t>(-1);

bool IsDir(const std::string &p) {
    struct stat st;
    return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

class MkdirP : public ::testing::Test {
  protected:
    // Runs the call and returns where it stopped, relative to the start of the path.
    int Run(const std::string &path, bool replace, size_t *stoppedAt, int mode = -1) {
        // A pointer left null is reported as 9999, an offset no test path reaches.
        const char *failedAt = nullptr;
        int rc = KELOFSMkdirP(path.c_str(), &failedAt, replace ? 1 : 0, kAnyUid, kAnyGid, mode);
        *stoppedAt = failedAt != nullptr ? static_cast<size_t>(failedAt - path.c_str()) : 9999;
        return rc;
    }
    kelo::testing::TempDir dir_;
};

TEST_F(MkdirP, CreatesEveryMissingParent) {
    std::string path = dir_ / "a/b/c";
    size_t at = 0;
    EXPECT_EQ(Run(path, false, &at), 0);
    EXPECT_TRUE(IsDir(path));
    // On success the stop pointer sits at the path's terminator.
    EXPECT_EQ(at, path.size());
    EXPECT_EQ(Run(path, false, &at), 0);  // all there already

    // Doubled and trailing slashes are accepted.
    std::string messy = dir_ / "x//y/";
    EXPECT_EQ(Run(messy, false, &at), 0);
    EXPECT_TRUE(IsDir(dir_ / "x/y"));

    std::string relative = dir_ / "rel";
    ASSERT_EQ(::mkdir(relative.c_str(), 0755), 0);
    std::string cwd(4096, '\0');
    ASSERT_NE(::getcwd(cwd.data(), cwd.size()), nullptr);
    // The relative path resolves against the working directory, which is restored before the check
    // so later tests do not run elsewhere.
    ASSERT_EQ(::chdir(relative.c_str()), 0);
    EXPECT_EQ(Run("p/q", false, &at), 0);
    ASSERT_EQ(::chdir(cwd.c_str()), 0);
    EXPECT_TRUE(IsDir(relative + "/p/q"));
}

TEST_F(MkdirP, LinksToDirectoriesArePassed) {
    ASSERT_EQ(::mkdir((dir_ / "real").c_str(), 0755), 0);
    ASSERT_EQ(::symlink("real", (dir_ / "link").c_str()), 0);
    size_t at = 0;
    // A link to a directory counts as a directory, so the new one appears inside its target.
    EXPECT_EQ(Run(dir_ / "link/sub", false, &at), 0);
    EXPECT_TRUE(IsDir(dir_ / "real/sub"));
}

struct NonDirCase {
    const char *name;
    const char *blocker;  // the non-directory, relative to the test directory
    bool dangling;        // a link to nothing instead of a file
    const char *path;     // what to create
    int code;
    int err;
};

// Without replace, each blocker fails with its status and errno, stopping at the end of the
// blocker's name. With replace, the same call removes the blocker and succeeds.
TEST_F(MkdirP, NonDirectoriesFailOrAreReplaced) {
    const NonDirCase cases[] = {
        {"intermediate file", "f1", false, "f1/b", ERR_NOT_DIRECTORY, ENOTDIR},
        {"last component file", "f2", false, "f2", ERR_ALREADY_EXISTS, EEXIST},
        {"intermediate dangling link", "l1", true, "l1/b", ERR_NOT_DIRECTORY, ENOTDIR},
    };
    for (const NonDirCase &c : cases) {
        std::string blocker = dir_ / c.blocker;
        if (c.dangling) {
            ASSERT_EQ(::symlink("nowhere", blocker.c_str()), 0);
        } else {
            dir_.Write(c.blocker, "data");
        }
        std::string path = dir_ / c.path;
        size_t at = 0;
        errno = 0;
        EXPECT_EQ(Run(path, false, &at), -1) << c.name;
        EXPECT_EQ(KLIBCErrGet(), c.code) << c.name;
        EXPECT_EQ(errno, c.err) << c.name;
        EXPECT_EQ(at, blocker.size()) << c.name;  // the end of the failing component
        EXPECT_FALSE(IsDir(blocker)) << c.name;

        EXPECT_EQ(Run(path, true, &at), 0) << c.name;
        EXPECT_TRUE(IsDir(path)) << c.name;
        EXPECT_EQ(at, path.size()) << c.name;
    }
    // Replacing the link removed the link, not what it pointed at.
    struct stat st;
    EXPECT_NE(::lstat((dir_ / "nowhere").c_str(), &st), 0);
}

// A given mode applies to every created directory regardless of umask, so 0777 stays 0777 and both
// m1 and its leaf get 0750. With -1 the umask applies, giving 0755 under 022.
TEST_F(MkdirP, ModeIgnoresUmaskOnlyWhenGiven) {
    mode_t old = ::umask(022);
    size_t at = 0;
    EXPECT_EQ(Run(dir_ / "m1/leaf", false, &at, 0750), 0);
    EXPECT_EQ(Run(dir_ / "m2", false, &at, -1), 0);
    EXPECT_EQ(Run(dir_ / "m3", false, &at, 0777), 0);
    EXPECT_EQ(::umask(old), 022) << "the caller's umask must come back";
    struct stat st;
    ASSERT_EQ(::stat((dir_ / "m1").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0750u);
    ASSERT_EQ(::stat((dir_ / "m1/leaf").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0750u);
    ASSERT_EQ(::stat((dir_ / "m2").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    ASSERT_EQ(::stat((dir_ / "m3").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0777u);
}

TEST_F(MkdirP, Failures) {
    size_t at = 0;
    // /proc takes no new directories.
    std::string path = "/proc/kelo-test-absent/leaf";
    // Creating under /proc fails even with replace, and the stop offset is the end of the first
    // component that could not be made.
    EXPECT_EQ(Run(path, true, &at), -1);
    EXPECT_EQ(KLIBCErrGet(), ERR_MKDIR_FAILED);
    EXPECT_EQ(at, std::strlen("/proc/kelo-test-absent"));

    EXPECT_EQ(KELOFSMkdirP(nullptr, nullptr, 0, kAnyUid, kAnyGid, -1), -1);
    EXPECT_EQ(KLIBCErrGet(), ERR_BAD_PARAMETERS);
    // Clears the status so the next check cannot pass on the one left by the null path.
    KLIBCErrSet(0, nullptr, 0);
    EXPECT_EQ(KELOFSMkdirP("", nullptr, 0, kAnyUid, kAnyGid, -1), -1);
    EXPECT_EQ(KLIBCErrGet(), ERR_BAD_PARAMETERS);
}

// Only the directories the call creates get the owner; -1 stands for our own id.
TEST_F(MkdirP, OwnerOfCreatedDirectories) {
    const std::string existing = dir_ / "old";
    const std::string created = dir_ / "old/new/leaf";
    ASSERT_EQ(::mkdir(existing.c_str(), 0755), 0);
    // Only the directories made by the call get uid 65534 and, with group -1, the effective group;
    // the existing parent keeps uid 0.
    KELO_RUN_ISOLATED([&]() -> std::string {
        kelo::testing::ChildChecks check;
        check.Eq(KELOFSMkdirP(created.c_str(), nullptr, 0, 65534, kAnyGid, 0755), 0, "result");
        struct stat st;
        check.True(::stat(existing.c_str(), &st) == 0 && st.st_uid == 0, "existing untouched");
        check.True(::stat((dir_ / "old/new").c_str(), &st) == 0 && st.st_uid == 65534 &&
                       st.st_gid == ::getegid(),
                   "intermediate owner");
        check.True(::stat(created.c_str(), &st) == 0 && st.st_uid == 65534, "leaf owner");
        return check.Failures();
    });
}

}  // namespace
