#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "internal/base/log.h"
#include "internal/base/sys_paths.h"
#include "updater/copy_whole.h"
#include "updater/reboot/reboot.h"
#include "updater/reboot/reboot_paths.h"

namespace {

// A command is written beside its name and renamed over it: a run killed or cut while
// copying never leaves a torn reboot, poweroff or halt.
int CopyKeepingAll(const char *from, const char *to) {
    return updt::CopyWhole("-af", from, to);
}

// What the replacement changed so far, undone in reverse when a later step fails: a
// system whose reboot, poweroff or halt is missing cannot be stopped by its own tools.
class Originals {
  public:
    explicit Originals(const UPDTRebootPaths &paths) : paths_(paths) {}
    Originals(const Originals &) = delete;
    Originals &operator=(const Originals &) = delete;
    ~Originals() {
        if (!kept_) PutBack();
    }

    // The original command at path is kept under a name beside it until the replacement
    // is complete, rather than deleted: a failure puts it back as it was (a link stays
    // a link).
    [[nodiscard]] bool MoveAside(const char *path) {
        const std::string aside = Aside(path);
        (void)::unlink(aside.c_str());
        if (std::rename(path, aside.c_str()) != 0) return false;
        moved_.push_back(path);
        return true;
    }

    // The replacement is complete: the originals kept aside go.
    void Keep() {
        kept_ = true;
        for (const std::string &path : moved_) (void)::unlink(Aside(path).c_str());
    }

  private:
    static std::string Aside(const std::string &path) { return path + ".kelo-old"; }

    void PutBack() {
        (void)::unlink(paths_.reboot);
        if (std::rename(paths_.saved.c_str(), paths_.reboot) != 0) {
            KELO_ERR("failed to restore reboot binary.");
        }
        for (auto it = moved_.rbegin(); it != moved_.rend(); ++it) {
            (void)::unlink(it->c_str());
            if (std::rename(Aside(*it).c_str(), it->c_str()) != 0) {
                KELO_ERR("failed to put back %s", it->c_str());
            }
        }
    }

    const UPDTRebootPaths &paths_;
    std::vector<std::string> moved_;
    bool kept_ = false;
};

}  // namespace

int UPDTReplaceRebootCommands() {
    const UPDTRebootPaths paths;
    const char *reboot = paths.reboot;
    const char *poweroff = paths.poweroff;
    const char *halt = paths.halt;
    const std::string &saved = paths.saved;

    // A second replacement before the restore would rename the tool over the saved
    // original, and the original would be gone for good.
    if (::access(saved.c_str(), F_OK) == 0) {
        KELO_ERR("%s exists: the reboot commands are replaced already", saved.c_str());
        return -1;
    }
    if (std::rename(reboot, saved.c_str()) != 0) {
        KELO_ERR("failed to backup reboot binary.");
        return -1;
    }
    Originals originals(paths);
    // In the installer's ramdisk halt and poweroff are links to reboot: they must keep
    // running the original, not the tool.
    if (::access(kelo::SysPathGet(kelo::SysPath::Initrd), F_OK) == 0) {
        if (!originals.MoveAside(poweroff)) {
            KELO_ERR("failed to remove original poweroff.");
            return -1;
        }
        if (!originals.MoveAside(halt)) {
            KELO_ERR("failed to remove original halt.");
            return -1;
        }
        if (int ret = CopyKeepingAll(saved.c_str(), poweroff); ret != 0) {
            KELO_ERR("failed to create new poweroff.");
            return ret;
        }
        if (int ret = CopyKeepingAll(saved.c_str(), halt); ret != 0) {
            KELO_ERR("failed to create new halt.");
            return ret;
        }
    }
    if (int ret = CopyKeepingAll("updater", reboot); ret != 0) {
        KELO_ERR("failed to create new reboot.");
        return ret;
    }
    originals.Keep();
    return 0;
}
