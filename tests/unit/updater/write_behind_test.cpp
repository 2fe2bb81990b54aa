// The system archive is written back in steps while xz unpacks it. A step's write-back
// that fails is the archive's failure: the kernel reports it once, so the flush at the
// end may return 0 after it.
#include "updater/handover/write_behind.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "internal/base/owners.h"
#include "unit/log_capture.h"
#include "unit/sys_root.h"
#include "updater/handover/handover.h"

namespace {

using kelo::testing::LogCapture;
using kelo::testing::SysRoot;

constexpr off_t kStep = updt::kWriteBehindStepBytes;
constexpr unsigned kWait =
    SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER;

struct SyncCall {
    off64_t offset, bytes;
    unsigned flags;
    bool operator==(const SyncCall &o) const {
        return offset == o.offset && bytes == o.bytes && flags == o.flags;
    }
};

// The calls made, and the one (from 1) that fails with failErrno; 0: none fails.
std::vector<SyncCall> g_calls;
int g_failAt = 0;
int g_failErrno = 0;

int FakeSync(int, off64_t offset, off64_t bytes, unsigned int flags) {
    g_calls.push_back({offset, bytes, flags});
    if (static_cast<int>(g_calls.size()) != g_failAt) return 0;
    errno = g_failErrno;
    return -1;
}

class WriteBack : public ::testing::Test {
  protected:
    void Fail(int at, int err) {
        g_calls.clear();
        g_failAt = at;
        g_failErrno = err;
    }
    void SetUp() override {
        Fail(0, 0);
        updt::test::SetSyncRange(FakeSync);
    }
    void TearDown() override { updt::test::SetSyncRange(nullptr); }

    SysRoot root;
    LogCapture log;
};

// Steps over a file that grows (sparse) by a step at a time; after the first failure
// nothing more is asked of the disk and every step returns the same errno.
TEST_F(WriteBack, FirstFailureIsKept) {
    const off_t sizes[] = {kStep - 1, kStep, 2 * kStep, 3 * kStep, 3 * kStep + 1};
    const std::vector<SyncCall> sound = {
        {0, kStep, SYNC_FILE_RANGE_WRITE},
        {kStep, kStep, SYNC_FILE_RANGE_WRITE},
        {0, kStep, kWait},
        {2 * kStep, kStep, SYNC_FILE_RANGE_WRITE},
        {kStep, kStep, kWait},
    };
    struct Case {
        const char *fault;
        int failAt, err;
        std::vector<int> results;  // of each step
    } cases[] = {
        {"none", 0, 0, {0, 0, 0, 0, 0}},
        {"the first step's start", 1, EIO, {0, EIO, EIO, EIO, EIO}},
        {"the wait for the step before", 3, ENOSPC, {0, 0, ENOSPC, ENOSPC, ENOSPC}},
        {"the last wait", 5, EIO, {0, 0, 0, EIO, EIO}},
        {"a failure without an errno", 2, 0, {0, 0, EIO, EIO, EIO}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.fault);
        Fail(c.failAt, c.err);
        kelo::UniqueFd fd(::open(root.Write("tmp/archive", "").c_str(), O_RDWR | O_CLOEXEC));
        ASSERT_TRUE(fd.valid());
        updt::WriteBehind behind(fd.get());
        std::vector<int> results;
        for (off_t size : sizes) {
            ASSERT_EQ(::ftruncate(fd.get(), size), 0);
            results.push_back(behind.Step());
        }
        EXPECT_EQ(results, c.results);
        const size_t made = c.failAt == 0 ? sound.size() : static_cast<size_t>(c.failAt);
        EXPECT_EQ(g_calls, std::vector<SyncCall>(sound.begin(), sound.begin() + made));
    }
}

// The whole unpacking with an xz that writes more than a step and then takes its time:
// a failed step fails it as a failed closing flush does, and says which errno.
TEST_F(WriteBack, FailedStepFailsTheUnpack) {
    ::chmod(root.Write("usr/bin/xz", "#!/bin/sh\ntruncate -s " + std::to_string(kStep + 4096) +
                                         " /dev/stdout && sleep 1\n")
                .c_str(),
            0755);
    const std::string source = root.Write("volume/KeloUpgrade.tar.xz", "packed");
    const std::string target = root.At("/volume/KeloUpgrade.tar");
    struct Case {
        const char *fault;
        int failAt;
        bool unpacked;
    } cases[] = {{"none", 0, true}, {"the first step's write-back", 1, false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.fault);
        Fail(c.failAt, EIO);
        log.text.clear();
        EXPECT_EQ(updt::UnpackArchive(source.c_str(), target.c_str(), 0), c.unpacked) << log.text;
        EXPECT_FALSE(g_calls.empty()) << "xz ended before a whole step was written";
        EXPECT_EQ(log.Has("failed to write back " + target + ", errno=5"), !c.unpacked) << log.text;
        EXPECT_EQ(log.Has("failed to flush " + target + " [Input/output error]"), !c.unpacked)
            << log.text;
    }
}

}  // namespace
