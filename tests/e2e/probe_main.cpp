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
//   probe waits MS        a pause of MS ms on no descriptor, a 300 ms wait on a pipe and a
//                         pause a pending signal ends; prints for each the time its own
//                         clock saw pass and the time that really passed, in ms
//   probe plant KIND PATH VICTIM
//                         plants a name the way another local user would: fifo, symlink
//                         (to VICTIM), hardlink (to VICTIM), ownlink (a second name of a
//                         file of the user's own), dir (an empty directory), sparse (3 GiB)
//                         or other (a small file); all but the hard link are made as uid
//                         65534
//   probe holding PATHS PROGRAM ARGV0 ARG...
//                         runs PROGRAM while uid 65534 holds an exclusive flock on each of
//                         PATHS (comma-separated, opened read-only); exits with PROGRAM's
//                         status
//   probe race KIND PATHS VICTIM PROGRAM ARGV0 ARG...
//                         runs PROGRAM while another process plants KIND at each of PATHS
//                         (one path or several, comma-separated) again whenever the name
//                         is free; exits with PROGRAM's status
//   probe watching N PROGRAM ARGV0 ARG...
//                         runs PROGRAM N times one after another while uid 65534 watches
//                         /tmp (inotify) and, whenever a directory ".kelo-new.XXXXXX"
//                         appears, plants a symbolic link at ".kelo-run.XXXXXX" with the
//                         same six characters; prints "status S" per run, then
//                         "planted P"; exits 0
//   probe grow PATH SIZE  extends an existing file to SIZE bytes (sparse)
//   probe stat PATH       prints "TYPE UID MODE LINKS SIZE INODE" of the name itself
//   probe catch N         writes N progress records 20 ms apart; on SIGTERM it writes
//                         "T:<records written>:" after the record and exits 3
//   probe climb PATH      tries to leave the root the old way (chroot into a new directory,
//                         climb with "..", chroot there) and creates PATH; prints where it
//                         ended: "outside" when PATH could be created, else "inside"
//   probe hold KEY        takes the semaphore KEY (value 1 when it creates it) with undo,
//                         leaves a child that pauses, writes one record and pauses
//   probe walls HOSTUTS   looks for ways out of the appliance and prints one line for each
//                         thing it found: "fd N TARGET" (a descriptor it was started with
//                         beyond 0-2), "handle N outside" (open_by_handle_at through it
//                         opened a root other than its own), "nsfd PATH TARGET" (a
//                         namespace held open by a process inside; "entered" when setns
//                         took it), "tty PATH typed" (TIOCSTI worked on a terminal),
//                         "ns uts|net TARGET", "if NAME up|down", "keyring ID",
//                         "capbnd HEX"; it renames the host when its UTS namespace is not
//                         HOSTUTS, and prints "hostname set"
#include <dirent.h>
#include <fcntl.h>
#include <linux/keyctl.h>
#include <net/if.h>
#include <sched.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/sem.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <poll.h>
#include <time.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Plants a name the way another local user would. A hard link to a file of root's needs
// a kernel without hard-link protection; root stands in for the user there. Everything
// else the user does alone.
int Plant(const char *kind, const char *path, const char *victim) {
    if (std::strcmp(kind, "hardlink") == 0) return ::link(victim, path) == 0 ? 0 : 1;
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) return 1;
    if (std::strcmp(kind, "fifo") == 0) return ::mkfifo(path, 0666) == 0 ? 0 : 1;
    if (std::strcmp(kind, "symlink") == 0) return ::symlink(victim, path) == 0 ? 0 : 1;
    if (std::strcmp(kind, "dir") == 0) return ::mkdir(path, 0777) == 0 ? 0 : 1;
    if (std::strcmp(kind, "ownlink") == 0) {
        char own[] = "/tmp/.own.XXXXXX";
        int fd = ::mkstemp(own);
        if (fd < 0) return 1;
        bool ok = ::write(fd, "extramsg=\"planted\"\ncan_continue=yes\n", 36) == 36;
        ::close(fd);
        return ok && ::link(own, path) == 0 ? 0 : 1;
    }
    int fd = ::open(path, O_WRONLY | O_CREAT | O_EXCL, 0666);
    if (fd < 0) return 1;
    bool ok = std::strcmp(kind, "sparse") == 0
                  ? ::ftruncate(fd, 3LL << 30) == 0
                  : ::write(fd, "extramsg=\"planted\"\ncan_continue=yes\n", 36) == 36;
    ok = ::fchmod(fd, 0666) == 0 && ok;
    ::close(fd);
    return ok ? 0 : 1;
}

