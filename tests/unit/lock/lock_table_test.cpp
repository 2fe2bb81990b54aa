/*
 * Tests the per-thread file-lock table: its fixed rows of one bit and one path each,
 * KLIBCFileLockTableReleaseAll closing the streams it holds, a thread's table being closed when
 * the thread ends, and a forked child starting with no held locks. The tests put pipe write ends
 * into rows as streams. Reading the pipe's read end then returns 0 only once every write end is
 * closed, which shows that the stream was really closed.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "kelo/lock.h"
#include "kelo/proc.h"

namespace {

TEST(LockTable, FixedRowsCreatedOncePerThread) {
    KLIBC_FILE_LOCK *table = KLIBCFileLockTableGet();
    ASSERT_NE(table, nullptr);
    // A second call in the same thread returns the same table.
    EXPECT_EQ(KLIBCFileLockTableGet(), table);

    struct Row {
        int index;
        uint32_t bit;
        const char *path;
    };
    const Row rows[] = {
        {0, 1u << 11, "/run/kelosdk/lock/lock_keloinfo"},
        {1, 1u << 4, "/run/kelosdk/lock/lock_pw"},
        {5, 1u << 6, "/run/kelosdk/lock/lock_smb"},
        {21, 1u << 25, "/run/kelosdk/lock/lock_kelomount"},
        {26, 1u << 30, "/run/kelosdk/lock/lock_sshd_refernce"},
        {27, 1u << 31, "/run/kelosdk/lock/lock_sftp_currlog"},
        {28, 0, ""},
    };
    for (const Row &r : rows) {
        EXPECT_EQ(table[r.index].lockBit, r.bit) << "row " << r.index;
        EXPECT_STREQ(table[r.index].szPath, r.path) << "row " << r.index;
    }
    // One bit per row, no bit twice, none of bits 0 to 3.
    uint32_t seen = 0;
    // The loop stops before the last row, which carries bit 0 and an empty path.
    for (int i = 0; i < KLIBC_FILE_LOCK_TABLE_ROWS - 1; ++i) {
        uint32_t bit = table[i].lockBit;
        // A value ANDed with itself minus one is zero only when it has at most one bit set, as for
        // 1<<11.
        EXPECT_EQ(bit & (bit - 1), 0u) << "row " << i;
        EXPECT_EQ(seen & bit, 0u) << "row " << i;
        seen |= bit;
    }
    // 0xF covers bits 0 to 3.
    EXPECT_EQ(seen & 0xFu, 0u);
}

TEST(LockTable, ReleaseAllClosesHeldStreams) {
    KLIBC_FILE_LOCK *table = KLIBCFileLockTableGet();
    ASSERT_NE(table, nullptr);
    EXPECT_EQ(KLIBCFileLockTableReleaseAll(), 0);  // nothing held: nothing changes
    for (int i = 0; i < KLIBC_FILE_LOCK_TABLE_ROWS; ++i) EXPECT_EQ(table[i].pStream, nullptr);

    int ends[2];
    // O_NONBLOCK makes the later read fail with EAGAIN instead of hanging when the write end is
    // still open, so only a real close gives 0.
    ASSERT_EQ(::pipe2(ends, O_CLOEXEC | O_NONBLOCK), 0);
    table[3].pStream = ::fdopen(ends[1], "w");
    // holdState 1 marks the planted stream as held, as if a lock were taken.
    table[3].holdState = 1;
    EXPECT_EQ(KLIBCFileLockTableReleaseAll(), 0);
    EXPECT_EQ(table[3].pStream, nullptr);
    EXPECT_EQ(table[3].holdState, 0);
    char c;
    EXPECT_EQ(::read(ends[0], &c, 1), 0);  // the write end is really closed
    ::close(ends[0]);
}

// Each thread has its own table, and a thread's end closes what its table holds.
TEST(LockTable, PerThreadTablesAreDestroyedWithTheirThread) {
    KLIBC_FILE_LOCK *mine = KLIBCFileLockTableGet();
    int ends[2];
    ASSERT_EQ(::pipe2(ends, O_CLOEXEC | O_NONBLOCK), 0);
    KLIBC_FILE_LOCK *theirs = nullptr;
    // The worker puts the write end in row 0 of its own table, and only the thread's end can close
    // it before the read below.
    std::thread worker([&] {
        theirs = KLIBCFileLockTableGet();
        if (theirs != nullptr) theirs[0].pStream = ::fdopen(ends[1], "w");
    });
    worker.join();
    EXPECT_NE(theirs, nullptr);
    EXPECT_NE(theirs, mine);
    char c;
    EXPECT_EQ(::read(ends[0], &c, 1), 0) << "the thread's lock stream is still open";
    ::close(ends[0]);
}

// A child never keeps the parent's locks, whether or not it asked to release them.
TEST(LockTable, ChildStartsWithoutLocks) {
    for (int options : {0, KLIBC_FORK_RELEASE_LOCKS}) {
        KLIBC_FILE_LOCK *table = KLIBCFileLockTableGet();
        ASSERT_NE(table, nullptr);
        int ends[2];
        ASSERT_EQ(::pipe(ends), 0);
        table[5].pStream = ::fdopen(ends[1], "w");
        table[5].holdState = 1;
        table[5].holdMode = 2;
        int pid = KLIBCProcFork(options);
        if (pid == 0) {
            KLIBC_FILE_LOCK *child = KLIBCFileLockTableGet();
            // The child reports through its exit code. A clean child has the same table address as
            // the parent, since fork copies the address space, an empty row 5, and no open
            // descriptor at ends[1].
            bool clean = child == table && child[5].pStream == nullptr && child[5].holdState == 0 &&
                         child[5].holdMode == 0 && ::fcntl(ends[1], F_GETFD) < 0;
            ::_exit(clean ? 0 : 1);
        }
        ASSERT_GT(pid, 0);
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "options " << options;
        // The parent keeps its lock.
        EXPECT_NE(table[5].pStream, nullptr);
        EXPECT_EQ(KLIBCFileLockTableReleaseAll(), 0);
        table[5].holdMode = 0;
        ::close(ends[0]);
    }
}

}  // namespace
