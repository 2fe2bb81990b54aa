// The block log under a real loop device and a real file system: every write and every
// flush the device makes is in the log, in order, and the log replayed onto the image as
// it was gives the image as it is.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "internal/base/fd_io.h"
#include "internal/base/owners.h"
#include "internal/proc/spawn.h"
#include "sim/devices/block_log_format.h"
#include "sim/devices/crash_states.h"
#include "sim/devices/ext2_image.h"
#include "sim/devices/host_tools.h"
#include "sim/devices/logged_disk.h"
#include "unit/isolated_child.h"

namespace {

using kelo::testing::ChildChecks;

// A private directory named as the simulator's own, so that a loop device or a mount
// left behind is found by the leftover check.
class ScratchDir {
  public:
    ScratchDir() {
        char pattern[] = "/tmp/kelo-sim.blocklog.XXXXXX";
        if (::mkdtemp(pattern) != nullptr) path_ = pattern;
    }
    ~ScratchDir() {
        std::error_code ec;
        if (!path_.empty()) std::filesystem::remove_all(path_, ec);
    }
    [[nodiscard]] const std::string &path() const { return path_; }
    [[nodiscard]] std::string operator/(const std::string &name) const {
        return path_ + "/" + name;
    }

  private:
    std::string path_;
};

// Compares two files a block at a time.
bool SameBytes(const std::string &a, const std::string &b, std::string *why) {
    kelo::UniqueFd fa(::open(a.c_str(), O_RDONLY | O_CLOEXEC)),
        fb(::open(b.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fa.valid() || !fb.valid()) {
        *why = "cannot open";
        return false;
    }
    std::vector<char> ba(1 << 16), bb(1 << 16);
    for (uint64_t at = 0;; at += ba.size()) {
        ssize_t na = ::pread(fa.get(), ba.data(), ba.size(), static_cast<off_t>(at));
        ssize_t nb = ::pread(fb.get(), bb.data(), bb.size(), static_cast<off_t>(at));
        if (na != nb ||
            (na > 0 && std::memcmp(ba.data(), bb.data(), static_cast<size_t>(na)) != 0)) {
            *why = "they differ from byte " + std::to_string(at) + " on";
            return false;
        }
        if (na <= 0) return na == 0;
    }
}

std::vector<sim::BlockRecord> Records(const std::string &log, std::string *error) {
    std::vector<sim::BlockRecord> out;
    auto reader = sim::BlockLogReader::Open(log, error);
    if (reader == nullptr) return out;
    sim::BlockRecord r;
    while (reader->Next(&r, error) == 1) out.push_back(r);
    return out;
}

// A file of an ext2 image, read without mounting it.
std::string FileInImage(const std::string &image, const std::string &path) {
    kelo::Command cat;
    cat.argv = {sim::FindHostTool("debugfs"), "-R", "cat " + path, image};
    std::string out;
    return kelo::RunCapture(cat, &out).Succeeded() ? out : "(debugfs failed)";
}

// A blank image of `size` bytes in dir, served through a block log with a loop device on it.
std::unique_ptr<sim::LoggedDisk> StartDisk(const ScratchDir &dir, uint64_t size,
                                           std::string *error) {
    if (dir.path().empty() || !sim::MakeBlankImage(dir / "disk.img", size, error)) return nullptr;
    auto disk = sim::LoggedDisk::Start(dir / "disk.img", dir.path(), "disk", error);
    if (disk == nullptr) *error = "start: " + *error;
    return disk;
}

std::string SkipReason() {
    if (::geteuid() != 0) return "needs root";
    std::string why = sim::BlockLog::Unavailable();
    if (!why.empty()) return "no block log on this machine: " + why;
    if (::access("/dev/loop-control", F_OK) != 0) return "no loop devices on this machine";
    return "";
}

#define SKIP_WITHOUT_BLOCK_LOG()                   \
    do {                                           \
        std::string skip_ = SkipReason();          \
        if (!skip_.empty()) GTEST_SKIP() << skip_; \
    } while (0)

// A file system made, written, flushed and unmounted on a loop device over the served
// image.
TEST(BlockLog, RecordsAFileSystemsWritesAndFlushesInOrder) {
    SKIP_WITHOUT_BLOCK_LOG();
    KELO_RUN_ISOLATED([]() -> std::string {
        ChildChecks check;
        ScratchDir dir;
        std::string error;
        const std::string image = dir / "disk.img";
        auto disk = StartDisk(dir, 16 << 20, &error);
        if (disk == nullptr) return error;
        const std::string device = disk->Device().Path();

        kelo::Command mkfs;
        mkfs.argv = {sim::FindHostTool("mke2fs"), "-q", "-F", "-t", "ext2", device};
        check.True(kelo::RunCommand(mkfs).Succeeded(), "mke2fs on the loop device");
        const std::string mnt = dir / "mnt";
        ::mkdir(mnt.c_str(), 0700);
        check.Eq(::mount(device.c_str(), mnt.c_str(), "ext2", 0, nullptr), 0, "mount");
        const std::string content(8192, 'K');
        {
            kelo::UniqueFd f(
                ::open((mnt + "/hello").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
            check.True(f.valid() && kelo::WriteAll(f.get(), content) && ::fsync(f.get()) == 0,
                       "write and fsync a file");
            // On ext2 the file's name is made durable by a sync of its directory.
            kelo::UniqueFd d(::open(mnt.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
            check.True(d.valid() && ::fsync(d.get()) == 0, "fsync the directory");
        }
        const size_t durable = Records(disk->LogPath(), &error).size();
        check.Eq(::umount(mnt.c_str()), 0, "umount");
        check.True(disk->Finish(&error), "finish: " + error);

        std::vector<sim::BlockRecord> records = Records(disk->LogPath(), &error);
        check.True(error.empty(), "the log reads whole: " + error);
        auto reader = sim::BlockLogReader::Open(disk->LogPath(), &error);
        // The file's data is written, then the fsync flushes the device; the unmount
        // writes more and flushes again.
        size_t contentAt = SIZE_MAX, flushAfter = SIZE_MAX, writes = 0;
        for (size_t i = 0; i < records.size(); ++i) {
            const sim::BlockRecord &r = records[i];
            if (r.IsWrite()) {
                ++writes;
                std::string bytes(r.length, '\0');
                if (reader == nullptr || !reader->ReadData(r, 0, bytes.data(), r.length, &error)) {
                    break;
                }
                if (contentAt == SIZE_MAX &&
                    bytes.find(content.substr(0, 4096)) != std::string::npos) {
                    contentAt = i;
                }
            } else if (r.IsBarrier() && contentAt != SIZE_MAX && flushAfter == SIZE_MAX) {
                flushAfter = i;
            }
        }
        check.True(writes > 10, "mke2fs's writes are logged: " + std::to_string(writes));
        check.True(contentAt != SIZE_MAX, "the file's bytes are in a write");
        check.True(flushAfter != SIZE_MAX, "a flush follows the file's bytes");
        check.True(!records.empty() && records.back().IsBarrier(), "the unmount ends with a flush");

        auto states = sim::CrashStates::Open(disk->Before(), disk->LogPath(), &error);
        if (states == nullptr) return check.Failures() + "crash states: " + error;
        check.True(states->Replay(states->Records(), dir / "replayed.img", &error),
                   "replay: " + error);
        check.True(SameBytes(dir / "replayed.img", image, &error),
                   "the replayed log gives the final image: " + error);

        // A cut right after the syncs: nothing in flight, and the file is on the medium.
        sim::CrashStatePlan plan;
        check.True(states->Plan(durable, {}, dir.path(), &plan, &error), "plan: " + error);
        check.Eq(plan.inFlight.size(), 0u, "writes in flight after the syncs");
        check.Eq(plan.distinct.size(), 1u, "states after the syncs");
        if (plan.distinct.size() == 1 &&
            states->Build(plan, plan.distinct[0], dir / "durable.img", &error)) {
            check.True(FileInImage(dir / "durable.img", "/hello") == content,
                       "the file is whole in the state after the syncs");
        }
        return check.Failures();
    });
}

// Each flush the device is asked for reaches the log as exactly one fsync, right after
// the writes it covers.
TEST(BlockLog, EachDeviceFlushIsOneFsync) {
    SKIP_WITHOUT_BLOCK_LOG();
    KELO_RUN_ISOLATED([]() -> std::string {
        ChildChecks check;
        ScratchDir dir;
        std::string error;
        auto disk = StartDisk(dir, 1 << 20, &error);
        if (disk == nullptr) return error;
        kelo::UniqueFd dev(::open(disk->Device().Path().c_str(), O_RDWR | O_DIRECT | O_CLOEXEC));
        void *block = nullptr;
        if (!dev.valid() || ::posix_memalign(&block, 4096, 4096) != 0) return "open the device";
        std::unique_ptr<void, kelo::FreeDeleter> owner(block);
        std::memset(block, 'F', 4096);

        struct Step {
            const char *what;
            int (*act)(int fd, void *block);
            std::vector<std::string> expect;  // the records it appends
        } steps[] = {
            {"a write",
             [](int fd, void *b) { return int(::pwrite(fd, b, 4096, 8192) == 4096) - 1; },
             {"write 4096 at 8192"}},
            {"fsync", [](int fd, void *) { return ::fsync(fd); }, {"fsync"}},
            {"fsync with nothing written", [](int fd, void *) { return ::fsync(fd); }, {"fsync"}},
            {"fdatasync", [](int fd, void *) { return ::fdatasync(fd); }, {"fsync"}},
            {"two writes",
             [](int fd, void *b) {
                 return int(::pwrite(fd, b, 4096, 0) == 4096 &&
                            ::pwrite(fd, b, 4096, 65536) == 4096) -
                        1;
             },
             {"write 4096 at 0", "write 4096 at 65536"}},
            {"fsync after them", [](int fd, void *) { return ::fsync(fd); }, {"fsync"}},
            // Two flushes: the write goes down as FUA, which the loop device (no FUA of
            // its own) completes with a flush after it, and the sync that follows the
            // write asks for another.
            {"a write with RWF_DSYNC",
             [](int fd, void *b) {
                 struct iovec v = {b, 4096};
                 return int(::pwritev2(fd, &v, 1, 12288, RWF_DSYNC) == 4096) - 1;
             },
             {"write 4096 at 12288", "fsync", "fsync"}},
        };
        size_t seen = Records(disk->LogPath(), &error).size();
        for (const Step &s : steps) {
            check.Eq(s.act(dev.get(), block), 0, s.what);
            std::vector<sim::BlockRecord> records = Records(disk->LogPath(), &error);
            std::string got;
            for (size_t i = seen; i < records.size(); ++i) {
                got += sim::DescribeBlockRecord(records[i]) + ";";
            }
            std::string want;
            for (const std::string &e : s.expect) want += e + ";";
            check.Eq(got, want, s.what);
            seen = records.size();
        }
        dev.reset();
        check.True(disk->Finish(&error), "finish: " + error);
        return check.Failures();
    });
}

}  // namespace
