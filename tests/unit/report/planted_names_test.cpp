// Names in the shared /tmp that another local user created first: every writer of the
// files the front end reads replaces whatever is not root's own private file (a link, a
// FIFO, a second name, someone else's file) with a new file of its own, without blocking
// and without writing through the planted object; a directory there is moved aside whole
// to a name of the writer's own and the new file takes its name.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "internal/files/durable_replace.h"
#include "kelo/conf.h"
#include "kelo/err.h"
#include "kelo/file.h"
#include "kelo/report.h"
#include "unit/sys_root.h"

using kelo::testing::ReadFile;
using kelo::testing::SysRoot;

namespace {

constexpr uid_t kOtherUser = 65534;

enum class Outcome {
    Refused,  // the call fails; the name and whatever it points to are as they were
    Fresh,    // a new root-owned file, private to root, holds only what was written, and
              // the planted object (or what it points to) is untouched
    Kept,     // an existing regular file is left alone (the touch of a marker)
    Aside,    // as Fresh, and the planted directory, with what it holds, has another name
};

struct Plant {
    const char *name;
    std::function<void(const SysRoot &, const std::string &)> make;
    Outcome writer;
    Outcome touch;
};

const std::string kVictimText = "root's own text\n";

std::string Victim(const SysRoot &root) {
    return root.At("/etc.defaults/victim");
}

const Plant kPlants[] = {
    {"Fifo", [](const SysRoot &, const std::string &p) { ASSERT_EQ(::mkfifo(p.c_str(), 0666), 0); },
     Outcome::Fresh, Outcome::Refused},
    {"SymlinkToRootFile",
     [](const SysRoot &r, const std::string &p) {
         ASSERT_EQ(::symlink(Victim(r).c_str(), p.c_str()), 0);
     },
     Outcome::Fresh, Outcome::Refused},
    {"SymlinkToDevNull",
     [](const SysRoot &, const std::string &p) { ASSERT_EQ(::symlink("/dev/null", p.c_str()), 0); },
     Outcome::Fresh, Outcome::Refused},
    {"HardLinkToRootFile",
     [](const SysRoot &r, const std::string &p) {
         ASSERT_EQ(::link(Victim(r).c_str(), p.c_str()), 0);
     },
     Outcome::Fresh, Outcome::Refused},
    {"HardLinkToOwnFile",
     [](const SysRoot &r, const std::string &p) {
         std::string own = r.At("/tmp/own");
         int fd = ::open(own.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
         ASSERT_GE(fd, 0);
         ASSERT_EQ(::fchown(fd, kOtherUser, kOtherUser), 0);
         ::close(fd);
         ASSERT_EQ(::link(own.c_str(), p.c_str()), 0);
     },
     Outcome::Fresh, Outcome::Refused},
    {"Directory",
     [](const SysRoot &, const std::string &p) {
         ASSERT_EQ(::mkdir(p.c_str(), 0777), 0);
         int fd = ::open((p + "/inside").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
         ASSERT_GE(fd, 0);
         ::close(fd);
     },
     Outcome::Aside, Outcome::Refused},
    {"SparseGiantOfAnotherUser",
     [](const SysRoot &, const std::string &p) {
         int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
         ASSERT_GE(fd, 0);
         ASSERT_EQ(::ftruncate(fd, 3LL << 30), 0);
         ASSERT_EQ(::fchown(fd, kOtherUser, kOtherUser), 0);
         ::close(fd);
     },
     Outcome::Fresh, Outcome::Kept},
    {"FileOfAnotherUser",
     [](const SysRoot &, const std::string &p) {
         int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0666);
         ASSERT_GE(fd, 0);
         ASSERT_EQ(::write(fd, "extramsg=\"planted\"\nreason=planted\n", 34), 34);
         ASSERT_EQ(::fchown(fd, kOtherUser, kOtherUser), 0);
         ASSERT_EQ(::fchmod(fd, 0666), 0);
         ::close(fd);
     },
     Outcome::Fresh, Outcome::Kept},
    {"RootFileOthersMayWrite",
     [](const SysRoot &, const std::string &p) {
         int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0666);
         ASSERT_GE(fd, 0);
         ASSERT_EQ(::fchmod(fd, 0666), 0);
         ::close(fd);
     },
     Outcome::Fresh, Outcome::Kept},
};

struct Writer {
    const char *file;            // the fixed name
    std::function<int()> write;  // the write; its result
    int refusedResult;           // what a refused write returns
    std::string freshContent;    // the whole file after a fresh write
};

const Writer kWriters[] = {
    {"/tmp/update.message",
     [] {
         UPDTWriteExtraMsg("hello");
         return KLIBCFileGetKeyValue(kelo::SysPathGet(kelo::SysPath::MessageFile), "extramsg",
                                     nullptr, 0, 0) > 0
                    ? 1
                    : -1;
     },
     -1, "extramsg=\"hello\"\n"},
    {"/tmp/customized_reason",
     [] {
         return KLIBCFileSetKeyValue(kelo::SysPathGet(kelo::SysPath::CustomizedReason),
                                     "can_continue", "no", nullptr);
     },
     -1, "can_continue=no\n"},
    {"/tmp/update.progress", [] { return UPDTSetProgress('P', 10); }, -1, "P:10:      "},
};

// Test listings name a case by what was planted, not by its bytes.
void PrintTo(const Plant &p, std::ostream *os) {
    *os << p.name;
}

bool SameFile(const struct stat &a, const struct stat &b) {
    return a.st_ino == b.st_ino && a.st_dev == b.st_dev;
}

class PlantedName : public ::testing::TestWithParam<Plant> {
  protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "planting files of another user needs root";
    }
};

