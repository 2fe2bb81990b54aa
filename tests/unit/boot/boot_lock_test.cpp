// The boot lock in a private IPC namespace: the semaphore's values, the install flag
// under a temporary root, and the refusal of mount points another user could control.
#include <fcntl.h>
#include <signal.h>
#include <sys/sem.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "internal/base/log.h"
#include "internal/proc/termination.h"
#include "kelo/boot.h"
#include "unit/isolated_child.h"
#include "unit/sys_root.h"

namespace {

namespace fs = std::filesystem;
using kelo::testing::ChildChecks;

// Looks the set up by the fixed key without IPC_CREAT, so the result is -1 while no set exists
// yet. Otherwise it is semaphore 0's value: 1 when free, 0 when held.
int SemValue() {
    int id = ::semget(KELO_BOOT_SEM_KEY, 1, 0);
    return id < 0 ? -1 : ::semctl(id, 0, GETVAL);
}

// GETNCNT counts the processes asleep waiting for the value to rise. The tests poll it to know a
// second locker is really blocked before they kill or signal anything.
int SemWaiters() {
    int id = ::semget(KELO_BOOT_SEM_KEY, 1, 0);
    return id < 0 ? -1 : ::semctl(id, 0, GETNCNT);
}

// Retries waitpid when a signal interrupts it, so a SIGTERM sent to this process, as in the
// termination test, still lets the child be reaped.
int WaitStatus(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return status;
}

// Another process of the system that takes the lock and keeps it until it is killed.
pid_t StartHolder(ChildChecks &c) {
    // The child writes its byte only after KELOBootLock returned 1, then parks in pause until it
    // is killed. The parent's read blocks for that byte, so on return another process holds the
    // lock.
    int ready[2];
    if (::pipe(ready) != 0) return -1;
    pid_t holder = ::fork();
    if (holder == 0) {
        ::_exit(KELOBootLock() == 1 && ::write(ready[1], "x", 1) == 1 ? (::pause(), 0) : 1);
    }
    char x;
    c.Eq(::read(ready[0], &x, 1), ssize_t{1}, "holder has it");
    ::close(ready[0]);
    ::close(ready[1]);
    return holder;
}

// Each test gets its own temporary root holding an empty install-flag file and a bin/mkdir link to
// the real mkdir.
class BootLockTest : public ::testing::Test {
  protected:
    BootLockTest() {
        fs::create_directories(root.path() / "proc/sys/kernel");
        fs::create_directories(root.path() / "bin");
        fs::create_symlink("/bin/mkdir", root.path() / "bin/mkdir");
        root.Write("proc/sys/kernel/kelo_install_flag", "");
    }
    // Each write lands at offset 0 of a fresh open, so the file shows the last one.
    std::string Flag() const {
        return kelo::testing::ReadFile(root.At("/proc/sys/kernel/kelo_install_flag"));
    }

