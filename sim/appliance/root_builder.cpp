#include "sim/appliance/root_builder.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "internal/base/fd_io.h"
#include "internal/base/owners.h"
#include "internal/files/sparse_copy.h"
#include "sim/devices/volume_image.h"
#include "sim/standin/standin_protocol.h"

namespace sim {
namespace {

namespace fs = std::filesystem;

// The message a failed step throws; BuildRoot catches it and returns the text as its result.
struct Failure {
    std::string what;
};

// Appends strerror(errno), so it must be called straight after the failing call, before anything
// else can change errno, e.g. "mount tmpfs at /r: Permission denied".
[[noreturn]] void Fail(const std::string &what) {
    throw Failure{what + ": " + std::strerror(errno)};
}

// An empty data string is passed to the kernel as null; a null type means a bind or remount and is
// named "(bind)" in the message.
void Mount(const char *source, const std::string &target, const char *type, unsigned long flags,
           const std::string &data) {
    if (::mount(source, target.c_str(), type, flags, data.empty() ? nullptr : data.c_str()) != 0)
        Fail("mount " + std::string(type != nullptr ? type : "(bind)") + " at " + target);
}

// Directories that already exist are not an error. Only the last component gets mode, set by chmod
// so that the umask cannot trim it (01777 for /tmp keeps its sticky bit); parents it creates keep
// the defaults.
void MakeDirs(const std::string &path, mode_t mode = 0755) {
    std::error_code ec;
    fs::create_directories(path, ec);
    if (ec) throw Failure{"mkdir " + path + ": " + ec.message()};
    ::chmod(path.c_str(), mode);
}

// Creates missing parents and truncates an existing file. The chmod afterwards is needed because
// open's mode applies only on creation, and then minus the umask.
void WriteText(const std::string &path, const std::string &content, mode_t mode) {
    fs::path p(path);
    if (p.has_parent_path()) MakeDirs(p.parent_path().string());
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0) Fail("create " + path);
    if (!kelo::WriteAll(fd, content)) {
        ::close(fd);
        Fail("write " + path);
    }
    ::close(fd);
    ::chmod(path.c_str(), mode);
}

// Describes a mode that the copy refuses; anything not matched by the four tests gets the
// catch-all text.
const char *SpecialKind(mode_t mode) {
    return S_ISFIFO(mode)   ? "a FIFO"
           : S_ISCHR(mode)  ? "a character device"
           : S_ISBLK(mode)  ? "a block device"
           : S_ISSOCK(mode) ? "a socket"
                            : "neither a file, a directory nor a symbolic link";
}

// Writes a regular file's bytes to a fresh file at path, holes kept, never the whole of
// it in memory.
void CopyInto(int srcFd, const std::string &path, mode_t mode) {
    fs::path p(path);
    if (p.has_parent_path()) MakeDirs(p.parent_path().string());
    // fchmod follows the copy because the open mode is masked by the umask and is ignored when the
    // file already exists.
    kelo::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
    if (!fd.valid()) Fail("create " + path);
    if (!kelo::CopySparse(srcFd, fd.get())) Fail("copy to " + path);
    ::fchmod(fd.get(), mode);
}

void CopyFile(const std::string &from, const std::string &to, mode_t mode) {
    kelo::UniqueFd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
    // A missing or unreadable source is reported without errno.
    if (!in.valid()) throw Failure{"cannot read " + from};
    CopyInto(in.get(), to, mode);
}

// Each pair becomes one quoted line, e.g. {("major","7")} gives major="7" and a newline.
std::string KeyValueText(const std::vector<std::pair<std::string, std::string>> &pairs) {
    std::string text;
    for (const auto &[k, v] : pairs) text += k + "=\"" + v + "\"\n";
    return text;
}

// The host's program and library directories, each under a writable layer of the
// appliance's own: the appliance may change /usr, the host never sees it.
void LayerHostSystem(const RootPlan &plan) {
    // Host entries that do not exist are skipped. A symbolic link such as /bin -> usr/bin is
    // recreated as a link, and a directory is mounted as an overlay with the host as its read-only
    // lower layer.
    for (const char *name : {"bin", "sbin", "lib", "lib32", "lib64", "libx32", "usr"}) {
        std::string host = std::string("/") + name;
        struct stat st;
        if (::lstat(host.c_str(), &st) != 0) continue;
        std::string target = plan.root + "/" + name;
        if (S_ISLNK(st.st_mode)) {
            std::error_code ec;
            std::string link = fs::read_symlink(host, ec).string();
            // Kept relative so that it resolves inside the root from anywhere.
            while (!link.empty() && link[0] == '/') link.erase(0, 1);
            // A target that climbs with ".." is dropped, so that name is absent from the root.
            if (link.find("..") != std::string::npos) continue;
            if (::symlink(link.c_str(), target.c_str()) != 0) Fail("symlink " + target);
        } else if (S_ISDIR(st.st_mode)) {
            // The upper and work directories both live on the ovl tmpfs, because overlayfs needs
            // them on one filesystem.
            std::string upper = plan.ovl + "/" + name + "/upper";
            std::string work = plan.ovl + "/" + name + "/work";
            MakeDirs(upper);
            MakeDirs(work);
            MakeDirs(target);
            Mount("overlay", target, "overlay", 0,
                  "lowerdir=" + host + ",upperdir=" + upper + ",workdir=" + work);
        }
    }
}

void CopyHostEtc(const RootPlan &plan) {
    for (const char *name :
         {"ld.so.cache", "localtime", "passwd", "group", "nsswitch.conf", "hosts"}) {
        std::string host = std::string("/etc/") + name;
        // Only files the process can read are copied; the rest are silently left out.
        if (::access(host.c_str(), R_OK) == 0) CopyFile(host, plan.root + "/etc/" + name, 0644);
    }
    ::symlink("../proc/self/mounts", (plan.root + "/etc/mtab").c_str());
}

void MakeDev(const RootPlan &plan) {
    std::string dev = plan.root + "/dev";
    // The character nodes use Linux's fixed device numbers; chmod follows mknod because the umask
    // trims 0666.
    Mount("tmpfs", dev, "tmpfs", MS_NOSUID, "mode=0755,size=1m");
    struct Node {
        const char *name;
        unsigned major;
        unsigned minor;
    };
    for (const Node &n : {Node{"null", 1, 3}, Node{"zero", 1, 5}, Node{"full", 1, 7},
                          Node{"random", 1, 8}, Node{"urandom", 1, 9}, Node{"tty", 5, 0}}) {
        std::string path = dev + "/" + n.name;
        if (::mknod(path.c_str(), S_IFCHR | 0666, makedev(n.major, n.minor)) != 0)
            Fail("mknod " + path);
        ::chmod(path.c_str(), 0666);
    }
    // Keys are absolute paths inside the root, e.g. "/dev/keloboot2", so their parent directories
    // are made first.
    for (const auto &[device, number] : plan.blockNodes) {
        std::string path = plan.root + device;
        MakeDirs(fs::path(path).parent_path().string());
        if (::mknod(path.c_str(), S_IFBLK | 0660, number) != 0) Fail("mknod " + path);
    }
    ::symlink("/proc/self/fd", (dev + "/fd").c_str());
    ::symlink("/proc/self/fd/0", (dev + "/stdin").c_str());
    ::symlink("/proc/self/fd/1", (dev + "/stdout").c_str());
    ::symlink("/proc/self/fd/2", (dev + "/stderr").c_str());
    MakeDirs(dev + "/shm", 01777);
}

// A /proc of the appliance's own PID namespace. /proc/sys is read-only, so nothing
// run inside changes the host's kernel settings; /proc/sys/kernel is a small
// tmpfs holding a copy of the host's values and the appliance's own kernel files,
// which tests read back as ordinary files.
void MakeProc(const RootPlan &plan) {
    const ApplianceConfig &c = *plan.config;
    std::string proc = plan.root + "/proc";
    Mount("proc", proc, "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, "");
    std::string sys = proc + "/sys";
    std::string kernel = sys + "/kernel";
    // Snapshot of /proc/sys/kernel, taken while it still shows the host's live values: each
    // readable regular file is read once, at most 4096 bytes, and O_NONBLOCK keeps any file from
    // holding the read.
    std::vector<std::pair<std::string, std::string>> snapshot;
    if (DIR *d = ::opendir(kernel.c_str())) {
        while (dirent *e = ::readdir(d)) {
            std::string path = kernel + "/" + e->d_name;
            struct stat st;
            if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & 0444) == 0)
                continue;
            int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
            if (fd < 0) continue;
            char buf[4096];
            ssize_t n = ::read(fd, buf, sizeof buf);
            ::close(fd);
            if (n >= 0) snapshot.emplace_back(e->d_name, std::string(buf, static_cast<size_t>(n)));
        }
        ::closedir(d);
    }
    // The read-only flag only takes effect on a bind mount through a second, remounting call, so
    // this order is required.
    Mount(sys.c_str(), sys, nullptr, MS_BIND | MS_REC, "");
    Mount(nullptr, sys, nullptr,
          MS_BIND | MS_REMOUNT | MS_RDONLY | MS_NOSUID | MS_NODEV | MS_NOEXEC, "");
    // This tmpfs hides the live kernel directory; the snapshot is written back into it as plain
    // files.
    Mount("tmpfs", kernel, "tmpfs", MS_NOSUID | MS_NODEV | MS_NOEXEC, "mode=0555,size=1m");
    for (const auto &[name, value] : snapshot) WriteText(kernel + "/" + name, value, 0444);
    // The install flag alone is writable; osrelease is replaced only when a release is configured,
    // otherwise the snapshot's copy stays.
    WriteText(kernel + "/kelo_install_flag", c.installFlag, 0644);
    WriteText(kernel + "/kelo_hw_version", c.hwVersion, 0444);
    if (!c.kernelRelease.empty()) WriteText(kernel + "/osrelease", c.kernelRelease + "\n", 0444);
}

