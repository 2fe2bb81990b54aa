#include "sim/appliance/appliance.h"

#include <fcntl.h>
#include <signal.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "internal/base/fd_io.h"
#include "internal/base/owners.h"
#include "internal/files/sparse_copy.h"
#include "internal/proc/spawn.h"
#include "sim/appliance/process_tools.h"
#include "sim/devices/sparse_copy.h"
#include "sim/devices/volume_image.h"

namespace sim {

using namespace detail;
namespace fs = std::filesystem;

namespace {

// A copy of a medium's image beside the others, holes kept; an earlier cut's is replaced.
void CopyImage(const std::string &from, const std::string &to) {
    std::string error;
    if (::unlink(to.c_str()) != 0 && errno != ENOENT)
        throw std::runtime_error("cannot replace " + to + ": " + std::strerror(errno));
    if (!SparseCopy(from, to, &error)) throw std::runtime_error(error);
}

// Zeros on a loop device where its copy has a hole: a discard, which the loop device
// turns into a hole of its image file, or else written zeros.
bool ZeroOnDevice(int dev, off_t start, off_t length) {
    uint64_t range[2] = {static_cast<uint64_t>(start), static_cast<uint64_t>(length)};
    if (::ioctl(dev, BLKDISCARD, range) == 0) return true;
    static const std::vector<char> zeros(1 << 20);
    for (off_t piece; length > 0; start += piece, length -= piece) {
        piece = std::min<off_t>(length, static_cast<off_t>(zeros.size()));
        if (!kelo::PwriteAll(dev, zeros.data(), static_cast<size_t>(piece), start)) return false;
    }
    return true;
}

// A mount point as /proc/PID/mountinfo writes it: blanks, tabs, line ends and backslashes
// as \ooo.
std::string MountPointOf(const std::string &field) {
    std::string out;
    for (size_t i = 0; i < field.size(); ++i) {
        if (field[i] == '\\' && i + 3 < field.size() &&
            field.find_first_not_of("01234567", i + 1) >= i + 4) {
            out += static_cast<char>(std::stoi(field.substr(i + 1, 3), nullptr, 8));
            i += 3;
        } else {
            out += field[i];
        }
    }
    return out;
}

// The mounts of these devices in a mountinfo table, each with its device.
std::vector<std::pair<dev_t, std::string>> MountsOf(std::istream &mountinfo,
                                                    const std::vector<dev_t> &devices) {
    std::vector<std::pair<dev_t, std::string>> mounts;
    for (std::string line; std::getline(mountinfo, line);) {
        std::istringstream fields(line);
        std::string id, parent, devno, root, mountPoint;
        fields >> id >> parent >> devno >> root >> mountPoint;
        unsigned major = 0, minor = 0;
        if (std::sscanf(devno.c_str(), "%u:%u", &major, &minor) != 2) continue;
        const dev_t dev = makedev(major, minor);
        if (std::find(devices.begin(), devices.end(), dev) != devices.end())
            mounts.emplace_back(dev, MountPointOf(mountPoint));
    }
    return mounts;
}

}  // namespace

// Writes back what this appliance's file systems and devices hold, and nothing of anyone
// else's: sync() would flush every file system of this machine, another rehearsal's
// appliance among them, and change what a cut there finds. The run's mounts may live in
// a mount namespace of its own (the tool makes one): each process's mounts are reached
// through its own root.
void Appliance::FlushMedia() {
    std::vector<dev_t> devices;
    for (const auto &d : disks_) devices.push_back(d->loop->Device());
    std::vector<dev_t> flushed;
    std::vector<pid_t> pids = {keeper_};
    for (const auto &[pid, name] : Processes()) pids.push_back(pid);
    for (pid_t pid : pids) {
        const std::string proc = "/proc/" + std::to_string(pid);
        kelo::UniqueFd root(::open((proc + "/root").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        std::ifstream in(proc + "/mountinfo");
        if (!root.valid()) continue;
        for (const auto &[dev, where] : MountsOf(in, devices)) {
            if (std::find(flushed.begin(), flushed.end(), dev) != flushed.end()) continue;
            // Resolved inside that root, as its processes see it; nothing there leads out.
            kelo::UniqueFd top(OpenBeneath(root.get(), where, O_RDONLY | O_DIRECTORY));
            struct stat st {};
            if (top.valid() && ::fstat(top.get(), &st) == 0 && st.st_dev == dev &&
                ::syncfs(top.get()) == 0)
                flushed.push_back(dev);
        }
    }
    // What reached a device's own cache (metadata, a program writing the device itself) and
    // then its backing file.
    for (const auto &d : disks_) {
        kelo::UniqueFd node(::open(d->loop->Path().c_str(), O_RDONLY | O_CLOEXEC));
        if (node.valid()) (void)::fsync(node.get());
        kelo::UniqueFd image(::open(d->loop->Image().c_str(), O_RDONLY | O_CLOEXEC));
        if (image.valid()) (void)::fsync(image.get());
    }
}

void Appliance::CutPower(const PowerCut &when, PowerCutResult *cut) {
    cut->happened = true;
    // Everything of the run stops where it stands; the one call at the moment is held
    // by the watch and never made. Stopping twice catches a child forked meanwhile.
    for (int round = 0; round < 2; ++round) {
        for (const auto &[pid, name] : Processes()) ::kill(pid, SIGSTOP);
    }
    // The medium is the loop device's backing file: it holds what the file systems
    // handed to the device. Dirty pages still in the page cache (file data, and
    // metadata in the block device's own cache) had not reached it, and a real cut
    // loses them; reading /dev/loopN through its cache would wrongly include them.
    // The other bound: everything the run wrote had reached the media.
    if (when.flushed) FlushMedia();
    std::string dir = base_ + "/cut";
    fs::create_directories(dir);
    std::vector<std::pair<Disk *, std::string>> copies;
    for (const auto &d : disks_) {
        std::string copy = dir + "/" + fs::path(d->device).filename().string() + ".img";
        CopyImage(d->loop->Image(), copy);
        copies.emplace_back(d.get(), copy);
    }
    for (int round = 0; round < 50; ++round) {
        auto alive = Processes();
        if (alive.empty()) break;
        for (const auto &[pid, name] : alive) ::kill(pid, SIGKILL);
        ::usleep(20000);
    }
    // Mounts made in the appliance's own namespace fall with the power too.
    std::vector<dev_t> devices;
    for (const auto &[disk, copy] : copies) devices.push_back(disk->loop->Device());
    // Inside the appliance's PID namespace, where its /proc describes the caller.
    pid_t unmounter = ForkInside(true, {}, [&devices]() -> int {
        std::ifstream in("/proc/self/mountinfo");
        for (const auto &[dev, point] : MountsOf(in, devices)) ::umount2(point.c_str(), MNT_DETACH);
        return 0;
    });
    int unmounted = 0;
    while (::waitpid(unmounter, &unmounted, 0) < 0 && errno == EINTR) {
    }
    // The run's mounts go with its mount namespace, each one flushing what it held onto
    // the live device; the copies are put back only once nobody has the device mounted.
    for (auto &[disk, copy] : copies) {
        MediumAfterCut m;
        m.medium = disk->device;
        const PartitionConfig *config = &config_.boot;
        if (disk->device == config_.factory.device) config = &config_.factory;
        for (const auto &p : config_.disks) {
            if (p.device == disk->device) config = &p;
        }
        // A data volume is ext4: its journal is replayed when the unit mounts it again. The
        // boot checks the boot and factory partitions only as the unit's boot scripts say,
        // the system partition as its root file system.
        const bool bootDevice =
            disk->device == config_.boot.device || disk->device == config_.factory.device;
        const BootCheck check = bootDevice ? config_.bootCheck : BootCheck::Preen;
        if (disk->volume)
            m.check = "journal replay";
        else if (config->fs == PartitionFs::Ext2)
            m.check = BootCheckText(check);
        if (check == BootCheck::Preen && !disk->volume && config->fs == PartitionFs::Ext2) {
            kelo::Command fsck;
            fsck.argv = {"/sbin/e2fsck", "-p", copy};
            fsck.err = kelo::Redirect::ToStdout();
            std::string out;
            kelo::ChildStatus st = kelo::RunCapture(fsck, &out);
            m.fsckStatus = st.state == kelo::ChildStatus::State::Exited ? st.exitStatus : 8;
            m.repairs = RepairLines(out);
        }
        kelo::UniqueFd dev;
        for (int tries = 0; tries < 500 && !dev.valid(); ++tries) {
            dev.reset(::open(disk->loop->Path().c_str(), O_WRONLY | O_EXCL | O_CLOEXEC));
            if (!dev.valid()) ::usleep(20000);
        }
        if (!dev.valid())
            throw std::runtime_error("after the cut " + disk->device + " stays in use");
        kelo::UniqueFd image(::open(copy.c_str(), O_RDONLY | O_CLOEXEC));
        if (!image.valid() || !kelo::CopySparse(image.get(), dev.get(), ZeroOnDevice) ||
            ::fsync(dev.get()) != 0)
            throw std::runtime_error("cannot put the copy back on " + disk->device);
        cut->media.push_back(std::move(m));
    }
    // The unit that starts again mounts its volumes where they were (ext4 replays its journal).
    for (const auto &v : config_.volumes) {
        if (v.fs == VolumeFs::Tmpfs) {
            cut->media.push_back({v.mountPoint, "", -1, {}});
            continue;
        }
        // Inside, the root is the appliance's own and its /dev holds no node of the
        // volume's loop device: the device is reached through a descriptor opened here.
        kelo::UniqueFd node(::open(LoopPath(v.mountPoint).c_str(), O_RDONLY | O_CLOEXEC));
        if (!node.valid())
            throw std::runtime_error("after the cut " + v.mountPoint + " has no device");
        const std::string source = "/proc/self/fd/" + std::to_string(node.get());
        const std::string target = v.mountPoint;
        bool readOnly = v.readOnly;
        pid_t mounter = ForkInside(true, {node.get()}, [&]() -> int {
            if (MountVolume(source, target) != 0) return 1;
            if (readOnly && ::mount(nullptr, target.c_str(), nullptr,
                                    MS_REMOUNT | MS_RDONLY | MS_NOSUID | MS_NODEV, nullptr) != 0)
                return 1;
            return 0;
        });
        int status = 0;
        while (::waitpid(mounter, &status, 0) < 0 && errno == EINTR) {
        }
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
            throw std::runtime_error("after the cut " + v.mountPoint + " cannot be mounted again");
    }
    // A unit that starts again has its install flag down.
    try {
        WriteFile(kInstallFlagFile, "0");
    } catch (const std::runtime_error &) {
    }
}

}  // namespace sim
