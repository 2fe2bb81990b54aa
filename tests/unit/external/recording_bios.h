// A BIOS device for unit tests: /dev/kelobios under the test root is a plain file, and
// every request made on it is recorded with the bytes of its argument.
#pragma once

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "internal/dev/bios_device.h"
#include "internal/dev/device_ioctl.h"
#include "unit/sys_root.h"

namespace kelo::testing {

class RecordingBios {
  public:
    struct Request {
        unsigned long number;
        std::string arg;  // the argument's bytes as the driver received them
        bool readWrite;   // the device was opened read-write
    };

    explicit RecordingBios(const SysRoot &root) {
        root.Write("dev/kelobios", "");
        kelo::test::SetIoctlBackend(
            [this](int fd, unsigned long number, void *arg) { return Serve(fd, number, arg); });
    }
    ~RecordingBios() { kelo::test::SetIoctlBackend({}); }
    RecordingBios(const RecordingBios &) = delete;
    RecordingBios &operator=(const RecordingBios &) = delete;

    std::vector<Request> requests;
    uint8_t clock[7] = {};      // what the read-clock request answers
    unsigned long failing = 0;  // a request number that fails with EIO

    // The schedule of the index-th request, which must be a set-auto-power-on.
    [[nodiscard]] KELOPowerOnSchedule ScheduleAt(size_t index) const {
        KELOPowerOnSchedule s{};
        if (index < requests.size() && requests[index].arg.size() == sizeof s) {
            std::memcpy(&s, requests[index].arg.data(), sizeof s);
        }
        return s;
    }
    [[nodiscard]] kelo::BiosHwCommand CommandAt(size_t index) const {
        kelo::BiosHwCommand c{};
        if (index < requests.size() && requests[index].arg.size() == sizeof c) {
            std::memcpy(&c, requests[index].arg.data(), sizeof c);
        }
        return c;
    }

  private:
    int Serve(int fd, unsigned long number, void *arg) {
        if (number == kelo::kBiosReadClock) std::memcpy(arg, clock, sizeof clock);
        bool rw = (::fcntl(fd, F_GETFL) & O_ACCMODE) == O_RDWR;
        requests.push_back({number, std::string(static_cast<char *>(arg), _IOC_SIZE(number)), rw});
        if (number == failing) {
            errno = EIO;
            return -1;
        }
        return 0;
    }
};

}  // namespace kelo::testing
