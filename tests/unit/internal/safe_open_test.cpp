/*
 * Checks the safe-open helpers against whatever may already sit at a name before they open it. A
 * table of planted objects (regular file, nothing, symlinks, fifo, directory, hard link) drives
 * one parameterised test through OpenExistingRegular, OpenOrCreateRegular and CreateReplacing,
 * each compared with the FileRefusal the case expects, and a planted victim file must keep its
 * contents afterwards. Separate tests cover exclusive creation under a restrictive umask, reads
 * bounded by a limit, and the check on a mount-point directory.
 */
#include "internal/files/safe_open.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "internal/base/fd_io.h"
#include "unit/temp_dir.h"

namespace {

using kelo::FileRefusal;
using kelo::testing::TempDir;

// One planted object and the refusal each opener should give for it. replacing defaults to Ok
// because CreateReplacing is expected to make a fresh file over most of what is planted; only
// Directory names a refusal for it.
struct PlantedCase {
    const char *name;
    void (*plant)(const TempDir &dir, const std::string &path);
    FileRefusal existing;  // OpenExistingRegular for writing
    // The refusal from OpenOrCreateRegular; for Missing it is Ok because the name is created.
    FileRefusal openOrCreate;
    FileRefusal replacing = FileRefusal::Ok;  // CreateReplacing
};

// The symlink and hard-link cases plant a file named victim holding "secret", which the test
// checks afterwards.
const PlantedCase kPlanted[] = {
    {"Regular", [](const TempDir &d, const std::string &) { d.Write("f", "old"); }, FileRefusal::Ok,
     FileRefusal::Ok},
    {"Missing", [](const TempDir &, const std::string &) {}, FileRefusal::Missing, FileRefusal::Ok},
    {"SymlinkToVictim",
     [](const TempDir &d, const std::string &p) {
         d.Write("victim", "secret");
         // An ASSERT in a void lambda only returns from the lambda, so the test goes on with the
         // failure recorded.
         ASSERT_EQ(::symlink((d / "victim").c_str(), p.c_str()), 0);
     },
     FileRefusal::Link, FileRefusal::Link},
    {"DanglingSymlink",
     [](const TempDir &d, const std::string &p) {
         // The link's target does not exist, so following it would create a new file; it is still
         // refused as Link.
         ASSERT_EQ(::symlink((d / "nowhere").c_str(), p.c_str()), 0);
     },
     FileRefusal::Link, FileRefusal::Link},
    {"Fifo", [](const TempDir &, const std::string &p) { ASSERT_EQ(::mkfifo(p.c_str(), 0666), 0); },
     FileRefusal::NotRegular, FileRefusal::NotRegular},
    {"Directory",
     [](const TempDir &, const std::string &p) { ASSERT_EQ(::mkdir(p.c_str(), 0777), 0); },
     FileRefusal::NotRegular, FileRefusal::NotRegular, FileRefusal::NotRegular},
    {"HardLinkToVictim",
     [](const TempDir &d, const std::string &p) {
         d.Write("victim", "secret");
         // path and victim share one inode with a link count of 2, which gives ManyLinks.
         ASSERT_EQ(::link((d / "victim").c_str(), p.c_str()), 0);
     },
     FileRefusal::ManyLinks, FileRefusal::ManyLinks},
};

class SafeOpenPlanted : public ::testing::TestWithParam<PlantedCase> {};

TEST_P(SafeOpenPlanted, RefusesWhatIsNotAPrivateRegularFileWithoutHanging) {
    TempDir dir;
    std::string path = dir / "f";
    GetParam().plant(dir, path);

    kelo::CheckedFd r = kelo::OpenExistingRegular(path.c_str(), O_WRONLY);
    EXPECT_EQ(r.why, GetParam().existing) << kelo::FileRefusalText(r);
    // A descriptor is held exactly when the result is ok, in both directions.
    EXPECT_EQ(r.fd.valid(), r.ok());
    // Opening a fifo for reading or for writing would block until the other end appears, so both
    // modes are run to show neither hangs.
    r = kelo::OpenExistingRegular(path.c_str(), O_RDONLY);
    EXPECT_EQ(r.why, GetParam().existing) << kelo::FileRefusalText(r);

    kelo::CheckedFd c = kelo::OpenOrCreateRegular(path.c_str(), O_RDWR, 0644);
    EXPECT_EQ(c.why, GetParam().openOrCreate) << kelo::FileRefusalText(c);
    // Only usable descriptors are checked for O_NONBLOCK.
    if (c.ok()) {
        // A usable descriptor blocks again (writes of the caller must not see EAGAIN).
        EXPECT_EQ(::fcntl(c.fd.get(), F_GETFL) & O_NONBLOCK, 0);
    }
    // The descriptor is closed before CreateReplacing works on the same name.
    c.fd.reset();

    kelo::CheckedFd fresh = kelo::CreateReplacing(path.c_str(), O_RDWR, 0600);
    EXPECT_EQ(fresh.why, GetParam().replacing) << kelo::FileRefusalText(fresh);
    if (fresh.ok()) {
        // A fresh file is empty, has one link and exactly the requested mode; the write then shows
        // the descriptor is writable.
        EXPECT_EQ(fresh.st.st_size, 0);
        EXPECT_EQ(fresh.st.st_nlink, 1u);
        EXPECT_EQ(fresh.st.st_mode & 07777, 0600u);
        EXPECT_TRUE(kelo::WriteAll(fresh.fd.get(), "mine"));
    }
    // Whatever was planted keeps its contents.
    if (std::filesystem::exists(dir / "victim")) {
        std::string victim;
        int fd = ::open((dir / "victim").c_str(), O_RDONLY);
        ASSERT_TRUE(kelo::ReadAll(fd, &victim));
        ::close(fd);
        EXPECT_EQ(victim, "secret");
    }
}

INSTANTIATE_TEST_SUITE_P(Names, SafeOpenPlanted, ::testing::ValuesIn(kPlanted),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(SafeOpen, CreateExclusiveRefusesAnyExistingNameAndIgnoresUmask) {
    TempDir dir;
    std::string path = dir / "new";
    // Under umask 077 a plain open would drop the group and other bits of 0644; reading 0644 back
    // shows the mode is not left to the umask. The old mask is restored right after.
    mode_t old = ::umask(077);
    kelo::CheckedFd r = kelo::CreateExclusive(path.c_str(), O_WRONLY, 0644);
    ::umask(old);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.st.st_mode & 07777, 0644u);
    // A second call on the same name is refused.
    EXPECT_EQ(kelo::CreateExclusive(path.c_str(), O_WRONLY, 0644).why, FileRefusal::Exists);
    // A symlink to an existing file is refused as Exists rather than followed.
    ASSERT_EQ(::symlink(path.c_str(), (dir / "link").c_str()), 0);
    EXPECT_EQ(kelo::CreateExclusive((dir / "link").c_str(), O_WRONLY, 0644).why,
              FileRefusal::Exists);
}

TEST(SafeOpen, ReadBoundedStopsAtTheLimit) {
    TempDir dir;
    dir.Write("big", std::string(5000, 'x'));
    kelo::CheckedFd r = kelo::OpenExistingRegular((dir / "big").c_str(), O_RDONLY);
    ASSERT_TRUE(r.ok());
    std::string out;
    // A limit of 4999 cannot hold the 5000 bytes, so the read fails; the rewind is needed because
    // that read moved the offset.
    EXPECT_FALSE(kelo::ReadBounded(r.fd.get(), 4999, &out));
    ASSERT_EQ(::lseek(r.fd.get(), 0, SEEK_SET), 0);
    out.clear();
    // A limit equal to the file's size is enough.
    EXPECT_TRUE(kelo::ReadBounded(r.fd.get(), 5000, &out));
    EXPECT_EQ(out.size(), 5000u);
}

TEST(SafeOpen, MountPointMustBeAPlainPrivateRootDirectory) {
    TempDir dir;
    ASSERT_EQ(::mkdir((dir / "plain").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((dir / "open").c_str(), 0777), 0);
    // chmod after mkdir, because the umask may have stripped the world-write bits mkdir was asked
    // for.
    ASSERT_EQ(::chmod((dir / "open").c_str(), 0777), 0);
    ASSERT_EQ(::symlink((dir / "plain").c_str(), (dir / "link").c_str()), 0);
    dir.Write("file", "");
    // The result is expected to be true exactly when the test runs with euid 0, since the
    // directory is owned by whoever made it.
    EXPECT_EQ(kelo::IsPlainRootDir((dir / "plain").c_str()), ::geteuid() == 0);
    EXPECT_FALSE(kelo::IsPlainRootDir((dir / "open").c_str()));
    EXPECT_FALSE(kelo::IsPlainRootDir((dir / "link").c_str()));
    EXPECT_FALSE(kelo::IsPlainRootDir((dir / "file").c_str()));
    EXPECT_FALSE(kelo::IsPlainRootDir((dir / "missing").c_str()));
}

}  // namespace