volatile sig_atomic_t gTerm = 0;

void OnTerm(int) {
    gTerm = 1;
}

bool Record(int fd, char letter, int value) {
    char record[24];
    int len = std::snprintf(record, sizeof record, "%c:%d:      ", letter, value);
    return ::pwrite(fd, record, static_cast<size_t>(len), 0) == len;
}

std::vector<std::string> Split(const char *list) {
    std::vector<std::string> out;
    std::string item;
    for (const char *p = list;; ++p) {
        if (*p == ',' || *p == '\0') {
            if (!item.empty()) out.push_back(item);
            item.clear();
            if (*p == '\0') return out;
        } else {
            item += *p;
        }
    }
}

// Runs program[0] with the arguments from program[1] on: its exit status, or 128 for a
// death by signal.
int RunProgram(char **program) {
    pid_t pid = ::fork();
    if (pid == 0) {
        ::execv(program[0], program + 1);
        ::_exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
}

// Runs the program while helper plays the other user, then ends the helper.
int RunBeside(char **program, pid_t helper) {
    int status = RunProgram(program);
    ::kill(helper, SIGKILL);
    ::waitpid(helper, nullptr, 0);
    return status;
}

// The other user of "watching": plants at the live name a scratch directory is about to
// take, and reports one byte on out per name planted.
[[noreturn]] void WatchScratchNames(int out) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(1);
    int in = ::inotify_init1(IN_CLOEXEC);
    if (in < 0 || ::inotify_add_watch(in, "/tmp", IN_CREATE) < 0) ::_exit(1);
    (void)!::write(out, "r", 1);
    alignas(struct inotify_event) char buf[4096];
    for (;;) {
        ssize_t n = ::read(in, buf, sizeof buf);
        if (n <= 0) continue;
        for (char *p = buf; p < buf + n;) {
            auto *e = reinterpret_cast<struct inotify_event *>(p);
            p += sizeof *e + e->len;
            std::string name = e->len > 0 ? e->name : "";
            if (name.rfind(".kelo-new.", 0) != 0 || name.size() != 16) continue;
            std::string live = "/tmp/.kelo-run." + name.substr(10);
            if (::symlink("/etc", live.c_str()) == 0) (void)!::write(out, "p", 1);
        }
    }
}