// A volume with an entry in volumeDevices is mounted as ext4 from that device (the last match
// wins); any other volume gets a tmpfs of sizeBytes.
void MakeVolumes(const RootPlan &plan) {
    for (const auto &v : plan.config->volumes) {
        if (!IsPlainAbsolute(v.mountPoint)) throw Failure{"bad volume path " + v.mountPoint};
        std::string target = plan.root + v.mountPoint;
        MakeDirs(target);
        const std::string *device = nullptr;
        for (const auto &[point, loop] : plan.volumeDevices) {
            if (point == v.mountPoint) device = &loop;
        }
        if (device == nullptr) {
            Mount("tmpfs", target, "tmpfs", MS_NOSUID | MS_NODEV,
                  "mode=0755,size=" + std::to_string(v.sizeBytes));
        } else if (int err = MountVolume(*device, target); err != 0) {
            // MountVolume returns an errno-style code, so errno is set from it for Fail's message.
            errno = err;
            Fail("mount ext4 at " + target);
        }
    }
}

void PlaceStandins(const RootPlan &plan) {
    const ApplianceConfig &c = *plan.config;
    std::string simDir = plan.root + kSimDir;
    MakeDirs(simDir + "/bin");
    CopyFile(c.standinBinary, simDir + "/bin/kelo-sim-exec", 0755);
    CopyFile(c.virtualTimeLibrary, plan.root + kVirtualTimeLibrary, 0644);
    for (const auto &path : c.standins) {
        if (!IsPlainAbsolute(path)) throw Failure{"bad stand-in path " + path};
        CopyFile(c.standinBinary, plan.root + path, 0755);
    }
    std::vector<StandinPlan> plans = c.plans;
    bool sfdiskPlanned = false;
    for (const auto &p : plans) sfdiskPlanned = sfdiskPlanned || p.program == "sfdisk";
    if (!sfdiskPlanned && !c.sfdiskOutput.empty()) {
        StandinPlan p;
        p.program = "sfdisk";
        p.output = c.sfdiskOutput;
        plans.push_back(p);
    }
    WriteText(plan.root + kStandinPlanFile, FormatPlans(plans), 0644);
    WriteText(plan.root + kCallLogFile, "", 0644);
    if (c.hwmgrdRunning) CopyFile(c.standinBinary, plan.root + "/usr/kelo/sbin/hwmgrd", 0755);
}

