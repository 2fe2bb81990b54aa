/*
 * Attaches an image file to a free loop device through /dev/loop-control, in one LOOP_CONFIGURE
 * call with autoclear set, and detaches it again. LoopBackedBy scans /sys/block for a loop device
 * whose backing file is the given path.
 */
#include "sim/devices/loop_device.h"

#include <fcntl.h>
#include <linux/loop.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "internal/base/owners.h"
#include "internal/base/text_copy.h"

namespace sim {

std::unique_ptr<LoopDevice> LoopDevice::Attach(const std::string &image, std::string *error) {
    kelo::UniqueFd backing(::open(image.c_str(), O_RDWR | O_CLOEXEC));
    if (!backing.valid()) {
        *error = "cannot open " + image + ": " + std::strerror(errno);
        return nullptr;
    }
    kelo::UniqueFd control(::open("/dev/loop-control", O_RDWR | O_CLOEXEC));
    if (!control.valid()) {
        *error = std::string("cannot open /dev/loop-control: ") + std::strerror(errno);
        return nullptr;
    }
    // Another process may take the device between the query and the configuration
    // (two test runs at once): ask again.
    for (int attempt = 0; attempt < 64; ++attempt) {
        int n = ::ioctl(control.get(), LOOP_CTL_GET_FREE);
        if (n < 0) {
            *error = std::string("no free loop device: ") + std::strerror(errno);
            return nullptr;
        }
        std::string path = "/dev/loop" + std::to_string(n);
        kelo::UniqueFd dev(::open(path.c_str(), O_RDWR | O_CLOEXEC));
        if (!dev.valid()) {
            *error = "cannot open " + path + ": " + std::strerror(errno);
            return nullptr;
        }
        loop_config config{};
        config.fd = static_cast<__u32>(backing.get());
        // Autoclear has the kernel release the device once its last holder closes it.
        config.info.lo_flags = LO_FLAGS_AUTOCLEAR;
        // The name is cut to fit LO_NAME_SIZE; the kernel binds the file through config.fd.
        kelo::CopyCut(reinterpret_cast<char *>(config.info.lo_file_name), LO_NAME_SIZE, image);
        if (::ioctl(dev.get(), LOOP_CONFIGURE, &config) != 0) {
            // EBUSY means another process configured this device after the query, so the loop asks
            // for another free one.
            if (errno == EBUSY) continue;
            *error = "cannot attach " + image + " to " + path + ": " + std::strerror(errno);
            return nullptr;
        }
        struct stat st;
        ::fstat(dev.get(), &st);
        // The device descriptor moves into the object, which closes it in Detach; backing closes
        // on return.
        return std::unique_ptr<LoopDevice>(new LoopDevice(dev.release(), path, st.st_rdev, image));
    }
    *error = "every free loop device was taken by someone else";
    return nullptr;
}

void LoopDevice::Detach() {
    if (fd_ < 0) return;
    // Fails with ENXIO when autoclear has already released it; either way it is gone
    // once the last holder, this descriptor, closes.
    ::ioctl(fd_, LOOP_CLR_FD, 0);
    ::close(fd_);
    // A second Detach, such as from the destructor after Finish, then does nothing.
    fd_ = -1;
}

LoopDevice::~LoopDevice() {
    Detach();
}

// Paths are compared exactly as the kernel reports them, so a relative path does not match; an
// unreadable /sys/block yields false.
bool LoopBackedBy(const std::string &image) {
    std::error_code ec;
    for (const auto &entry : std::filesystem::directory_iterator("/sys/block", ec)) {
        std::ifstream in(entry.path() / "loop" / "backing_file");
        std::string backing;
        if (std::getline(in, backing) && backing == image) return true;
    }
    return false;
}

}  // namespace sim
