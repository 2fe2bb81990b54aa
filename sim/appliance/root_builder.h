// Builds the appliance root. Runs in the keeper process, PID 1 of the appliance's
// private PID, mount and IPC namespaces, before anything runs inside.
#pragma once

#include <sys/types.h>

#include <string>
#include <utility>
#include <vector>

#include "sim/appliance/appliance.h"

namespace sim {

struct RootPlan {
    const ApplianceConfig *config = nullptr;
    std::string root;  // host path of the root's mount point
    std::string ovl;   // host path for the writable layers over the host's programs
    std::vector<std::pair<std::string, dev_t>> blockNodes;  // "/dev/keloboot2" -> loop device
    std::vector<std::pair<std::string, std::string>> volumeDevices;  // "/volume1" -> /dev/loopN
    int syslogSocket = -1;  // bound at /dev/log inside the root
};

// Mounts and fills the root and makes it the root of the calling process's mount
// namespace (the host's tree is no longer reachable from there).
// Returns "" or the reason of the failure.
[[nodiscard]] std::string BuildRoot(const RootPlan &plan);

// The first name under a host path (the path itself followed, links below it not) that a
// copy into the appliance refuses: a FIFO, a device or a socket, as "PATH: a FIFO";
// "" when there is none (or the path does not exist: the copy says so).
[[nodiscard]] std::string UncopyableIn(const std::string &hostPath);

// Rejects paths that are not absolute or that climb with "..".
[[nodiscard]] bool IsPlainAbsolute(const std::string &path);

}  // namespace sim
