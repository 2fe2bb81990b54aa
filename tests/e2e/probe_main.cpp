// A probe the appliance tests run inside the root to look at it from the inside.
//   probe progress N      writes N progress records as fast as it can, each with
//                         pwrite at offset 0, the way the updater writes them
//   probe sem KEY         creates the System V semaphore KEY; prints "created" or "exists"
//   probe semval KEY      prints the value of semaphore KEY, or "none" when there is none
//   probe syslog N        sends N messages to syslog at alternating priorities
//   probe run PROGRAM ... runs a program and prints its exit status
//   probe mount DEV DIR   mounts an ext2 device as the updater does (mount(2), silent)
//   probe umount DIR
//   probe write PATH TEXT writes TEXT to an existing or new file
//   probe pause           waits until it is killed
//   probe catch N         writes N progress records 20 ms apart; on SIGTERM it writes
//                         "T:<records written>:" after the record and exits 3
//   probe hold KEY        takes the semaphore KEY (value 1 when it creates it) with undo,
//                         leaves a child that pauses, writes one record and pauses
#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/sem.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

volatile sig_atomic_t gTerm = 0;

void OnTerm(int) {
    gTerm = 1;
}

bool Record(int fd, char letter, int value) {
    char record[24];
    int len = std::snprintf(record, sizeof record, "%c:%d:      ", letter, value);
    return ::pwrite(fd, record, static_cast<size_t>(len), 0) == len;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc == 2 && std::strcmp(argv[1], "pause") == 0) {
        std::printf("paused\n");
        std::fflush(stdout);
        for (;;) ::pause();
    }
    if (argc < 3) return 2;
    if (std::strcmp(argv[1], "mount") == 0 && argc == 4) {
        ::mkdir(argv[3], 0755);
        return ::mount(argv[2], argv[3], "ext2", MS_SILENT, nullptr) == 0 ? 0 : 1;
    }
    if (std::strcmp(argv[1], "umount") == 0) return ::umount(argv[2]) == 0 ? 0 : 1;
    if (std::strcmp(argv[1], "write") == 0 && argc == 4) {
        int fd = ::open(argv[2], O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd < 0) return 1;
        ssize_t len = static_cast<ssize_t>(std::strlen(argv[3]));
        bool ok = ::write(fd, argv[3], static_cast<size_t>(len)) == len;
        ::close(fd);
        return ok ? 0 : 1;
    }
    if (std::strcmp(argv[1], "progress") == 0) {
        int n = std::atoi(argv[2]);
        int fd = ::open("/tmp/update.progress", O_RDWR | O_CREAT | O_NOFOLLOW, 0666);
        if (fd < 0) return 1;
        for (int i = 0; i < n; ++i) {
            char record[24];
            int len = std::snprintf(record, sizeof record, "%c:%d:      ", "APCR"[i % 4], i);
            if (::pwrite(fd, record, static_cast<size_t>(len), 0) != len) return 1;
        }
        ::close(fd);
        return 0;
    }
    if (std::strcmp(argv[1], "catch") == 0) {
        ::signal(SIGTERM, OnTerm);
        int fd = ::open("/tmp/update.progress", O_RDWR | O_CREAT | O_NOFOLLOW, 0666);
        if (fd < 0) return 1;
        for (int i = 0; i < std::atoi(argv[2]); ++i) {
            if (!Record(fd, 'P', i)) return 1;
            if (gTerm) return Record(fd, 'T', i + 1) ? 3 : 1;
            ::usleep(20000);
        }
        return 0;
    }
    if (std::strcmp(argv[1], "hold") == 0) {
        key_t key = static_cast<key_t>(std::strtol(argv[2], nullptr, 0));
        int id = ::semget(key, 1, IPC_CREAT | IPC_EXCL | 0666);
        if (id >= 0) {
            if (::semctl(id, 0, SETVAL, 1) != 0) return 1;
        } else if ((id = ::semget(key, 1, 0666)) < 0) {
            return 1;
        }
        sembuf take{0, -1, SEM_UNDO};
        if (::semop(id, &take, 1) != 0) return 1;
        if (::fork() == 0) {
            for (;;) ::pause();
        }
        int fd = ::open("/tmp/update.progress", O_RDWR | O_CREAT | O_NOFOLLOW, 0666);
        if (fd < 0 || !Record(fd, 'P', 1)) return 1;
        for (;;) ::pause();
    }
    if (std::strcmp(argv[1], "sem") == 0) {
        key_t key = static_cast<key_t>(std::strtol(argv[2], nullptr, 0));
        int id = ::semget(key, 1, IPC_CREAT | IPC_EXCL | 0666);
        std::printf("%s\n", id >= 0 ? "created" : errno == EEXIST ? "exists" : "error");
        return 0;
    }
    if (std::strcmp(argv[1], "semval") == 0) {
        key_t key = static_cast<key_t>(std::strtol(argv[2], nullptr, 0));
        int id = ::semget(key, 1, 0);
        if (id < 0) {
            std::printf("none\n");
        } else {
            std::printf("%d\n", ::semctl(id, 0, GETVAL));
        }
        return 0;
    }
    if (std::strcmp(argv[1], "syslog") == 0) {
        int n = std::atoi(argv[2]);
        for (int i = 0; i < n; ++i) syslog(i % 2 == 0 ? LOG_ERR : LOG_INFO, "probe message %d", i);
        return 0;
    }
    if (std::strcmp(argv[1], "run") == 0) {
        pid_t pid = ::fork();
        if (pid == 0) {
            ::execv(argv[2], argv + 2);
            ::_exit(127);
        }
        int status = 0;
        ::waitpid(pid, &status, 0);
        std::printf("status %d\n", WIFEXITED(status) ? WEXITSTATUS(status) : -1);
        return 0;
    }
    return 2;
}
