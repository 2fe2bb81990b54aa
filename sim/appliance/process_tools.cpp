#include "sim/appliance/process_tools.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "internal/base/fd_io.h"
#include "internal/base/owners.h"

namespace sim::detail {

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

void WriteFd(int fd, const void *data, size_t len) {
    (void)kelo::WriteAll(fd, data, len);
}

void CloseAllExcept(std::initializer_list<int> keep) {
    std::vector<int> open;
    if (DIR *d = ::opendir("/proc/self/fd")) {
        while (dirent *e = ::readdir(d)) {
            int fd = std::atoi(e->d_name);
            if (e->d_name[0] != '.' && fd > 2 && fd != ::dirfd(d)) open.push_back(fd);
        }
        ::closedir(d);
    }
    for (int fd : open) {
        bool kept = false;
        for (int k : keep) kept = kept || k == fd;
        if (!kept) ::close(fd);
    }
}

[[noreturn]] void ChildFail(int fd, const std::string &message) {
    WriteFd(fd, message.data(), message.size());
    ::_exit(1);
}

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

std::string Relative(const std::string &path) {
    size_t i = 0;
    while (i < path.size() && path[i] == '/') ++i;
    return i == path.size() ? "." : path.substr(i);
}

std::vector<pid_t> ChildrenOf(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
    std::vector<pid_t> children;
    pid_t child;
    while (in >> child) children.push_back(child);
    return children;
}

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
    return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] != 'Z';
}

namespace {

// One byte with room for one descriptor beside it, the way SCM_RIGHTS carries it.
struct FdMessage {
    char byte = 0;
    iovec iov{&byte, 1};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr msg{};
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

bool SendFd(int socket, int fd) {
    FdMessage m;
    cmsghdr *c = CMSG_FIRSTHDR(&m.msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(c), &fd, sizeof fd);
    return ::sendmsg(socket, &m.msg, 0) == 1;
}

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
