/*
 * Decides, for each call the seccomp filter holds, which watched medium it changes and whether the
 * run's chosen power-cut moment has come; it also reads and prints the cut and boot-check
 * settings. InstallWriteFilter builds a classic BPF program from the Calls table and returns the
 * notification listener, which WriteWatch owns. Handle drains that listener and calls Answer once
 * per waiting notification. Answer finds the call's target through the caller's /proc entry,
 * matches its device against the media and logs it, then lets it continue, fails it with the disk
 * error, or leaves it unanswered to freeze the run. pending_ carries a progress or syslog moment
 * to the next held call, and held_ stops all further answers.
 */
#include "sim/appliance/power_cut.h"

#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "sim/appliance/appliance.h"

namespace sim {
namespace {

#if defined(__x86_64__)
// The filter lets a call made under any other architecture value through unheld, since the SYS_
// numbers below belong to this one table.
constexpr uint32_t kArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr uint32_t kArch = AUDIT_ARCH_AARCH64;
#else
#error "the write watch knows no system call table for this machine"
#endif

// How a call names what it changes.
enum class Target {
    Fd0,      // the descriptor in argument 0
    Fd2,      // the descriptor in argument 2 (copy_file_range, splice)
    Path0,    // the path in argument 0
    Path1,    // the path in argument 1 (rename, link, symlink: the new name)
    At01,     // directory descriptor 0, path 1
    At23,     // directory descriptor 2, path 3 (renameat, linkat: the new name)
    At12,     // directory descriptor 1, path 2 (symlinkat)
    Mount,    // the device node in argument 0
    Unmount,  // the mount point in argument 0
    All,      // sync
    Socket,   // sendto: a syslog message, never a medium
};

// One row of the watched-call table: Answer uses target to find what the call changes, and
// InstallWriteFilter uses flagsArg to hold an open only when its flags ask to write.
struct Call {
    long nr;
    const char *name;
    Target target;
    int flagsArg = -1;  // held only when these open flags ask to write
};

// Any one of these bits in an open's flags makes the filter hold it; O_RDONLY is zero, so a plain
// read-only open passes unheld.
constexpr unsigned kWriteFlags = O_WRONLY | O_RDWR | O_CREAT | O_TRUNC | O_APPEND;

// Built once on first use; its order is the filter's order of tests and the order WatchedCallNames
// gives. openat2 has no flagsArg because its flags sit in a struct behind a pointer, which a
// classic BPF filter cannot read, so every openat2 is held. The path-only calls are listed only on
// machines whose table still defines SYS_rename.
const std::vector<Call> &Calls() {
    static const std::vector<Call> calls = {
        {SYS_write, "write", Target::Fd0},
        {SYS_pwrite64, "pwrite64", Target::Fd0},
        {SYS_writev, "writev", Target::Fd0},
        {SYS_pwritev, "pwritev", Target::Fd0},
        {SYS_pwritev2, "pwritev2", Target::Fd0},
        {SYS_fsync, "fsync", Target::Fd0},
        {SYS_fdatasync, "fdatasync", Target::Fd0},
        {SYS_sync_file_range, "sync_file_range", Target::Fd0},
        {SYS_syncfs, "syncfs", Target::Fd0},
        {SYS_sync, "sync", Target::All},
        {SYS_fchmod, "fchmod", Target::Fd0},
        {SYS_fchown, "fchown", Target::Fd0},
        {SYS_ftruncate, "ftruncate", Target::Fd0},
        {SYS_fallocate, "fallocate", Target::Fd0},
        {SYS_sendfile, "sendfile", Target::Fd0},
        {SYS_copy_file_range, "copy_file_range", Target::Fd2},
        {SYS_splice, "splice", Target::Fd2},
        {SYS_truncate, "truncate", Target::Path0},
        {SYS_renameat, "renameat", Target::At23},
        {SYS_renameat2, "renameat2", Target::At23},
        {SYS_unlinkat, "unlinkat", Target::At01},
        {SYS_mkdirat, "mkdirat", Target::At01},
        {SYS_linkat, "linkat", Target::At23},
        {SYS_symlinkat, "symlinkat", Target::At12},
        {SYS_fchmodat, "fchmodat", Target::At01},
        {SYS_fchownat, "fchownat", Target::At01},
        {SYS_utimensat, "utimensat", Target::At01},
        {SYS_mknodat, "mknodat", Target::At01},
        {SYS_openat, "openat", Target::At01, 2},
        {SYS_openat2, "openat2", Target::At01},
        {SYS_mount, "mount", Target::Mount},
        {SYS_umount2, "umount2", Target::Unmount},
        {SYS_sendto, "sendto", Target::Socket},
#ifdef SYS_rename
        {SYS_rename, "rename", Target::Path1},
        {SYS_unlink, "unlink", Target::Path0},
        {SYS_rmdir, "rmdir", Target::Path0},
        {SYS_mkdir, "mkdir", Target::Path0},
        {SYS_link, "link", Target::Path1},
        {SYS_symlink, "symlink", Target::Path1},
        {SYS_chmod, "chmod", Target::Path0},
        {SYS_chown, "chown", Target::Path0},
        {SYS_lchown, "lchown", Target::Path0},
        {SYS_mknod, "mknod", Target::Path0},
        {SYS_creat, "creat", Target::Path0},
        {SYS_open, "open", Target::Path0, 1},
#endif
    };
    return calls;
}

// Linear search; the first row with that number wins, and nullptr means the call is not in the
// table, as with the disk error's extra read call.
const Call *FindCall(long nr) {
    for (const Call &c : Calls()) {
        if (c.nr == nr) return &c;
    }
    return nullptr;
}

// For example, pid 42 and "fd/3" give "/proc/42/fd/3".
std::string Proc(pid_t pid, const std::string &rest) {
    return "/proc/" + std::to_string(pid) + "/" + rest;
}

// A string of the program's memory, up to its NUL (at most 4096 bytes).
std::string ReadString(pid_t pid, uint64_t addr) {
    std::string out;
    char chunk[256];
    // A null address gives an empty string; a failed or empty read ends the string where it
    // stands.
    while (addr != 0 && out.size() < 4096) {
        // Never across a page end: the next page may not be mapped.
        size_t room = 4096 - (addr % 4096);
        // For example, an address 100 bytes before a page end reads 100 bytes, and the next pass
        // starts at the new page.
        size_t n = room < sizeof chunk ? room : sizeof chunk;
        iovec local{chunk, n};
        iovec remote{reinterpret_cast<void *>(addr), n};
        ssize_t got = ::process_vm_readv(pid, &local, 1, &remote, 1, 0);
        if (got <= 0) break;
        // A NUL inside the chunk ends the string there; without one the whole chunk is kept and
        // reading goes on after it.
        size_t len = ::strnlen(chunk, static_cast<size_t>(got));
        out.append(chunk, len);
        if (len < static_cast<size_t>(got)) break;
        addr += static_cast<uint64_t>(got);
    }
    return out;
}

// Copies up to len bytes, capped at 65536, from the caller's memory; a failed read gives an empty
// string and a partial one is cut to what arrived.
std::string ReadBytes(pid_t pid, uint64_t addr, size_t len) {
    std::string out(len < 65536 ? len : 65536, '\0');
    iovec local{out.data(), out.size()};
    iovec remote{reinterpret_cast<void *>(addr), out.size()};
    ssize_t got = ::process_vm_readv(pid, &local, 1, &remote, 1, 0);
    out.resize(got > 0 ? static_cast<size_t>(got) : 0);
    return out;
}

// The link's text: a file's path as the caller sees it, or a form such as "socket:[...]" or
// "pipe:[...]", which onDisk in Answer recognises. Empty if the link cannot be read.
std::string FdLink(pid_t pid, int fd) {
    char buf[4096];
    ssize_t n = ::readlink(Proc(pid, "fd/" + std::to_string(fd)).c_str(), buf, sizeof buf - 1);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

// The host path through which a name the program uses is reached.
std::string Reach(pid_t pid, long dirfd, const std::string &name) {
    // An absolute name is followed from the caller's own root, so a program in a chroot or its own
    // mount namespace is resolved in its own view; e.g. pid 42 and "/etc/x" give
    // "/proc/42/root/etc/x".
    if (!name.empty() && name[0] == '/') return Proc(pid, "root") + name;
    // A relative name starts from the caller's working directory for AT_FDCWD, or from the
    // directory it has open as dirfd; an empty name reaches that directory itself.
    std::string base = static_cast<int>(dirfd) == AT_FDCWD
                           ? Proc(pid, "cwd")
                           : Proc(pid, "fd/" + std::to_string(static_cast<int>(dirfd)));
    return name.empty() ? base : base + "/" + name;
}

// The device a named file lives on; a name not there yet lives on its directory's.
bool DeviceOfName(const std::string &reach, dev_t *dev) {
    struct stat st {};
    // lstat, not stat, so a change to a symlink counts on the device holding the link rather than
    // its target.
    if (::lstat(reach.c_str(), &st) == 0) {
        *dev = st.st_dev;
        return true;
    }
    // For a name still to be created (a new directory or rename target), its parent's device is
    // taken: ".../cwd/new" stats ".../cwd". With no slash or an unreadable parent the device stays
    // unknown and the call matches no medium.
    size_t slash = reach.rfind('/');
    if (slash == std::string::npos || ::stat(reach.substr(0, slash).c_str(), &st) != 0)
        return false;
    *dev = st.st_dev;
    return true;
}

}  // namespace

// The first moment set wins, in the order syslog, progress, write; an unarmed cut gives "".
// ",flushed" is added only to progress or write, as ParsePowerCut never strips it from a syslog
// text: atProgress 3 with flushed gives "progress:3,flushed".
std::string PowerCut::Text() const {
    std::string text = !atSyslog.empty() ? "syslog:" + atSyslog
                       : atProgress > 0  ? "progress:" + std::to_string(atProgress)
                       : atWrite > 0     ? "write:" + std::to_string(atWrite)
                                         : "";
    return flushed && atSyslog.empty() && !text.empty() ? text + ",flushed" : text;
}

const char *BootCheckText(BootCheck check) {
    return check == BootCheck::Preen ? "e2fsck -p" : "none";
}

// Matched exactly against each BootCheckText word, so "e2fsck -p" needs its one space and nothing
// else.
bool ParseBootCheck(const std::string &text, BootCheck *out, std::string *error) {
    for (BootCheck check : {BootCheck::None, BootCheck::Preen}) {
        if (text == BootCheckText(check)) {
            *out = check;
            return true;
        }
    }
    *error = "a boot check is \"none\" or \"e2fsck -p\", not \"" + text + "\"";
    return false;
}

bool ParsePowerCut(const std::string &text, PowerCut *out, std::string *error) {
    // The kind is the text before the first colon; with no colon the value is empty and the parse
    // fails.
    size_t colon = text.find(':');
    std::string kind = text.substr(0, colon);
    std::string value = colon == std::string::npos ? "" : text.substr(colon + 1);
    *out = {};
    const std::string flushed = ",flushed";
    // Stripped only for non-syslog kinds, so a syslog text may end in ",flushed" and keep it. A
    // value of just ",flushed" is not longer than the suffix, stays whole, and then fails as not
    // all digits.
    if (kind != "syslog" && value.size() > flushed.size() &&
        value.compare(value.size() - flushed.size(), flushed.size(), flushed) == 0) {
        out->flushed = true;
        value.resize(value.size() - flushed.size());
    }
    if (kind == "syslog" && !value.empty()) {
        out->atSyslog = value;
        return true;
    }
    // All digits and at most 8 of them, so atoi cannot overflow an int: "write:12,flushed" sets
    // atWrite 12 and flushed, while "write:0" and "write:+5" fail.
    if ((kind == "progress" || kind == "write") && !value.empty() &&
        value.find_first_not_of("0123456789") == std::string::npos && value.size() < 9) {
        int n = std::atoi(value.c_str());
        if (n > 0) {
            (kind == "progress" ? out->atProgress : out->atWrite) = n;
            return true;
        }
    }
    *out = {};
    *error =
        "a power cut is \"syslog:TEXT\", \"progress:N\" or \"write:N\" (N from 1, "
        "\",flushed\" may follow), not \"" +
        text + "\"";
    return false;
}

std::vector<std::string> WatchedCallNames() {
    std::vector<std::string> names;
    for (const Call &c : Calls()) names.emplace_back(c.name);
    return names;
}

// Names are matched exactly; the first row wins.
long WatchedCallNr(const std::string &name) {
    for (const Call &c : Calls()) {
        if (name == c.name) return c.nr;
    }
    return -1;
}

// The program checks the architecture, loads the call number, tests alsoNr if given, then tests
// each table row, returning USER_NOTIF on a match, and ends with ALLOW. Each JEQ skips the return
// just after it on a mismatch.
int InstallWriteFilter(long alsoNr) {
    std::vector<sock_filter> f;
    auto loadNr = [&f] {
        f.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)));
    };
    f.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)));
    // Equal skips the ALLOW to the number load; any other architecture is allowed at once.
    f.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kArch, 1, 0));
    f.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
    loadNr();
    if (alsoNr >= 0) {
        // Every call of that number: a call the watch does not hold otherwise (one that only
        // reads) is counted whatever its arguments.
        f.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<uint32_t>(alsoNr), 0, 1));
        f.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_USER_NOTIF));
    }
    for (const Call &c : Calls()) {
        if (c.flagsArg < 0) {
            f.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<uint32_t>(c.nr), 0, 1));
            f.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_USER_NOTIF));
            continue;
        }
        // An open that only reads goes on unasked: there are many, and they change nothing.
        f.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<uint32_t>(c.nr), 0, 4));
        // Only the low 32 bits of the 64-bit argument are loaded; on these little-endian machines
        // that word holds the open flags.
        f.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS,
                             static_cast<uint32_t>(offsetof(seccomp_data, args) +
                                                   8 * static_cast<size_t>(c.flagsArg))));
        // Any write bit set falls through to hold the call; none set skips the return.
        f.push_back(BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, kWriteFlags, 0, 1));
        f.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_USER_NOTIF));
        // The flags load replaced the call number, so it is loaded again for the rows that follow.
        loadNr();
    }
    f.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
    sock_fprog prog{static_cast<unsigned short>(f.size()), f.data()};
    // NEW_LISTENER makes the call return the notification descriptor instead of 0. The filter
    // binds this process and every process it later starts, and cannot be removed; the kernel
    // accepts it only with no_new_privs set or CAP_SYS_ADMIN.
    return static_cast<int>(
        ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_NEW_LISTENER, &prog));
}

