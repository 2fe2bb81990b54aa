// The block log where kelo-sim was built without libfuse3: never available.
#include "sim/devices/block_log.h"

namespace sim {

struct BlockLog::Server {};

std::string BlockLog::Unavailable() {
    return "built without libfuse3";
}

BlockLog::BlockLog(std::string served, std::string log, std::unique_ptr<Server> server)
    : served_(std::move(served)), log_(std::move(log)), server_(std::move(server)) {}

// Always fails with Unavailable() in *error, so LoggedDisk::Start returns null before attaching a
// loop device.
std::unique_ptr<BlockLog> BlockLog::Serve(const std::string &, const std::string &,
                                          const std::string &, std::string *error) {
    *error = Unavailable();
    return nullptr;
}

// With no server running, stopping succeeds without touching *error.
bool BlockLog::Stop(std::string *) {
    return true;
}

BlockLog::~BlockLog() = default;

}  // namespace sim