TEST_P(PlantedName, WritersRefuseOrReplaceInBoundedTime) {
    const Plant &plant = GetParam();
    // A directory is moved aside in one exchange of names, or in two renames where the
    // file system cannot exchange them.
    std::vector<std::pair<bool, const Writer *>> passes;
    for (const Writer &w : kWriters) passes.emplace_back(true, &w);
    if (plant.writer == Outcome::Aside) {
        for (const Writer &w : kWriters) passes.emplace_back(false, &w);
    }
    for (const auto &[exchange, writer] : passes) {
        const Writer &w = *writer;
        SCOPED_TRACE(exchange ? "names exchanged" : "no exchange of names");
        kelo::test::SetNoRenameExchange(!exchange);
        SysRoot root;
        root.Write("etc.defaults/victim", kVictimText);
        ASSERT_EQ(::chmod(Victim(root).c_str(), 0600), 0);
        const std::string path = root.At(w.file);
        plant.make(root, path);
        struct stat before {};
        ASSERT_EQ(::lstat(path.c_str(), &before), 0);

        auto start = std::chrono::steady_clock::now();
        int result = w.write();
        auto took = std::chrono::steady_clock::now() - start;
        EXPECT_LT(took, std::chrono::seconds(2)) << w.file << ": no blocking, no giant read";

        struct stat after {};
        ASSERT_EQ(::lstat(path.c_str(), &after), 0) << w.file;
        if (plant.writer == Outcome::Refused) {
            EXPECT_EQ(result, w.refusedResult) << w.file;
            EXPECT_TRUE(SameFile(before, after)) << w.file << ": the planted name stays";
            EXPECT_EQ(after.st_mode, before.st_mode) << w.file;
        } else {
            EXPECT_GE(result, 0) << w.file;
            EXPECT_FALSE(SameFile(before, after)) << w.file << ": a new file, not the planted one";
            EXPECT_TRUE(S_ISREG(after.st_mode)) << w.file;
            EXPECT_EQ(after.st_uid, 0u) << w.file;
            EXPECT_EQ(after.st_mode & 022, 0u) << w.file << ": nobody else may write it";
            EXPECT_EQ(after.st_nlink, 1u) << w.file;
            ASSERT_LT(after.st_size, 4096) << w.file;
            EXPECT_EQ(ReadFile(path), w.freshContent) << w.file;
        }
        EXPECT_EQ(ReadFile(Victim(root)), kVictimText) << w.file << ": nothing written through";
        const std::string base = std::string(w.file).substr(5) + ".";
        int asideFound = 0;
        for (const auto &entry : std::filesystem::recursive_directory_iterator(root.At("/tmp"))) {
            struct stat st {};
            if (::lstat(entry.path().c_str(), &st) == 0 && S_ISDIR(st.st_mode) &&
                SameFile(st, before) && entry.path() != path) {
                ++asideFound;
                EXPECT_TRUE(std::filesystem::exists(entry.path() / "inside")) << w.file;
                continue;
            }
            if (entry.path().parent_path() != root.At("/tmp")) continue;
            EXPECT_TRUE((plant.writer == Outcome::Aside && S_ISDIR(st.st_mode)) ||
                        entry.path().filename().string().rfind(base, 0) != 0)
                << w.file << ": temporary file left behind: " << entry.path();
        }
        EXPECT_EQ(asideFound, plant.writer == Outcome::Aside ? 1 : 0)
            << w.file << ": the planted directory is kept under another name";
        struct stat victim {};
        ASSERT_EQ(::stat(Victim(root).c_str(), &victim), 0);
        EXPECT_EQ(victim.st_mode & 07777, 0600u);
        EXPECT_EQ(victim.st_uid, 0u);
    }
    kelo::test::SetNoRenameExchange(false);
}

