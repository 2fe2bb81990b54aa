// The files the front end reads are root's 0644 whatever umask the writer runs under, on
// every way they are made: a free name, a rewrite of root's own file left by a run with
// another umask, and a fresh file in place of someone else's.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "kelo/report.h"
#include "unit/sys_root.h"

using kelo::testing::SysRoot;

namespace {

struct Writer {
    const char *file;
    std::function<void()> write;
};

const Writer kWriters[] = {
    {"/tmp/update.progress", [] { (void)UPDTSetProgress('P', 10); }},
    {"/tmp/update.message", [] { UPDTWriteExtraMsg("hello"); }},
};

struct Before {
    const char *name;
    uid_t owner;  // of a file at the name; no file when mode is 0
    mode_t mode;
};

const Before kBefore[] = {
    {"free name", 0, 0},
    {"root's own file of a run with umask 077", 0, 0600},
    {"another user's file", 65534, 0666},
};

// Runs with umask 0 for its life; the old one comes back.
class UmaskZero {
  public:
    UmaskZero() : old_(::umask(0)) {}
    ~UmaskZero() { ::umask(old_); }
    UmaskZero(const UmaskZero &) = delete;
    UmaskZero &operator=(const UmaskZero &) = delete;

  private:
    mode_t old_;
};

TEST(FrontEndFileMode, RootsReadableByAllWhateverTheUmask) {
    if (::geteuid() != 0) GTEST_SKIP() << "files of root's and another user's need root";
    for (const Writer &w : kWriters) {
        for (const Before &b : kBefore) {
            SCOPED_TRACE(std::string(w.file) + ", " + b.name);
            SysRoot root;
            const std::string path = root.At(w.file);
            if (b.mode != 0) {
                root.Write(std::string(w.file).substr(1), "extramsg=\"old\"\n");
                ASSERT_EQ(::chown(path.c_str(), b.owner, b.owner), 0);
                ASSERT_EQ(::chmod(path.c_str(), b.mode), 0);
            }
            {
                UmaskZero mask;
                w.write();
            }
            struct stat st {};
            ASSERT_EQ(::lstat(path.c_str(), &st), 0);
            EXPECT_EQ(st.st_uid, 0u);
            EXPECT_EQ(st.st_mode & 07777, 0644u);
        }
    }
}

}  // namespace
