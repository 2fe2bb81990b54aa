/*
 * Helpers for running programs in a sealed process: whole-file and descriptor I/O, closing
 * inherited descriptors, dropping capabilities and the session, bringing loopback up and reaping
 * children. Others read process facts from /proc, open paths confined to a root directory, and
 * pass descriptors over Unix sockets with SCM_RIGHTS. The functions share no state; SealInside and
 * LoopbackUp return an error message, empty on success.
 */
#include "sim/appliance/process_tools.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/capability.h>
#include <linux/keyctl.h>
#include <linux/openat2.h>
#include <net/if.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <fstream>
#include <sstream>

#include "internal/base/fd_io.h"
#include "internal/base/owners.h"

namespace sim::detail {

// A file that cannot be opened gives an empty string; read errors are dropped.
std::string ReadHostFile(const std::string &path) {
    kelo::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    std::string out;
    if (fd.valid()) (void)kelo::ReadAll(fd.get(), &out);
    return out;
}

std::string ReadFd(int fd) {
    std::string out;
    (void)kelo::ReadAll(fd, &out);
    return out;
}

// Write errors are dropped.
void WriteFd(int fd, const void *data, size_t len) {
    (void)kelo::WriteAll(fd, data, len);
}

// Descriptors 0 to 2 are always kept. With keep {7, 5} it closes 3-4, then 6, then 8 and above; a
// kept descriptor right after the last one closes nothing before it.
void CloseAllExcept(std::initializer_list<int> keep) {
    std::vector<int> kept;
    for (int fd : keep) {
        if (fd > 2) kept.push_back(fd);
    }
    std::sort(kept.begin(), kept.end());
    unsigned from = 3;
    for (int fd : kept) {
        if (static_cast<unsigned>(fd) > from) ::syscall(SYS_close_range, from, fd - 1, 0);
        from = static_cast<unsigned>(fd) + 1;
    }
    ::syscall(SYS_close_range, from, UINT_MAX, 0);
}

// Loading modules, rebooting or setting the clock of this machine, reading any file by a
// forged handle (open_by_handle_at), raw I/O ports and memory, the audit, accounting and
// security-module controls: the tool does none of it; mounting, devices, ownership and
// permissions it needs, and those stay.
const std::initializer_list<int> kDroppedCapabilities = {
    CAP_SYS_MODULE,        CAP_SYS_BOOT,     CAP_SYS_TIME,  CAP_WAKE_ALARM,    CAP_DAC_READ_SEARCH,
    CAP_SYS_RAWIO,         CAP_SYSLOG,       CAP_SYS_PACCT, CAP_AUDIT_CONTROL, CAP_AUDIT_READ,
    CAP_MAC_ADMIN,         CAP_MAC_OVERRIDE, CAP_BPF,       CAP_PERFMON,       CAP_BLOCK_SUSPEND,
    CAP_CHECKPOINT_RESTORE};

std::string SealInside() {
    // A terminal reached from inside could have lines typed into it (TIOCSTI).
    if (::setsid() < 0) return std::string("setsid: ") + std::strerror(errno);
    // Joins a fresh anonymous session keyring, so the keys of the calling session are out of
    // reach.
    if (::syscall(SYS_keyctl, KEYCTL_JOIN_SESSION_KEYRING, nullptr) < 0)
        return std::string("session keyring: ") + std::strerror(errno);
    // Gone from the bounding set, a program started inside never gets them; gone from
    // this process's own sets, a program that takes over a process inside finds none.
    __user_cap_header_struct head{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
    if (::syscall(SYS_capget, &head, data) != 0)
        return std::string("capget: ") + std::strerror(errno);
    for (int cap : kDroppedCapabilities) {
        // EINVAL is taken as a capability this kernel does not know and skipped, so an older
        // kernel does not stop the seal.
        if (::prctl(PR_CAPBSET_DROP, cap, 0, 0, 0) != 0 && errno != EINVAL)
            return "dropping capability " + std::to_string(cap) + ": " + std::strerror(errno);
        // For example, CAP_BPF, number 39, clears bit 7 of the second word.
        const unsigned bit = 1u << (cap % 32);
        data[cap / 32].effective &= ~bit;
        data[cap / 32].permitted &= ~bit;
        data[cap / 32].inheritable &= ~bit;
    }
    if (::syscall(SYS_capset, &head, data) != 0)
        return std::string("capset: ") + std::strerror(errno);
    ::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0);
    return {};
}

// Sets IFF_UP on "lo" in the current network namespace while keeping its other flags.
std::string LoopbackUp() {
    kelo::UniqueFd sock(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    ifreq req{};
    std::strcpy(req.ifr_name, "lo");
    if (!sock.valid() || ::ioctl(sock.get(), SIOCGIFFLAGS, &req) != 0)
        return std::string("loopback: ") + std::strerror(errno);
    req.ifr_flags = static_cast<short>(req.ifr_flags | IFF_UP);
    if (::ioctl(sock.get(), SIOCSIFFLAGS, &req) != 0)
        return std::string("loopback up: ") + std::strerror(errno);
    return {};
}

// _exit skips atexit handlers and stdio flushing, which in a forked child would run the parent's
// copies.
[[noreturn]] void ChildFail(int fd, const std::string &message) {
    WriteFd(fd, message.data(), message.size());
    ::_exit(1);
}

// SIGCHLD must already be blocked for sigwait to take it; each wake reaps every exited child,
// since several exits can arrive as one signal.
[[noreturn]] void ReapForever() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGCHLD);
    for (;;) {
        int sig = 0;
        sigwait(&set, &sig);
        while (::waitpid(-1, nullptr, WNOHANG) > 0) {
        }
    }
}

