/*
 * Maps each SysPath to its fixed path, or, once a test root is set, to that root joined with it.
 */
#include "internal/base/sys_paths.h"

#include <array>
#include <string>

namespace kelo {
namespace {

constexpr std::array<const char *, static_cast<size_t>(SysPath::Count)> kRealPaths = {
#define KELO_SYS_PATH_VALUE(name, path) path,
    KELO_SYS_PATHS(KELO_SYS_PATH_VALUE)
#undef KELO_SYS_PATH_VALUE
};

std::array<std::string, static_cast<size_t>(SysPath::Count)> g_rooted;
bool g_useRoot = false;

}  // namespace

const char *SysPathGet(SysPath which) {
    auto i = static_cast<size_t>(which);
    return g_useRoot ? g_rooted[i].c_str() : kRealPaths[i];
}

namespace test {
void SetSysPathRoot(const char *root) {
    g_useRoot = root != nullptr;
    for (size_t i = 0; i < kRealPaths.size(); ++i) {
        // A root of "/t" turns "/dev/null" into "/t/dev/null"; with nullptr the copies are emptied
        // and the real table is used.
        g_rooted[i] = g_useRoot ? std::string(root) + kRealPaths[i] : std::string();
    }
}
}  // namespace test

}  // namespace kelo