    // Flag reads through root.At, so it sees what the code under test wrote under this root.
    kelo::testing::SysRoot root;
};

// Traces the whole life of the lock: no set, then the lock creates it free and takes it (value 0,
// flag "1"), then unlock brings it back to 1 with flag "0". The mode is checked at 0666, so any
// user can reach the set.
TEST_F(BootLockTest, FirstUseCreatesTheSemaphoreFreeAndTakesIt) {
    KELO_RUN_ISOLATED([&] {
        ChildChecks c;
        c.Eq(SemValue(), -1, "no semaphore before first use");
        c.Eq(KELOBootLock(), 1, "lock");
        c.Eq(SemValue(), 0, "held");
        c.Eq(Flag(), std::string("1"), "install flag counted");
        c.Eq(KELOBootUnlock(), 1, "unlock");
        c.Eq(SemValue(), 1, "free again");
        c.Eq(Flag(), std::string("0"), "install flag dropped");
        int id = -1;
        c.Eq(KELOBootSemGet(&id), 1, "get");
        c.Eq(::semget(KELO_BOOT_SEM_KEY, 1, 0), id, "the id of the fixed key");
        struct semid_ds ds {};
        c.Eq(::semctl(id, 0, IPC_STAT, &ds), 0, "stat");
        c.Eq(ds.sem_perm.mode & 0777, 0666u, "mode");
        return c.Failures();
    });
}

// A set made beforehand and set to 0 must be reused as found. If KELOBootSemGet reset it to 1, a
// second process could enter while someone still holds it.
TEST_F(BootLockTest, AnExistingSemaphoreKeepsItsValue) {
    KELO_RUN_ISOLATED([&] {
        ChildChecks c;
        int id = ::semget(KELO_BOOT_SEM_KEY, 1, IPC_CREAT | 0666);
        c.Eq(::semctl(id, 0, SETVAL, 0), 0, "someone holds it");
        int got = -1;
        c.Eq(KELOBootSemGet(&got), 1, "get");
        c.Eq(got, id, "same set");
        c.Eq(SemValue(), 0, "not reset");
        return c.Failures();
    });
}

// Every way this process could give back a hold it does not have; none may raise the
// semaphore above one or take the process out of the install flag.
TEST_F(BootLockTest, ReleasesOnlyWhatItTook) {
    // before runs in the isolated child after the set exists and must leave this process holding
    // nothing.
    struct Case {
        const char *name;
        std::function<void()> before;
    };
    std::vector<Case> cases = {
        {"unlock without a lock", [] {}},
        {"second unlock",
         [] {
             (void)KELOBootLock();
             (void)KELOBootUnlock();
         }},
        {"lock failed at the install flag",
         [this] {
             // With the flag file gone the lock fails, as in the next test. The file is then
             // recreated with a marker, so a write by the later unlock would show.
             fs::remove(root.At("/proc/sys/kernel/kelo_install_flag"));
             (void)KELOBootLock();
             root.Write("proc/sys/kernel/kelo_install_flag", "untouched");
         }},
    };
    // Every case starts from the "untouched" marker, and the flag is read just before the unlock,
    // so any write by the unlock shows as a difference.
    for (const auto &tc : cases) {
        SCOPED_TRACE(tc.name);
        root.Write("proc/sys/kernel/kelo_install_flag", "untouched");
        KELO_RUN_ISOLATED([&] {
            ChildChecks c;
            int id = -1;
            c.Eq(KELOBootSemGet(&id), 1, "get");
            tc.before();
            c.Eq(SemValue(), 1, "free before");
            std::string flag = Flag();
            (void)KELOBootUnlock();
            // A signal with no hold behind it returns 0, and the value stays 1; it never climbs to
            // 2.
            c.Eq(KELOBootSemSignal(), 0, "a bare signal is refused");
            c.Eq(SemValue(), 1, "still one");
            c.Eq(Flag(), flag, "install flag not written");
            return c.Failures();
        });
    }
}

// With no flag file, the lock takes the semaphore, fails to open the flag and must post the
// semaphore back, leaving the value 1.
TEST_F(BootLockTest, FailedInstallFlagGivesTheSemaphoreBack) {
    fs::remove(root.At("/proc/sys/kernel/kelo_install_flag"));
    std::vector<std::string> logs;
    kelo::test::SetLogSink([&](int, const std::string &t) { logs.push_back(t); });
    KELO_RUN_ISOLATED([&] {
        ChildChecks c;
        c.Eq(KELOBootLock(), 0, "lock fails");
        c.Eq(SemValue(), 1, "semaphore given back");
        bool logged = false;
        for (const auto &l : logs) logged = logged || l.find("failed to open") != std::string::npos;
        c.True(logged, "open failure logged");
        return c.Failures();
    });
    // Clears the sink, since it captures logs by reference and logs is gone once the test returns.
    kelo::test::SetLogSink({});
}

// The second lock in the same process returns 1 without blocking. The inner unlock only lowers a
// count, so the value stays 0 and the flag "1" until the outer unlock.
TEST_F(BootLockTest, TakingItAgainCountsInsteadOfWaitingOnItself) {
    KELO_RUN_ISOLATED([&] {
        ChildChecks c;
        c.Eq(KELOBootLock(), 1, "first");
        c.Eq(KELOBootLock(), 1, "second does not block");
        c.Eq(KELOBootUnlock(), 1, "inner unlock");
        c.Eq(SemValue(), 0, "still held");
        c.Eq(Flag(), std::string("1"), "still counted");
        c.Eq(KELOBootUnlock(), 1, "outer unlock");
        c.Eq(SemValue(), 1, "free");
        return c.Failures();
    });
}

// The waiter blocks in the lock while the holder lives. Killing the holder gives its hold back
// with no unlock, the waiter gets the lock, and the waiter's own exit gives it back as well: value
// 1.
TEST_F(BootLockTest, AnotherHolderMakesTheLockWaitAndADeadHolderReleases) {
    KELO_RUN_ISOLATED([&] {
        ChildChecks c;
        pid_t holder = StartHolder(c);
        pid_t waiter = ::fork();
        if (waiter == 0) ::_exit(KELOBootLock() == 1 && SemValue() == 0 ? 0 : 1);
        // Polls up to 500 times at 2 ms, about one second, for the waiter to be asleep on the
        // semaphore.
        for (int i = 0; i < 500 && SemWaiters() < 1; ++i) ::usleep(2000);
        c.Eq(SemWaiters(), 1, "waiter blocks");
        ::kill(holder, SIGKILL);
        (void)WaitStatus(holder);
        int status = WaitStatus(waiter);
        c.True(WIFEXITED(status) && WEXITSTATUS(status) == 0, "waiter got it after the kill");
        c.Eq(SemValue(), 1, "waiter's exit released it too");
        return c.Failures();
    });
}

// A run told to terminate while it waits for another holder stops waiting and mounts
// nothing: mounting without the lock is never the way out.
TEST_F(BootLockTest, ATerminationRequestEndsTheWaitWithoutAMount) {
    // TerminationCatch records a SIGTERM instead of letting it end this process. The sender waits
    // until this process is blocked, then sends SIGTERM. The mount must give up with -1 while the
    // holder's value 0 and its flag "1" stay unchanged.
    KELO_RUN_ISOLATED([&] {
        ChildChecks c;
        pid_t holder = StartHolder(c);
        kelo::TerminationCatch();
        pid_t me = ::getpid();
        pid_t sender = ::fork();
        if (sender == 0) {
            for (int i = 0; i < 500 && SemWaiters() < 1; ++i) ::usleep(2000);
            ::kill(me, SIGTERM);
            ::_exit(0);
        }
        c.Eq(KELOBootMount(), -1, "mount refused");
        c.Eq(kelo::TerminationRequested(), SIGTERM, "request seen");
        c.Eq(SemValue(), 0, "the holder still has it");
        c.Eq(Flag(), std::string("1"), "only the holder counted in the install flag");
        (void)WaitStatus(sender);
        ::kill(holder, SIGKILL);
        (void)WaitStatus(holder);
        c.Eq(SemValue(), 1, "free once the holder is gone");
        return c.Failures();
    });
}

// The forked child starts from the parent's state after the lock, but its unlock must not post the
// semaphore; the value stays 0 until the parent unlocks.
TEST_F(BootLockTest, AForkedChildDoesNotReleaseItsParentsHold) {
    KELO_RUN_ISOLATED([&] {
        ChildChecks c;
        c.Eq(KELOBootLock(), 1, "lock");
        pid_t child = ::fork();
        if (child == 0) {
            (void)KELOBootUnlock();
            ::_exit(0);
        }
        (void)WaitStatus(child);
        c.Eq(SemValue(), 0, "still held by the parent");
        c.Eq(KELOBootUnlock(), 1, "parent unlocks");
        c.Eq(SemValue(), 1, "free");
        return c.Failures();
    });
}

// Names another user may have made at the mount point first. None is mounted on, the
// target of a link is left alone and the lock is released.
TEST_F(BootLockTest, RefusesAMountPointItDidNotMake) {
    struct Case {
        const char *name;
        std::function<void(const std::string &mp, const std::string &elsewhere)> plant;
    };
    // Each plant puts something at mp before the mount runs; elsewhere serves only as the link's
    // target.
    std::vector<Case> cases = {
        {"link to a directory",
         [](const std::string &mp, const std::string &elsewhere) {
             fs::create_directories(elsewhere);
             fs::create_directory_symlink(elsewhere, mp);
         }},
        {"directory of another user",
         [](const std::string &mp, const std::string &) {
             fs::create_directory(mp);
             (void)::chown(mp.c_str(), 1000, 1000);
         }},
        {"directory anyone may write",
         [](const std::string &mp, const std::string &) {
             fs::create_directory(mp);
             ::chmod(mp.c_str(), 0777);
         }},
        {"FIFO", [](const std::string &mp, const std::string &) { ::mkfifo(mp.c_str(), 0666); }},
    };
    // mp and elsewhere are cleared first, so every case starts from an empty mount point.
    for (const auto &tc : cases) {
        SCOPED_TRACE(tc.name);
        std::string mp = root.At("/tmp/bootmnt");
        std::string elsewhere = root / "elsewhere";
        fs::remove_all(mp);
        fs::remove_all(elsewhere);
        tc.plant(mp, elsewhere);
        std::vector<std::string> logs;
        kelo::test::SetLogSink([&](int, const std::string &t) { logs.push_back(t); });
        KELO_RUN_ISOLATED([&] {
            ChildChecks c;
            // The call must take the lock and count itself in the flag, find the planted name,
            // refuse with -1, and then give both back: value 1, flag "0".
            c.Eq(KELOBootDeviceMount(root.At("/dev/keloboot2").c_str(), 1), -1, "mount refused");
            c.Eq(SemValue(), 1, "lock released");
            c.Eq(Flag(), std::string("0"), "install flag dropped again");
            bool refused = false;
            for (const auto &l : logs)
                refused = refused || l.find("refusing to mount on") != std::string::npos;
            c.True(refused, "refusal logged");
            return c.Failures();
        });
        kelo::test::SetLogSink({});
        // An absent or empty target shows nothing was mounted through the link.
        EXPECT_TRUE(!fs::exists(elsewhere) || fs::is_empty(elsewhere));
    }
}

}  // namespace