// faultNr_ is -1 when the fault names no call, so no read call is then matched in Answer.
WriteWatch::WriteWatch(int listener, std::vector<WatchedMedium> media, PowerCut cut,
                       std::string rootDir, DiskError fault, std::function<bool(pid_t)> isTool)
    : fd_(listener),
      media_(std::move(media)),
      cut_(std::move(cut)),
      rootDir_(std::move(rootDir)),
      fault_(std::move(fault)),
      faultNr_(fault_.call.empty() ? -1 : DiskErrorCallNr(fault_.call)),
      isTool_(std::move(isTool)) {}

WriteWatch::~WriteWatch() {
    Close();
}

// Closing the listener makes the kernel fail the held call and any later one, which releases the
// frozen run once the media are copied. A second call does nothing.
void WriteWatch::Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

// Poll with a zero timeout answers only what is already waiting and returns at once; the loop
// stops when a call is held, leaving it unanswered, or when Answer reports a failed receive.
bool WriteWatch::Handle() {
    while (fd_ >= 0 && !held_) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 0) <= 0 || (p.revents & POLLIN) == 0) break;
        if (!Answer()) break;
    }
    return held_;
}

bool WriteWatch::Answer() {
    seccomp_notif_sizes sizes{};
    // The kernel's notification structs may be larger than these headers know, so each buffer
    // takes the larger of the two sizes.
    if (::syscall(SYS_seccomp, SECCOMP_GET_NOTIF_SIZES, 0, &sizes) != 0) return false;
    std::vector<char> reqBuf(sizes.seccomp_notif > sizeof(seccomp_notif) ? sizes.seccomp_notif
                                                                         : sizeof(seccomp_notif));
    std::vector<char> respBuf(sizes.seccomp_notif_resp > sizeof(seccomp_notif_resp)
                                  ? sizes.seccomp_notif_resp
                                  : sizeof(seccomp_notif_resp));
    auto *req = reinterpret_cast<seccomp_notif *>(reqBuf.data());
    if (::ioctl(fd_, SECCOMP_IOCTL_NOTIF_RECV, req) != 0) {
        // The caller died before its question was read: nothing to answer.
        return errno == ENOENT || errno == EINTR;
    }
    const pid_t pid = static_cast<pid_t>(req->pid);
    const auto *args = req->data.args;
    if (pending_) {
        // The moment has passed and this is the next change anyone makes: it never
        // reaches a medium.
        held_ = true;
        return true;
    }

    // path is only for display; dev decides the medium, and only when known is set.
    const Call *call = FindCall(req->data.nr);
    std::string path;
    dev_t dev = 0;
    bool known = false;
    bool all = false;
    if (call != nullptr) {
        switch (call->target) {
            case Target::Fd0:
            case Target::Fd2: {
                // The descriptor is stat'ed through its /proc link, which reaches the open file
                // itself, so its device holds even after the file was renamed or removed.
                int fd = static_cast<int>(args[call->target == Target::Fd0 ? 0 : 2]);
                struct stat st {};
                path = FdLink(pid, fd);
                known = ::stat(Proc(pid, "fd/" + std::to_string(fd)).c_str(), &st) == 0;
                dev = st.st_dev;
                break;
            }
            case Target::Path0:
            case Target::Path1: {
                // For Path1 calls the shown path is "old -> new", but only the new name in
                // argument 1 decides the device.
                std::string name = ReadString(pid, args[call->target == Target::Path0 ? 0 : 1]);
                path =
                    call->target == Target::Path1 ? ReadString(pid, args[0]) + " -> " + name : name;
                known = DeviceOfName(Reach(pid, AT_FDCWD, name), &dev);
                break;
            }
            case Target::At01:
            case Target::At23:
            case Target::At12: {
                // d is the directory argument, with the name just after it: 0 and 1, 2 and 3, or 1
                // and 2.
                int d = call->target == Target::At01 ? 0 : call->target == Target::At23 ? 2 : 1;
                std::string name = ReadString(pid, args[d + 1]);
                path =
                    call->target == Target::At23 ? ReadString(pid, args[1]) + " -> " + name : name;
                known = DeviceOfName(Reach(pid, static_cast<long>(args[d]), name), &dev);
                break;
            }
            // A mount counts on the block device being mounted: the node must be a block device,
            // and its st_rdev, the device it names, is compared rather than the device holding the
            // node.
            case Target::Mount: {
                path = ReadString(pid, args[0]) + " on " + ReadString(pid, args[1]);
                struct stat st {};
                std::string node = ReadString(pid, args[0]);
                known = !node.empty() && ::stat(Reach(pid, AT_FDCWD, node).c_str(), &st) == 0 &&
                        S_ISBLK(st.st_mode);
                dev = st.st_rdev;
                break;
            }
            // The device of the mount point as the caller sees it, which is the mounted file
            // system while it is still mounted.
            case Target::Unmount: {
                path = ReadString(pid, args[0]);
                struct stat st {};
                known = ::stat(Reach(pid, AT_FDCWD, path).c_str(), &st) == 0;
                dev = st.st_dev;
                break;
            }
            // sync reaches every medium, so it skips device matching and is logged with medium
            // "*".
            case Target::All:
                all = true;
                break;
            // A sendto matches no medium; it is only read below as a syslog message.
            case Target::Socket:
                break;
        }
    } else if (req->data.nr == faultNr_) {
        // A call that only reads: what it names, by descriptor or by path.
        switch (req->data.nr) {
            // These take a directory descriptor in argument 0 and the path in argument 1; the path
            // is shown as given, with no directory joined.
            case SYS_newfstatat:
            case SYS_statx:
                path = ReadString(pid, args[1]);
                break;
            case SYS_statfs:
            case SYS_chdir:
                path = ReadString(pid, args[0]);
                break;
            // Any other number is taken to name a descriptor in argument 0.
            default:
                path = FdLink(pid, static_cast<int>(args[0]));
                break;
        }
    }
    // With rootDir "/srv/run", "/srv/run/etc/x" is shown as "/etc/x".
    if (path.rfind(rootDir_ + "/", 0) == 0) path.erase(0, rootDir_.size());

    const WatchedMedium *medium = nullptr;
    // When several media carry the same device, the last one in the list wins.
    for (const auto &m : media_) {
        if (known && m.dev == dev) medium = &m;
    }
    // The process name from /proc/PID/comm without its newline; empty when it cannot be read.
    std::string program;
    {
        int comm = ::open(Proc(pid, "comm").c_str(), O_RDONLY | O_CLOEXEC);
        char buf[64] = {};
        if (comm >= 0) {
            ssize_t n = ::read(comm, buf, sizeof buf - 1);
            ::close(comm);
            program.assign(buf, n > 0 ? static_cast<size_t>(n) : 0);
            if (!program.empty() && program.back() == '\n') program.pop_back();
        }
    }
    // A disk fails only calls that can reach one: kernel files, sockets and pipes are
    // neither counted nor failed.
    auto onDisk = [&path, call] {
        for (const char *kernel : {"/proc/", "/sys/", "socket:", "pipe:", "anon_inode:"}) {
            if (path.rfind(kernel, 0) == 0) return false;
        }
        return call == nullptr || call->target != Target::Socket;
    };
    // isTool is asked last, only when it exists, the call is watched or is the fault's call, and
    // it is on a disk.
    const bool byTool =
        isTool_ && (call != nullptr || req->data.nr == faultNr_) && onDisk() && isTool_(pid);
    if (byTool) {
        toolCalls_.push_back({call != nullptr ? call->name : fault_.call, path,
                              all                 ? "*"
                              : medium != nullptr ? medium->name
                                                  : ""});
    }
    // faultCount_ counts only the tool's calls of the fault's number, from 1, and Fails decides
    // from that count whether this one fails.
    if (byTool && req->data.nr == faultNr_ && fault_.Fails(++faultCount_)) {
        // The disk fails this call: it is never made, and nothing reaches a medium. The
        // first one failed is the one reported.
        if (faultMoment_.empty())
            faultMoment_ = fault_.call + " " + std::to_string(fault_.nth) + " (" +
                           (path.empty() ? "-" : path) +
                           (medium != nullptr && fault_.call != "mount" ? " on " + medium->name
                                                                        : std::string()) +
                           ") failed with " + ErrnoName(fault_.error) +
                           (fault_.last > fault_.nth ? ", and the later ones" : "");
        // A negated errno with no CONTINUE flag makes the kernel return that error to the caller
        // without running the call.
        auto *resp = reinterpret_cast<seccomp_notif_resp *>(respBuf.data());
        resp->id = req->id;
        resp->val = 0;
        resp->error = -fault_.error;
        resp->flags = 0;
        (void)::ioctl(fd_, SECCOMP_IOCTL_NOTIF_SEND, resp);
        return true;
    }
    if (medium != nullptr || all) {
        MediumWrite w{
            all ? "*" : medium->name, call->name, path, program,
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start_)
                .count()};
        // The Nth change is neither logged nor answered, so it never runs: with atWrite 3, writes_
        // holds the first two changes and the third waits.
        if (cut_.atWrite > 0 && static_cast<int>(writes_.size()) + 1 == cut_.atWrite) {
            held_ = true;
            moment_ = "before change " + std::to_string(cut_.atWrite) + ": " + w.program + " " +
                      w.call + " " + w.path + " on " + w.medium;
            return true;
        }
        writes_.push_back(std::move(w));
    } else if (call != nullptr && (call->nr == SYS_write || call->nr == SYS_pwrite64) &&
               path.size() >= std::strlen(kProgressFile) &&
               path.compare(path.size() - std::strlen(kProgressFile), std::string::npos,
                            kProgressFile) == 0) {
        // Arguments 1 and 2 of write and pwrite64 are the buffer and its length; only the record's
        // first word goes into the moment.
        std::string record = ReadBytes(pid, args[1], args[2]);
        // This write still goes on; pending_ makes the next held call the frozen one. With
        // atProgress 0 this never matches, since the count starts at 1.
        if (++progressWrites_ == cut_.atProgress) {
            pending_ = true;
            moment_ = "after progress record " + std::to_string(progressWrites_) + " \"" +
                      record.substr(0, record.find(' ')) + "\"";
        }
    } else if (call != nullptr && !cut_.atSyslog.empty() &&
               (call->target == Target::Socket ||
                (call->nr == SYS_write && path.rfind("socket:", 0) == 0))) {
        std::string message = ReadBytes(pid, args[1], args[2]);
        if (message.find(cut_.atSyslog) != std::string::npos) {
            pending_ = true;
            // The moment drops the text up to the first ": " when there is one.
            size_t start = message.find(": ");
            moment_ = "after syslog \"" +
                      (start == std::string::npos ? message : message.substr(start + 2)) + "\"";
        }
    }

    // Every call neither held nor failed is let run as it was asked, through CONTINUE.
    auto *resp = reinterpret_cast<seccomp_notif_resp *>(respBuf.data());
    resp->id = req->id;
    resp->val = 0;
    resp->error = 0;
    resp->flags = SECCOMP_USER_NOTIF_FLAG_CONTINUE;
    (void)::ioctl(fd_, SECCOMP_IOCTL_NOTIF_SEND, resp);
    return true;
}

}  // namespace sim
