/*
 * Reaches the appliance from the host. Files are opened beneath the keeper process's root, found
 * through /proc/PID/root, and processes count as the appliance's when they share the keeper's PID
 * namespace. Work that needs the appliance's own namespaces, such as reading a semaphore or
 * mounting a partition to read its files, runs in a child made by ForkInside. That child reports
 * back through its exit status or a pipe. Tree walks go by directory descriptor, follow no link
 * and stay on one file system. With keeper_ at 0 or below, OpenInRoot gives -1, so reads come back
 * empty and WriteFile throws.
 */
#include "sim/appliance/appliance.h"

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/sem.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "internal/base/fd_io.h"
#include "internal/base/owners.h"
#include "sim/appliance/process_tools.h"

namespace sim {

using namespace detail;
namespace fs = std::filesystem;

// The root is opened anew on each call, so it follows the keeper as it is now. The returned
// descriptor belongs to the caller; any failure gives -1.
int Appliance::OpenInRoot(const std::string &path, int flags, mode_t mode) const {
    if (keeper_ <= 0) return -1;
    kelo::UniqueFd root(::open(("/proc/" + std::to_string(keeper_) + "/root").c_str(),
                               O_PATH | O_DIRECTORY | O_CLOEXEC));
    return root.valid() ? OpenBeneath(root.get(), path, flags, mode) : -1;
}

std::optional<std::string> Appliance::ReadFile(const std::string &path) const {
    // Only a regular file: a FIFO a program left at the name would hold the read (the
    // live progress bar reads the progress file), a device might never end it.
    kelo::UniqueFd fd(OpenInRoot(path, O_RDONLY | O_NONBLOCK));
    struct stat st {};
    // A missing file, a failed open and anything but a regular file all give nullopt.
    if (!fd.valid() || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    return ReadFd(fd.get());
}

// Empty when no keeper runs.
std::string Appliance::MountTable() const {
    // The keeper sits at the root, so its table lists the mounts as the root sees them.
    return keeper_ > 0 ? ReadHostFile("/proc/" + std::to_string(keeper_) + "/mounts")
                       : std::string();
}

// O_PATH reaches any kind of file without reading it; a path that cannot be reached also counts as
// absent.
bool Appliance::Exists(const std::string &path) const {
    kelo::UniqueFd fd(OpenInRoot(path, O_PATH));
    return fd.valid();
}

// For a path whose relative form is a/b/c.txt, the loop makes a in the root, then b in /a. Each is
// made with mode 0755 through a parent opened inside the root, and a directory already there is
// kept.
void Appliance::WriteFile(const std::string &path, const std::string &content, mode_t mode) {
    fs::path rel = Relative(path);
    std::string dir;
    for (const auto &part : rel.parent_path()) {
        dir += "/" + part.string();
        kelo::UniqueFd parent(
            OpenInRoot(fs::path(dir).parent_path().string(), O_PATH | O_DIRECTORY));
        if (!parent.valid()) throw std::runtime_error("cannot reach " + dir);
        if (::mkdirat(parent.get(), part.c_str(), 0755) != 0 && errno != EEXIST)
            throw std::runtime_error("cannot create " + dir);
    }
    // O_NOFOLLOW makes a link left at the final name fail the open, instead of writing where it
    // points.
    kelo::UniqueFd fd(OpenInRoot(path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, mode));
    if (!fd.valid()) throw std::runtime_error("cannot write " + path + ": " + std::strerror(errno));
    // After the write, fchmod sets the mode exactly, because open applies the mode only to a file
    // it creates, and through the umask.
    WriteFd(fd.get(), content.data(), content.size());
    ::fchmod(fd.get(), mode);
}

// Does nothing when the parent cannot be reached, and stays silent when the removal fails.
void Appliance::Remove(const std::string &path) {
    fs::path rel = Relative(path);
    kelo::UniqueFd parent(OpenInRoot("/" + rel.parent_path().string(), O_PATH | O_DIRECTORY));
    if (!parent.valid()) return;
    // On Linux, unlink on a directory fails with EISDIR; the name is then removed as a directory,
    // which only works while it is empty.
    if (::unlinkat(parent.get(), rel.filename().c_str(), 0) != 0 && errno == EISDIR)
        ::unlinkat(parent.get(), rel.filename().c_str(), AT_REMOVEDIR);
}

// Every process sharing the keeper's PID namespace, the keeper left out, with its command name.
// Empty without a keeper or when the keeper's namespace link cannot be read.
std::vector<std::pair<pid_t, std::string>> Appliance::Processes() const {
    std::vector<std::pair<pid_t, std::string>> found;
    if (keeper_ <= 0) return found;
    std::error_code ec;
    std::string ours = fs::read_symlink("/proc/" + std::to_string(keeper_) + "/ns/pid", ec);
    if (ec) return found;
    for (const auto &e : fs::directory_iterator("/proc", ec)) {
        std::string name = e.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        pid_t pid = std::stoi(name);
        std::error_code err;
        // Namespaces are compared by the text of their ns/pid links; a process that ends during
        // the scan fails the read and is skipped.
        if (pid == keeper_ || fs::read_symlink(e.path() / "ns/pid", err) != ours || err) continue;
        // A zombie has ended; its parent inside the appliance reaps it.
        if (!Alive(pid)) continue;
        std::string comm = ReadHostFile(e.path().string() + "/comm");
        if (!comm.empty() && comm.back() == '\n') comm.pop_back();
        found.emplace_back(pid, comm);
    }
    return found;
}

// The child's exit status carries the answer: 0 to 99 is the value, 100 means no such semaphore,
// 101 means any failure. An exit status holds eight bits, so a value of 100 or more is reported as
// a failure.
std::optional<int> Appliance::SemaphoreValue(int key) {
    pid_t child = ForkInside(false, {}, [key]() -> int {
        int id = ::semget(static_cast<key_t>(key), 1, 0);
        if (id < 0) return errno == ENOENT ? 100 : 101;
        int value = ::semctl(id, 0, GETVAL);
        return value >= 0 && value < 100 ? value : 101;
    });
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    // A death by signal or exit 101 throws; a semaphore at 3 makes the child exit 3, and 3 is
    // returned.
    if (!WIFEXITED(status) || WEXITSTATUS(status) > 100)
        throw std::runtime_error("cannot read the semaphore");
    if (WEXITSTATUS(status) == 100) return std::nullopt;
    return WEXITSTATUS(status);
}

// Empty when no disk has that device name.
std::string Appliance::LoopPath(const std::string &device) const {
    for (const auto &d : disks_) {
        if (d->device == device) return d->loop->Path();
    }
    return {};
}

std::map<std::string, std::string> Appliance::PartitionFiles(const std::string &device,
                                                             std::map<std::string, mode_t> *modes) {
    // 0 marks a name no disk has; when several disks match, the last one wins.
    dev_t number = 0;
    for (const auto &d : disks_) {
        if (d->device == device) number = d->loop->Device();
    }
    if (number == 0) throw std::runtime_error("no partition " + device);
    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    kelo::UniqueFd readEnd(pipeFds[0]), writeEnd(pipeFds[1]);
    // The partition is mounted inside the appliance's namespace, where the root is the
    // appliance's own, and its files come back over the pipe: nothing the programs
    // inside left there (a link, a changed /dev) can lead this process to the host's files.
    pid_t child = ForkInside(false, {writeEnd.get()}, [&]() -> int {
        // A namespace of its own for the look, over a /dev of its own holding a fresh node.
        if (::unshare(CLONE_NEWNS) != 0 ||
            ::mount("tmpfs", "/dev", "tmpfs", MS_NOSUID | MS_NOEXEC, "mode=0700,size=64k") != 0 ||
            ::mknod("/dev/part", S_IFBLK | 0600, number) != 0 || ::mkdir("/dev/peek", 0700) != 0)
            return 2;
        if (::mount("/dev/part", "/dev/peek", "ext2", MS_RDONLY | MS_SILENT, nullptr) != 0) {
            // Still mounted read-write by someone inside: a second mount must match.
            if (errno != EBUSY ||
                ::mount("/dev/part", "/dev/peek", "ext2", MS_SILENT, nullptr) != 0)
                return 2;
        }
        std::error_code ec;
        // The walk stops at its first error, which then gives exit 3; lstat below keeps only
        // regular files, so no link is read through.
        for (fs::recursive_directory_iterator it("/dev/peek", ec), end; !ec && it != end;
             it.increment(ec)) {
            struct stat st {};
            if (::lstat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
            std::string name = fs::relative(it->path(), "/dev/peek").string();
            std::string content = ReadHostFile(it->path().string());
            // Each file is sent as name, mode and size, each ended by a NUL, then the content. A
            // name cannot hold a NUL, so the fields stay apart. The mode goes in decimal, so 0644
            // is sent as 420.
            std::string head = name + '\0' + std::to_string(st.st_mode & 07777) + '\0' +
                               std::to_string(content.size()) + '\0';
            if (!kelo::WriteAll(writeEnd.get(), head) || !kelo::WriteAll(writeEnd.get(), content))
                return 3;
        }
        return ec ? 3 : 0;
    });
    // The parent's write end is closed before reading, so ReadFd sees end of file once the child
    // ends; left open, the read would never finish.
    writeEnd.reset();
    // The pipe is drained before the wait, because a child with more data than the pipe holds
    // would block on its write and never exit.
    std::string stream = ReadFd(readEnd.get());
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        throw std::runtime_error("cannot read partition " + device);
    std::map<std::string, std::string> files;
    // The record etc/x, NUL, 420, NUL, 5, NUL, hello gives the name etc/x, mode 420 and content
    // hello, and at moves to the byte after hello.
    for (size_t at = 0; at < stream.size();) {
        size_t nameEnd = stream.find('\0', at);
        size_t modeEnd = nameEnd == std::string::npos ? nameEnd : stream.find('\0', nameEnd + 1);
        size_t sizeEnd = modeEnd == std::string::npos ? modeEnd : stream.find('\0', modeEnd + 1);
        if (sizeEnd == std::string::npos)
            throw std::runtime_error("cannot read partition " + device);
        std::string name = stream.substr(at, nameEnd - at);
        size_t size = std::stoull(stream.substr(modeEnd + 1, sizeEnd - modeEnd - 1));
        // A size beyond the bytes left means the stream was cut off, so it throws rather than
        // taking less.
        if (size > stream.size() - sizeEnd - 1)
            throw std::runtime_error("cannot read partition " + device);
        files[name] = stream.substr(sizeEnd + 1, size);
        if (modes != nullptr)
            (*modes)[name] =
                static_cast<mode_t>(std::stoul(stream.substr(nameEnd + 1, modeEnd - nameEnd - 1)));
        at = sizeEnd + 1 + size;
    }
    return files;
}

namespace {

using EachFile =
    std::function<void(const std::string &name, int dir, const char *entry, const struct stat &st)>;

// Every regular file under an open directory, by descriptor: no link is followed, so
// nothing a program inside left there leads out of the root, and no mount inside is
// entered (the tree is one file system's).
void WalkFiles(int dir, dev_t device, const std::string &prefix, int depth, const EachFile &each) {
    // Levels deeper than 64 are left out without notice.
    if (depth > 64) return;
    // Opening "." gives fdopendir a descriptor of its own, which closedir closes after release
    // hands it over, so dir stays open for the fstatat and openat below.
    kelo::UniqueFd listing(::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    DIR *d = listing.valid() ? ::fdopendir(listing.get()) : nullptr;
    if (d == nullptr) return;
    (void)listing.release();
    // All names are gathered and the listing closed before descending, so only one listing is open
    // at a time.
    std::vector<std::string> names;
    while (dirent *e = ::readdir(d)) {
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
            names.emplace_back(e->d_name);
    }
    ::closedir(d);
    for (const std::string &name : names) {
        struct stat st {};
        // A different device marks a mount point, which is skipped along with whatever is mounted
        // there; a link is seen as a link, not its target.
        if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || st.st_dev != device)
            continue;
        if (S_ISREG(st.st_mode)) {
            // The callback gets the open directory and the entry name, so it can open the file
            // beside it without resolving a path again.
            each(prefix + name, dir, name.c_str(), st);
        } else if (S_ISDIR(st.st_mode)) {
            kelo::UniqueFd sub(
                ::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (sub.valid()) WalkFiles(sub.get(), device, prefix + name + "/", depth + 1, each);
        }
    }
}

void WalkTree(int top, const EachFile &each) {
    // Takes ownership of top, so the descriptor from OpenInRoot is closed here; -1 walks nothing.
    kelo::UniqueFd dir(top);
    struct stat st {};
    // The device of the top fixes the single file system walked.
    if (dir.valid() && ::fstat(dir.get(), &st) == 0) WalkFiles(dir.get(), st.st_dev, "", 0, each);
}

}  // namespace

std::map<std::string, struct stat> Appliance::TreeStatus(const std::string &top) const {
    std::map<std::string, struct stat> files;
    WalkTree(OpenInRoot(top, O_RDONLY | O_DIRECTORY),
             [&](const std::string &name, int, const char *, const struct stat &st) {
                 // Keys are paths relative to top, such as dir/file.
                 files[name] = st;
             });
    return files;
}

std::map<std::string, std::string> Appliance::VolumeFiles(const std::string &mountPoint) const {
    std::map<std::string, std::string> files;
    WalkTree(
        OpenInRoot(mountPoint, O_RDONLY | O_DIRECTORY),
        [&](const std::string &name, int dir, const char *entry, const struct stat &) {
            // A name made a FIFO meanwhile must not hold the read.
            kelo::UniqueFd fd(::openat(dir, entry, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
            struct stat st {};
            // The type is checked again on the open descriptor, because the entry may have changed
            // since the walk's fstatat.
            if (fd.valid() && ::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode))
                files[name] = ReadFd(fd.get());
        });
    return files;
}

std::vector<WatchedMedium> Appliance::Media() const {
    std::vector<WatchedMedium> media;
    for (const auto &d : disks_) {
        // Disks other than volumes are listed by device name with their loop device number. Each
        // configured volume follows with its mount point and the device of what is mounted there,
        // and is left out when its mount point cannot be opened.
        if (!d->volume) media.push_back({d->device, d->loop->Device()});
    }
    for (const auto &v : config_.volumes) {
        struct stat st {};
        kelo::UniqueFd top(OpenInRoot(v.mountPoint, O_PATH | O_DIRECTORY));
        if (top.valid() && ::fstat(top.get(), &st) == 0) media.push_back({v.mountPoint, st.st_dev});
    }
    return media;
}

}  // namespace sim
