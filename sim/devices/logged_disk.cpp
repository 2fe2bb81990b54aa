/*
 * Start saves a copy of the image, serves the image through a block log and attaches a loop device
 * on the served file. Finish detaches the device before stopping the log.
 */
#include "sim/devices/logged_disk.h"

#include "internal/base/owners.h"
#include "sim/devices/sparse_copy.h"

namespace sim {

std::unique_ptr<LoggedDisk> LoggedDisk::Start(const std::string &image, const std::string &dir,
                                              const std::string &name, std::string *error) {
    const std::string before = dir + "/" + name + ".before";
    if (!SparseCopy(image, before, error)) return nullptr;
    // Removes the before-copy if serving or attaching fails; released once both succeed.
    kelo::TempFileGuard unused(before);
    std::unique_ptr<BlockLog> log = BlockLog::Serve(image, dir, name, error);
    if (log == nullptr) return nullptr;
    std::unique_ptr<LoopDevice> loop = LoopDevice::Attach(log->Served(), error);
    if (loop == nullptr) return nullptr;
    unused.release();
    return std::unique_ptr<LoggedDisk>(new LoggedDisk(before, std::move(log), std::move(loop)));
}

bool LoggedDisk::Finish(std::string *error) {
    loop_->Detach();
    return log_->Stop(error);
}

}  // namespace sim
