/*
 * Returns the first executable match for a name in a fixed list of system directories, or an empty
 * string.
 */
#include "sim/devices/host_tools.h"

#include <unistd.h>

namespace sim {

std::string FindHostTool(const std::string &name) {
    for (const char *dir :
         {"/usr/sbin", "/usr/bin", "/sbin", "/bin", "/usr/local/sbin", "/usr/local/bin"}) {
        std::string path = std::string(dir) + "/" + name;
        if (::access(path.c_str(), X_OK) == 0) return path;
    }
    return {};
}

}  // namespace sim
