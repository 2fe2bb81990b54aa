// A loop device that owns its attachment. It is attached with autoclear and its
// descriptor is held, so the kernel detaches it by itself should this process die
// without running destructors; Detach() and the destructor do it at once.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>

namespace sim {

class LoopDevice {
  public:
    // Attaches the image to a free loop device; on failure returns null and sets *error.
    [[nodiscard]] static std::unique_ptr<LoopDevice> Attach(const std::string &image,
                                                            std::string *error);
    ~LoopDevice();
    LoopDevice(const LoopDevice &) = delete;
    LoopDevice &operator=(const LoopDevice &) = delete;

    [[nodiscard]] const std::string &Path() const { return path_; }  // /dev/loopN on the host
    [[nodiscard]] dev_t Device() const { return dev_; }
    [[nodiscard]] const std::string &Image() const { return image_; }
    void Detach();

  private:
    LoopDevice(int fd, std::string path, dev_t dev, std::string image)
        : fd_(fd), path_(std::move(path)), dev_(dev), image_(std::move(image)) {}
    int fd_;
    std::string path_;
    dev_t dev_;
    std::string image_;
};

// True when a loop device of this host still has the image as its backing file.
[[nodiscard]] bool LoopBackedBy(const std::string &image);

}  // namespace sim
