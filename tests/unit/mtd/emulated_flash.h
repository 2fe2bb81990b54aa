// A flash for unit tests: one image of erase blocks cut into partitions, whose devices
// /dev/mtd0, /dev/mtd1 ... under the test root are plain files holding each partition's
// bytes. It answers the flash requests (device information, and the MSys driver's
// format, partition and partition table) as the drivers do: re-partitioning leaves the
// bytes where they were on the flash and cuts the image anew.
#pragma once

#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "internal/dev/device_ioctl.h"
#include "internal/dev/mtd_device.h"
#include "unit/sys_root.h"
#include "unit/temp_dir.h"

namespace kelo::testing {

class EmulatedFlash {
  public:
    struct Partition {
        std::string name;
        uint32_t blocks;
        uint32_t dataLength;
    };

    EmulatedFlash(const SysRoot &root, uint32_t eraseBlock, std::vector<Partition> partitions)
        : root_(root), eraseBlock_(eraseBlock), parts_(std::move(partitions)) {
        uint64_t total = 0;
        for (const auto &p : parts_) total += uint64_t{p.blocks} * eraseBlock_;
        image_.resize(total);
        std::mt19937 random(7);
        for (size_t i = 0; i + 4 <= image_.size(); i += 4) {
            uint32_t word = random();
            std::memcpy(&image_[i], &word, 4);
        }
        std::filesystem::create_directories(root_.At("/dev"));
        Cut();
        kelo::test::SetIoctlBackend(
            [this](int fd, unsigned long number, void *arg) { return Serve(fd, number, arg); });
    }
    ~EmulatedFlash() { kelo::test::SetIoctlBackend({}); }
    EmulatedFlash(const EmulatedFlash &) = delete;
    EmulatedFlash &operator=(const EmulatedFlash &) = delete;

    [[nodiscard]] std::string Device(size_t k) const {
        return root_.At("/dev/mtd") + std::to_string(k);
    }
    [[nodiscard]] uint64_t Start(size_t k) const {
        uint64_t start = 0;
        for (size_t i = 0; i < k; ++i) start += uint64_t{parts_[i].blocks} * eraseBlock_;
        return start;
    }
    [[nodiscard]] uint64_t Size(size_t k) const { return uint64_t{parts_[k].blocks} * eraseBlock_; }
    [[nodiscard]] const std::vector<Partition> &Partitions() const { return parts_; }

    // The bytes of partition k as the flash holds them now.
    [[nodiscard]] std::string Content(size_t k) {
        Gather();
        return image_.substr(Start(k), Size(k));
    }
    // The bytes of every partition.
    [[nodiscard]] std::vector<std::string> Contents() {
        Gather();
        std::vector<std::string> all;
        for (size_t k = 0; k < parts_.size(); ++k) all.push_back(image_.substr(Start(k), Size(k)));
        return all;
    }
    // A device file grown past its partition: on a real flash that write fails.
    [[nodiscard]] std::string Overrun() const {
        for (size_t k = 0; k < parts_.size(); ++k) {
            std::error_code ec;
            auto size = std::filesystem::file_size(Device(k), ec);
            if (!ec && size > Size(k)) return parts_[k].name;
        }
        return {};
    }

    std::vector<uint32_t> formats;                           // unit counts
    std::vector<std::array<uint32_t, 8>> partitionRequests;  // block counts
    std::vector<std::string> infoDevices;                    // devices asked for information
    unsigned long failing = 0;                               // a request that fails with EIO

  private:
    // Takes what was written to the device files back into the image.
    void Gather() {
        for (size_t k = 0; k < parts_.size(); ++k) {
            std::string bytes = ReadFile(Device(k));
            image_.replace(Start(k), std::min<uint64_t>(bytes.size(), Size(k)), bytes, 0,
                           std::min<uint64_t>(bytes.size(), Size(k)));
        }
    }
    void Cut() {
        for (size_t k = 0; k < parts_.size(); ++k) {
            std::ofstream(Device(k), std::ios::binary | std::ios::trunc)
                << image_.substr(Start(k), Size(k));
        }
    }
    int DeviceOf(int fd) const {
        char link[PATH_MAX];
        std::string proc = "/proc/self/fd/" + std::to_string(fd);
        ssize_t n = ::readlink(proc.c_str(), link, sizeof link - 1);
        if (n < 0) return -1;
        std::string path(link, static_cast<size_t>(n));
        for (size_t k = 0; k < parts_.size(); ++k) {
            if (path == Device(k)) return static_cast<int>(k);
        }
        return -1;
    }
    int Serve(int fd, unsigned long number, void *arg) {
        int k = DeviceOf(fd);
        if (number == failing || k < 0) {
            errno = k < 0 ? ENOTTY : EIO;
            return -1;
        }
        if (number == kelo::kMtdGetInfo) {
            infoDevices.push_back(parts_[k].name);
            auto *info = static_cast<struct mtd_info_user *>(arg);
            info->type = MTD_NORFLASH;
            info->flags = MTD_CAP_NORFLASH;
            info->size = static_cast<uint32_t>(Size(k));
            info->erasesize = eraseBlock_;
            info->writesize = 1;
            return 0;
        }
        // The MSys driver answers on its first device only, which must be writable.
        if (k != 0 || (::fcntl(fd, F_GETFL) & O_ACCMODE) != O_RDWR) {
            errno = EBADF;
            return -1;
        }
        if (number == kelo::kMsysGetPartitionTable) {
            auto *table = static_cast<kelo::MsysPartitionEntry *>(arg);
            for (size_t i = 0; i < 8 && i < parts_.size(); ++i) {
                table[i] = {static_cast<uint32_t>(Size(i)), parts_[i].dataLength};
            }
            return 0;
        }
        if (number == kelo::kMsysFormat) {
            formats.push_back(static_cast<uint32_t>(reinterpret_cast<uintptr_t>(arg)));
            return 0;
        }
        if (number == kelo::kMsysPartition) {
            std::array<uint32_t, 8> blocks;
            std::memcpy(blocks.data(), arg, sizeof blocks);
            partitionRequests.push_back(blocks);
            uint64_t sum = 0;
            for (uint32_t b : blocks) sum += b;
            if (sum * eraseBlock_ != image_.size() || formats.empty()) {
                errno = EINVAL;
                return -1;
            }
            Gather();
            for (size_t i = 0; i < parts_.size(); ++i) parts_[i].blocks = blocks[i];
            Cut();
            return 0;
        }
        errno = ENOTTY;
        return -1;
    }

    const SysRoot &root_;
    uint32_t eraseBlock_;
    std::vector<Partition> parts_;
    std::string image_;
};

}  // namespace kelo::testing
