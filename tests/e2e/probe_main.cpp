// A probe the appliance tests run inside the root to look at it from the inside.
//   probe progress N      writes N progress records as fast as it can, each with
//                         pwrite at offset 0, the way the updater writes them
//   probe sem KEY         creates the System V semaphore KEY; prints "created" or "exists"
//   probe syslog N        sends N messages to syslog at alternating priorities
//   probe run PROGRAM ... runs a program and prints its exit status
#include <fcntl.h>
#include <sys/sem.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

int main(int argc, char **argv) {
    if (argc < 3) return 2;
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
    if (std::strcmp(argv[1], "sem") == 0) {
        key_t key = static_cast<key_t>(std::strtol(argv[2], nullptr, 0));
        int id = ::semget(key, 1, IPC_CREAT | IPC_EXCL | 0666);
        std::printf("%s\n", id >= 0 ? "created" : errno == EEXIST ? "exists" : "error");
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