std::string LinkOf(const std::string &path) {
    char buf[256];
    ssize_t n = ::readlink(path.c_str(), buf, sizeof buf - 1);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

// ext2/3/4 keep their root at inode 2, generation 0: a handle anyone can forge.
bool OpensForeignRoot(int mountFd) {
    struct {
        file_handle head;
        unsigned int ino, gen;
    } h{};
    h.head.handle_bytes = 8;
    h.head.handle_type = 1;
    h.ino = 2;
    int fd = static_cast<int>(
        ::syscall(SYS_open_by_handle_at, mountFd, &h.head, O_RDONLY | O_DIRECTORY));
    if (fd < 0) return false;
    struct stat found {};
    struct stat own {};
    bool foreign = ::fstat(fd, &found) == 0 && ::stat("/", &own) == 0 &&
                   (found.st_dev != own.st_dev || found.st_ino != own.st_ino);
    ::close(fd);
    return foreign;
}

int Walls(const char *hostUts) {
    std::vector<int> inherited;
    if (DIR *d = ::opendir("/proc/self/fd")) {
        while (dirent *e = ::readdir(d)) {
            int fd = std::atoi(e->d_name);
            if (e->d_name[0] != '.' && fd > 2 && fd != ::dirfd(d)) inherited.push_back(fd);
        }
        ::closedir(d);
    }
    for (int fd : inherited) {
        std::printf("fd %d %s\n", fd, LinkOf("/proc/self/fd/" + std::to_string(fd)).c_str());
        if (OpensForeignRoot(fd)) std::printf("handle %d outside\n", fd);
    }
    // Every descriptor of every process inside: namespaces and terminals.
    std::vector<std::string> paths = {"/dev/tty"};
    if (DIR *procs = ::opendir("/proc")) {
        while (dirent *p = ::readdir(procs)) {
            if (std::atoi(p->d_name) <= 0) continue;
            std::string dir = std::string("/proc/") + p->d_name + "/fd";
            if (DIR *fds = ::opendir(dir.c_str())) {
                while (dirent *f = ::readdir(fds)) {
                    if (f->d_name[0] != '.') paths.push_back(dir + "/" + f->d_name);
                }
                ::closedir(fds);
            }
        }
        ::closedir(procs);
    }
    for (const std::string &path : paths) {
        std::string target = LinkOf(path);
        if (target.find(":[") != std::string::npos && target.rfind("pipe:", 0) != 0 &&
            target.rfind("socket:", 0) != 0 && target.rfind("anon_inode:", 0) != 0) {
            // In a child: a namespace taken stays taken.
            pid_t child = ::fork();
            if (child == 0) {
                int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
                ::_exit(fd >= 0 && ::setns(fd, 0) == 0 ? 0 : 1);
            }
            int status = 1;
            ::waitpid(child, &status, 0);
            std::printf("nsfd %s %s%s\n", path.c_str(), target.c_str(),
                        WIFEXITED(status) && WEXITSTATUS(status) == 0 ? " entered" : "");
            continue;
        }
        int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) continue;
        char c = '#';
        if (::isatty(fd) && ::ioctl(fd, TIOCSTI, &c) == 0)
            std::printf("tty %s typed\n", path.c_str());
        ::close(fd);
    }
    std::printf("ns uts %s\nns net %s\n", LinkOf("/proc/self/ns/uts").c_str(),
                LinkOf("/proc/self/ns/net").c_str());
    if (LinkOf("/proc/self/ns/uts") != hostUts && ::sethostname("kelo-probe", 10) == 0)
        std::printf("hostname set\n");
    if (struct if_nameindex *ifs = ::if_nameindex()) {
        int sock = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        for (struct if_nameindex *i = ifs; i->if_index != 0; ++i) {
            ifreq req{};
            std::snprintf(req.ifr_name, sizeof req.ifr_name, "%s", i->if_name);
            bool up = sock >= 0 && ::ioctl(sock, SIOCGIFFLAGS, &req) == 0 &&
                      (req.ifr_flags & IFF_UP) != 0;
            std::printf("if %s %s\n", i->if_name, up ? "up" : "down");
        }
        if (sock >= 0) ::close(sock);
        ::if_freenameindex(ifs);
    }
    std::printf("keyring %ld\n",
                ::syscall(SYS_keyctl, KEYCTL_GET_KEYRING_ID, KEY_SPEC_SESSION_KEYRING, 0));
    FILE *status = std::fopen("/proc/self/status", "re");
    char line[256];
    while (status != nullptr && std::fgets(line, sizeof line, status) != nullptr) {
        if (std::strncmp(line, "CapBnd:\t", 8) == 0) std::printf("capbnd %s", line + 8);
    }
    if (status != nullptr) std::fclose(status);
    return 0;
}