// Copies a host tree opened before the root was entered to a path inside it. Sources are
// opened without blocking and must be regular files or directories: a FIFO put there
// after the check would otherwise hold the build for ever.
void CopyFromFd(int srcFd, const std::string &to) {
    struct stat st;
    if (::fstat(srcFd, &st) != 0) Fail("stat source for " + to);
    if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode))
        throw Failure{"source for " + to + " is " + SpecialKind(st.st_mode)};
    // The 07777 mask keeps the setuid, setgid and sticky bits along with the permissions.
    if (!S_ISDIR(st.st_mode)) {
        CopyInto(srcFd, to, st.st_mode & 07777);
        return;
    }
    MakeDirs(to, st.st_mode & 07777);
    // fdopendir takes over the descriptor it is given and closedir closes it, so a duplicate is
    // used; srcFd stays open for fstatat and openat and for the caller to close.
    int dup = ::dup(srcFd);
    DIR *d = ::fdopendir(dup);
    if (d == nullptr) Fail("open source directory for " + to);
    while (dirent *e = ::readdir(d)) {
        std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        struct stat est;
        // An entry that vanished after readdir is skipped.
        if (::fstatat(srcFd, name.c_str(), &est, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (S_ISLNK(est.st_mode)) {
            char link[4096];
            // The link target is copied verbatim; one byte is kept back for the terminator, so
            // longer targets are cut.
            ssize_t n = ::readlinkat(srcFd, name.c_str(), link, sizeof link - 1);
            if (n >= 0) {
                link[n] = '\0';
                ::symlink(link, (to + "/" + name).c_str());
            }
            continue;
        }
        // O_NOFOLLOW makes a name that turned into a link after the fstatat fail rather than lead
        // elsewhere; any failure aborts the whole build.
        int child = ::openat(srcFd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (child < 0) Fail("open source " + name);
        CopyFromFd(child, to + "/" + name);
        ::close(child);
    }
    ::closedir(d);
}

void BindSyslog(int sock) {
    // The socket is bound by the relative name "log" after the chdir, and it runs after EnterRoot,
    // so the socket lands in the appliance's /dev tmpfs.
    if (::chdir("/dev") != 0) Fail("chdir /dev");
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, "log");
    if (::bind(sock, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) Fail("bind /dev/log");
    ::chmod("log", 0666);
    if (::chdir("/") != 0) Fail("chdir /");
}

// Makes the root this mount namespace's own: pivot_root, then the host's tree is
// detached. A chroot alone would leave the host's tree above the root, and a program
// inside that chroots again without changing directory can climb out to it.
void EnterRoot(const std::string &root) {
    // The old root is opened before the chdir; this descriptor is the only way back to it after
    // pivot_root.
    kelo::UniqueFd oldRoot(::open("/", O_DIRECTORY | O_PATH | O_CLOEXEC));
    if (!oldRoot.valid() || ::chdir(root.c_str()) != 0) Fail("enter " + root);
    // With "." passed as both arguments, the old root is stacked on the same mount point as the
    // new one, and the detach that follows removes it.
    if (::syscall(SYS_pivot_root, ".", ".") != 0) Fail("pivot_root " + root);
    // The host's tree now lies over the new root; from inside it, take it away.
    if (::fchdir(oldRoot.get()) != 0 || ::umount2(".", MNT_DETACH) != 0)
        Fail("detach the host's tree");
    if (::chdir("/") != 0) Fail("chdir /");
}

}  // namespace

// "/a/../b" fails, while "/a/..b" and "/a/./b" pass; only whole ".." components are rejected.
bool IsPlainAbsolute(const std::string &path) {
    if (path.empty() || path[0] != '/') return false;
    for (const auto &part : fs::path(path)) {
        if (part == "..") return false;
    }
    return true;
}

std::string UncopyableIn(const std::string &hostPath) {
    struct stat st;
    // The top is followed, as the copy opens it; below it links are copied as links.
    if (::stat(hostPath.c_str(), &st) != 0) return {};
    auto copyable = [](mode_t m) { return S_ISREG(m) || S_ISDIR(m) || S_ISLNK(m); };
    if (!copyable(st.st_mode)) return hostPath + ": " + SpecialKind(st.st_mode);
    if (!S_ISDIR(st.st_mode)) return {};
    std::error_code ec;
    // The iterator does not descend through directory links, and lstat matches how the copy treats
    // entries below the top; an iteration error ends the walk with "".
    for (fs::recursive_directory_iterator it(hostPath, ec), end; !ec && it != end;
         it.increment(ec)) {
        if (::lstat(it->path().c_str(), &st) == 0 && !copyable(st.st_mode))
            return it->path().string() + ": " + SpecialKind(st.st_mode);
    }
    return {};
}

std::string BuildRoot(const RootPlan &plan) {
    const ApplianceConfig &c = *plan.config;
    try {
        // The root's tmpfs is sized from the configuration; the overlay tmpfs (mode 0700) is kept
        // outside the root.
        Mount("tmpfs", plan.root, "tmpfs", 0, "mode=0755,size=" + std::to_string(c.rootSizeBytes));
        Mount("tmpfs", plan.ovl, "tmpfs", 0, "mode=0700");
        LayerHostSystem(plan);
        for (const char *dir :
             {"/etc", "/etc.defaults", "/dev", "/proc", "/var/log", "/var/packages", "/run",
              "/root", "/usr/kelo/bin", "/usr/kelo/sbin", "/usr/kelo/etc/rc.d", "/lib/modules"})
            MakeDirs(plan.root + dir);
        // /tmp always exists; with tmpSizeBytes above zero it gets its own tmpfs, otherwise it
        // shares the root's.
        MakeDirs(plan.root + "/tmp", 01777);
        if (c.tmpSizeBytes > 0) {
            Mount("tmpfs", plan.root + "/tmp", "tmpfs", MS_NOSUID | MS_NODEV,
                  "mode=1777,size=" + std::to_string(c.tmpSizeBytes));
        }
        ::symlink("../run", (plan.root + "/var/run").c_str());
        if (!c.installerEnvironment) MakeDirs(plan.root + "/initrd");
        CopyHostEtc(plan);
        MakeDev(plan);
        MakeProc(plan);
        MakeVolumes(plan);
        WriteText(plan.root + "/etc.defaults/VERSION", KeyValueText(c.version), 0644);
        WriteText(plan.root + "/etc.defaults/keloinfo.conf", KeyValueText(c.keloinfo), 0644);
        PlaceStandins(plan);
        CopyFile(c.updaterBinary, plan.root + kUpdaterPath, 0755);

        // What the caller places may hold links of its own: from here on every path
        // is resolved inside the root.
        std::vector<int> sources;
        // Each host source is opened before EnterRoot, the only time its host path is reachable,
        // with O_NONBLOCK so that a FIFO cannot block the open; sources[i] belongs to c.copies[i].
        for (const auto &copy : c.copies) {
            if (!IsPlainAbsolute(copy.path)) throw Failure{"bad path " + copy.path};
            int fd = ::open(copy.hostPath.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
            if (fd < 0) Fail("open " + copy.hostPath);
            sources.push_back(fd);
        }
        EnterRoot(plan.root);
        for (size_t i = 0; i < sources.size(); ++i) {
            CopyFromFd(sources[i], c.copies[i].path);
            ::close(sources[i]);
        }
        // These paths are resolved inside the root, because the process has already entered it.
        for (const auto &f : c.files) {
            if (!IsPlainAbsolute(f.path)) throw Failure{"bad path " + f.path};
            WriteText(f.path, f.content, f.mode);
        }
        // What the unit holds before the run is on its disks, as on a unit that has been
        // running a while: a power cut during the run must not take the package away.
        for (const auto &v : c.volumes) {
            // The flush comes after every copy and write, so all of them reach the disks before
            // the run starts.
            int fd = ::open(v.mountPoint.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            if (fd < 0 || ::syncfs(fd) != 0) Fail("flush " + v.mountPoint);
            ::close(fd);
        }
        // The read-only remount comes after the copies and the flush, so content can still be
        // placed in those volumes first.
        for (const auto &v : c.volumes) {
            if (v.readOnly)
                Mount(nullptr, v.mountPoint, nullptr, MS_REMOUNT | MS_RDONLY | MS_NOSUID | MS_NODEV,
                      "");
        }
        BindSyslog(plan.syslogSocket);
    } catch (const Failure &f) {
        return f.what;
    } catch (const std::exception &e) {
        return e.what();
    }
    return {};
}

}  // namespace sim