TEST_P(PlantedName, MarkerTouchAndLookupNeverBlockOrFollow) {
    const Plant &plant = GetParam();
    SysRoot root;
    root.Write("etc.defaults/victim", kVictimText);
    const std::string marker = root.At("/tmp/.dualhead");
    plant.make(root, marker);
    EXPECT_EQ(KLIBCFileTouch(marker.c_str()), plant.touch == Outcome::Kept ? 0 : -1);
    EXPECT_EQ(ReadFile(Victim(root)), kVictimText);

    // A lookup in a planted name fails at once: no FIFO wait, no 3 GiB read, no file of
    // root's read through a link or a second name.
    auto start = std::chrono::steady_clock::now();
    int got = KLIBCFileGetKeyValue(marker.c_str(), "extramsg", nullptr, 0, 0);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    if (std::string(plant.name) == "FileOfAnotherUser") {
        EXPECT_EQ(got, 8) << "a plain file is read as it is";
    } else if (std::string(plant.name) == "RootFileOthersMayWrite") {
        EXPECT_EQ(got, 0);
    } else {
        EXPECT_EQ(got, -1);
    }
}

INSTANTIATE_TEST_SUITE_P(Tmp, PlantedName, ::testing::ValuesIn(kPlants),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(PlantedMarker, OnlyRootsOwnMarkerDecidesDualHead) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    SysRoot root;
    root.Write("etc.defaults/keloinfo.conf", "support_dual_head=no\n");
    std::string yes = root.Write("tmp/.dualhead", "");
    ASSERT_EQ(::chown(yes.c_str(), kOtherUser, kOtherUser), 0);
    EXPECT_EQ(KLIBCIsDualHead(), 0) << "a marker anyone could create decides nothing";
    EXPECT_TRUE(KLIBCFileIsRegular(root.At("/tmp/.not.dualhead").c_str()));
}

TEST(PlantedOutsideTmp, FifoAsDefaultsFileDoesNotHang) {
    SysRoot root;
    const std::string conf = root.At("/etc.defaults/keloinfo.conf");
    ASSERT_EQ(::mkfifo(conf.c_str(), 0644), 0);
    EXPECT_EQ(KLIBCFileGetKeyValue(conf.c_str(), "unique", nullptr, 0, 0), -1);
    EXPECT_EQ(KLIBCErrGet(), ERR_OPEN_FAILED);
    EXPECT_EQ(KLIBCConfIsYes("supportraid"), 0);
    EXPECT_EQ(KLIBCFileSetKeyValue(conf.c_str(), "k", "v", nullptr), -1);

    // Outside the shared directory, a link placed by root is the platform's own.
    root.Write("etc.defaults/real.conf", "unique=model\n");
    ASSERT_EQ(::unlink(conf.c_str()), 0);
    ASSERT_EQ(::symlink("real.conf", conf.c_str()), 0);
    EXPECT_EQ(KLIBCFileGetKeyValue(conf.c_str(), "unique", nullptr, 0, 0), 6);
}

}  // namespace