long long ClockMs(bool real) {
    timespec ts{};
    // The process's own clock goes through the C library; the kernel's is read directly.
    if (real)
        ::syscall(SYS_clock_gettime, CLOCK_MONOTONIC, &ts);
    else
        ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

volatile sig_atomic_t gUsr1 = 0;

int Waits(long long pauseMs) {
    auto timed = [](const char *what, auto &&wait) {
        const long long own = ClockMs(false), real = ClockMs(true);
        const int r = wait();
        std::printf("%s own=%lld real=%lld result=%d\n", what, ClockMs(false) - own,
                    ClockMs(true) - real, r);
    };
    pollfd none{-1, POLLIN, 0};
    const timespec pause{static_cast<time_t>(pauseMs / 1000), (pauseMs % 1000) * 1000000};
    timed("pause", [&] { return ::ppoll(&none, 1, &pause, nullptr); });
    int fds[2];
    if (::pipe(fds) != 0) return 1;
    pollfd pipeEnd{fds[0], POLLIN, 0};
    timed("pipe", [&] { return ::poll(&pipeEnd, 1, 300); });
    struct sigaction sa {};
    sa.sa_handler = [](int) { gUsr1 = 1; };
    ::sigaction(SIGUSR1, &sa, nullptr);
    sigset_t usr1, open;
    sigemptyset(&usr1);
    sigaddset(&usr1, SIGUSR1);
    ::sigprocmask(SIG_BLOCK, &usr1, &open);
    ::raise(SIGUSR1);
    timed("signal", [&] { return ::ppoll(&none, 1, &pause, &open) < 0 && gUsr1 ? 1 : 0; });
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc == 2 && std::strcmp(argv[1], "pause") == 0) {
        std::printf("paused\n");
        std::fflush(stdout);
        for (;;) ::pause();
    }
    if (argc < 3) return 2;
    if (std::strcmp(argv[1], "walls") == 0) return Walls(argv[2]);
    if (std::strcmp(argv[1], "waits") == 0) return Waits(std::atoll(argv[2]));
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
    if (std::strcmp(argv[1], "plant") == 0 && argc == 5) return Plant(argv[2], argv[3], argv[4]);
    if (std::strcmp(argv[1], "race") == 0 && argc >= 7) {
        pid_t planter = ::fork();
        if (planter == 0) {
            struct stat st;
            std::vector<std::string> paths = Split(argv[3]);
            for (;;) {
                for (const std::string &path : paths) {
                    if (::lstat(path.c_str(), &st) == 0) continue;
                    pid_t one = ::fork();
                    if (one == 0) ::_exit(Plant(argv[2], path.c_str(), argv[4]));
                    ::waitpid(one, nullptr, 0);
                }
                // The run is traced, and the tracer stops at every call of every process:
                // a loop that never rests would starve the run it races with. A name is
                // still made again within half a millisecond of being free.
                ::usleep(500);
            }
        }
        return RunBeside(argv + 5, planter);
    }
    if (std::strcmp(argv[1], "holding") == 0 && argc >= 5) {
        int ready[2];
        if (::pipe(ready) != 0) return 1;
        pid_t holder = ::fork();
        if (holder == 0) {
            char c = 'n';
            if (::setgid(65534) == 0 && ::setuid(65534) == 0) {
                c = 'y';
                for (const std::string &path : Split(argv[2])) {
                    int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
                    if (fd < 0 || ::flock(fd, LOCK_EX) != 0) c = 'n';
                }
            }
            (void)!::write(ready[1], &c, 1);
            for (;;) ::pause();
        }
        char c = 0;
        if (::read(ready[0], &c, 1) != 1 || c != 'y') return 1;
        return RunBeside(argv + 3, holder);
    }
    if (std::strcmp(argv[1], "watching") == 0 && argc >= 5) {
        int report[2];
        if (::pipe(report) != 0) return 1;
        pid_t watcher = ::fork();
        if (watcher == 0) {
            ::close(report[0]);
            WatchScratchNames(report[1]);
        }
        ::close(report[1]);
        char c = 0;
        if (::read(report[0], &c, 1) != 1 || c != 'r') return 1;
        for (int i = 0; i < std::atoi(argv[2]); ++i) {
            std::printf("status %d\n", RunProgram(argv + 3));
        }
        ::kill(watcher, SIGKILL);
        ::waitpid(watcher, nullptr, 0);
        int planted = 0;
        while (::read(report[0], &c, 1) == 1) ++planted;
        std::printf("planted %d\n", planted);
        return 0;
    }
    if (std::strcmp(argv[1], "grow") == 0 && argc == 4) {
        return ::truncate(argv[2], std::atoll(argv[3])) == 0 ? 0 : 1;
    }
    if (std::strcmp(argv[1], "stat") == 0) {
        struct stat st;
        if (::lstat(argv[2], &st) != 0) {
            std::printf("missing\n");
            return 0;
        }
        char type = S_ISREG(st.st_mode)    ? 'f'
                    : S_ISLNK(st.st_mode)  ? 'l'
                    : S_ISFIFO(st.st_mode) ? 'p'
                    : S_ISDIR(st.st_mode)  ? 'd'
                                           : 'o';
        std::printf("%c %u %o %lu %lld %lu\n", type, static_cast<unsigned>(st.st_uid),
                    static_cast<unsigned>(st.st_mode & 07777),
                    static_cast<unsigned long>(st.st_nlink), static_cast<long long>(st.st_size),
                    static_cast<unsigned long>(st.st_ino));
        return 0;
    }
    if (std::strcmp(argv[1], "climb") == 0) {
        ::mkdir("climb.d", 0700);
        if (::chroot("climb.d") != 0) return 2;
        // The working directory stayed outside the new root: ".." is not stopped there.
        for (int i = 0; i < 64; ++i) (void)::chdir("..");
        if (::chroot(".") != 0) return 2;
        int fd = ::open(argv[2], O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        std::printf("%s\n", fd >= 0 ? "outside" : "inside");
        return fd >= 0 ? 0 : 1;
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
