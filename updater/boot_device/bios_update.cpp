// The BIOS update: the flash tool's kernel modules put in place and loaded, the tool run
// on the package's image, the modules unloaded again on every path.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "internal/base/fd_io.h"
#include "internal/base/log.h"
#include "internal/base/owners.h"
#include "internal/base/sys_paths.h"
#include "internal/proc/spawn.h"
#include "internal/proc/termination.h"
#include "kelo/err.h"
#include "kelo/proc.h"
#include "updater/boot_device/boot_device_stage.h"

namespace {

constexpr const char *kFlashTool = "H2OFFT-Lx64";
constexpr const char *kPlatformIni = "platform.ini";
constexpr const char *kBiosImage = "bios.ROM";

// Installed names under /lib/modules, the package's generic builds, the builds for
// kernel release 3.2.40, and the names the loaded modules go by.
struct Module {
    const char *installed;
    const char *build3240;
    const char *loaded;
};
constexpr Module kModules[] = {
    {"isfl_drv_x64.ko", "isfl_drv_x64_3_2_40.ko", "isfl_drv"},
    {"lfdd_drv.ko", "lfdd_drv_3_2_40.ko", "lfdd_drv"},
};
constexpr const char *kRelease3240 = "3.2.40";

// The flash tool's exit codes that mean the image was taken.
bool FlashSucceeded(int code) {
    return code == 0 || code == 5 || code == 7;
}

std::string InstalledPath(const Module &m) {
    return std::string(kelo::SysPathGet(kelo::SysPath::LibModules)) + "/" + m.installed;
}

bool Exists(const std::string &path) {
    return ::access(path.c_str(), F_OK) == 0;
}

// Unloads both modules when it goes out of scope, whether or not they were loaded:
// a module left loaded would keep the BIOS device open to anyone.
class ModuleUnloader {
  public:
    ModuleUnloader() = default;
    ModuleUnloader(const ModuleUnloader &) = delete;
    ModuleUnloader &operator=(const ModuleUnloader &) = delete;
    ~ModuleUnloader() {
        // Unloading is part of every way out, one taken on a termination request too.
        kelo::ChildrenRunToEnd finish;
        const char *rmmod = kelo::SysPathGet(kelo::SysPath::SbinRmmod);
        for (const Module &m : kModules)
            (void)KLIBCExec(rmmod, m.loaded, nullptr, nullptr, nullptr);
    }
};

// The kernel's release text, the same one uname reports; read from the kernel's own
// file so that the appliance's release is what decides.
bool KernelRelease(std::string *release) {
    kelo::UniqueFd fd(::open(kelo::SysPathGet(kelo::SysPath::ProcOsRelease), O_RDONLY | O_CLOEXEC));
    if (!fd.valid() || !kelo::ReadAll(fd.get(), release, 256)) return false;
    while (!release->empty() && (release->back() == '\n' || release->back() == '\0'))
        release->pop_back();
    return !release->empty();
}

[[nodiscard]] bool InstallModules(const std::string &release, const std::string &cwd) {
    bool build3240 = release.find(kRelease3240) != std::string::npos;
    if (!build3240)
        KELO_ERR("Can't find correct isfl and lfdd driver, insert current isfl and lfdd");
    for (const Module &m : kModules) {
        // The copy runs from "/", so the source is named from the package directory.
        std::string source = cwd + "/" + (build3240 ? m.build3240 : m.installed);
        if (KLIBCExec(kelo::SysPathGet(kelo::SysPath::BinCp), source.c_str(),
                      InstalledPath(m).c_str(), nullptr, nullptr) != 0) {
            KELO_ERR("driver module copy fail");
            return false;
        }
    }
    return true;
}

[[nodiscard]] bool MakeNode(kelo::SysPath path, unsigned major, unsigned minor) {
    if (::mknod(kelo::SysPathGet(path), S_IFCHR | 0640, makedev(major, minor)) == 0 ||
        errno == EEXIST) {
        return true;
    }
    return false;
}

int Flash() {
    std::string release;
    if (!KernelRelease(&release)) {
        KELO_ERR("fail to get architecture type");
        return -1;
    }
    char cwd[4096] = {};
    if (::getcwd(cwd, sizeof cwd) == nullptr) cwd[0] = '\0';

    bool installed = Exists(InstalledPath(kModules[0])) && Exists(InstalledPath(kModules[1]));
    if (!installed && !InstallModules(release, cwd)) return -1;

    if (!Exists(kPlatformIni) || !Exists(kFlashTool) || !Exists(InstalledPath(kModules[0])) ||
        !Exists(InstalledPath(kModules[1]))) {
        KELO_ERR("Bios upgrade needed file is not exist");
        return -1;
    }
    if (!MakeNode(kelo::SysPath::DevMem, 1, 1)) {
        KELO_ERR("fail to mknod /dev/mem, errno=%d", errno);
        return -1;
    }
    if (!MakeNode(kelo::SysPath::DevIsfl, 100, 0)) {
        KELO_ERR("fail to mknod /dev/isfl, errno=%d", errno);
        return -1;
    }
    for (const Module &m : kModules) {
        if (KLIBCExec(kelo::SysPathGet(kelo::SysPath::SbinInsmod), InstalledPath(m).c_str(),
                      nullptr, nullptr, nullptr) != 0) {
            KELO_ERR("insert module failed!");
            return -1;
        }
    }

    // The tool is the package's own program, run from the package directory by an
    // argument vector; the framework sees its output as it would from a shell.
    kelo::Command cmd;
    cmd.argv = {std::string("./") + kFlashTool, kBiosImage, "-BIOS", "-ALL", "-N"};
    cmd.program = std::string(cwd) + "/" + kFlashTool;
    cmd.out = kelo::Redirect::Inherit();
    cmd.err = kelo::Redirect::Inherit();
    cmd.mustFinish = true;  // a firmware write cut off halfway leaves a unit that cannot start
    kelo::ChildStatus st = kelo::RunCommand(cmd);
    if (st.state != kelo::ChildStatus::State::Exited || !FlashSucceeded(st.exitStatus)) {
        KLIBC_ERR_SET(ERR_SYSTEM_FAILED);
        KELO_ERR("%s failed!", cmd.Text().c_str());
        return -1;
    }
    return 0;
}

}  // namespace

int UPDTBiosUpdate() {
    ModuleUnloader unload;
    return Flash();
}