// The fifth mountinfo field is the mount point; a match is dir itself or a path below it, so
// "/a/bc" does not count under "/a/b".
bool MountedUnder(const std::string &dir) {
    std::ifstream in("/proc/self/mountinfo");
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string id, parent, devno, root, mountPoint;
        fields >> id >> parent >> devno >> root >> mountPoint;
        if (mountPoint == dir || mountPoint.rfind(dir + "/", 0) == 0) return true;
    }
    return false;
}

// RESOLVE_IN_ROOT treats rootFd as "/" for the whole lookup, including ".." and absolute symlinks,
// and RESOLVE_NO_MAGICLINKS refuses /proc-style links. mode is passed only with O_CREAT, since
// openat2 rejects a mode otherwise.
int OpenBeneath(int rootFd, const std::string &path, int flags, mode_t mode) {
    open_how how{};
    how.flags = static_cast<uint64_t>(flags | O_CLOEXEC);
    how.mode = (flags & O_CREAT) != 0 ? mode : 0;
    how.resolve = RESOLVE_IN_ROOT | RESOLVE_NO_MAGICLINKS;
    return static_cast<int>(::syscall(SYS_openat2, rootFd, Relative(path).c_str(), &how, sizeof how));
}

// Leading slashes are dropped so the path resolves against a directory descriptor; "", "/" and
// "///" all give ".".
std::string Relative(const std::string &path) {
    size_t i = 0;
    while (i < path.size() && path[i] == '/') ++i;
    return i == path.size() ? "." : path.substr(i);
}

// The children file lists only the processes that thread forked, so the main thread's file is
// read. An unreadable file gives no children.
std::vector<pid_t> ChildrenOf(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
    std::vector<pid_t> children;
    pid_t child;
    while (in >> child) children.push_back(child);
    return children;
}

// Follows first children one level down, or two when traced; -1 if a level has no child yet, or if
// the found process is still named strace, before its exec.
pid_t RunProgramPid(pid_t runner, bool traced) {
    pid_t pid = runner;
    for (int depth = traced ? 2 : 1; depth > 0; --depth) {
        std::vector<pid_t> children = ChildrenOf(pid);
        if (children.empty()) return -1;
        pid = children.front();
    }
    if (traced && ReadHostFile("/proc/" + std::to_string(pid) + "/comm") == "strace\n") return -1;
    return pid;
}

// NSpid lists the pid from the outermost namespace to the innermost, so the last number is the pid
// inside the innermost one; -1 with no such line.
pid_t InnermostPid(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("NSpid:", 0) != 0) continue;
        std::istringstream fields(line.substr(6));
        pid_t last = -1;
        pid_t p;
        while (fields >> p) last = p;
        return last;
    }
    return -1;
}

bool Alive(pid_t pid) {
    const std::string stat = ReadHostFile("/proc/" + std::to_string(pid) + "/stat");
    size_t paren = stat.rfind(')');
    // The state letter follows ") " after the name; the last ")" is used because the name may
    // itself hold parentheses. A zombie or an unreadable stat counts as not alive.
    return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] != 'Z';
}

namespace {

// One byte with room for one descriptor beside it, the way SCM_RIGHTS carries it.
struct FdMessage {
    char byte = 0;
    iovec iov{&byte, 1};
    // Aligned for cmsghdr and sized for exactly one descriptor.
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr msg{};
    // msg points into this object's own members, which is why copying is deleted below.
    FdMessage() {
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
    }
    FdMessage(const FdMessage &) = delete;
    FdMessage &operator=(const FdMessage &) = delete;
};

}  // namespace

// At least one byte of data must go with the descriptor; true only when that byte was sent.
bool SendFd(int socket, int fd) {
    FdMessage m;
    cmsghdr *c = CMSG_FIRSTHDR(&m.msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(c), &fd, sizeof fd);
    return ::sendmsg(socket, &m.msg, 0) == 1;
}

// Retries on EINTR; the received descriptor is close-on-exec from the start. -1 when no byte came
// or no SCM_RIGHTS message came with it.
int ReceiveFd(int socket) {
    FdMessage m;
    ssize_t n;
    while ((n = ::recvmsg(socket, &m.msg, MSG_CMSG_CLOEXEC)) < 0 && errno == EINTR) {
    }
    cmsghdr *c = n == 1 ? CMSG_FIRSTHDR(&m.msg) : nullptr;
    if (c == nullptr || c->cmsg_type != SCM_RIGHTS) return -1;
    int fd = -1;
    std::memcpy(&fd, CMSG_DATA(c), sizeof fd);
    return fd;
}

}  // namespace sim::detail
