#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "internal/base/log.h"
#include "internal/base/sys_paths.h"
#include "internal/files/durable_replace.h"
#include "updater/common/copy_whole.h"
#include "updater/reboot/reboot.h"
#include "updater/reboot/reboot_paths.h"

namespace {

// A command is written beside its name and renamed over it: a run killed or cut while
// copying never leaves a torn reboot, poweroff or halt.
int CopyKeepingAll(const char *from, const char *to) {
    return updt::CopyWhole("-af", from, to);
}

// Both names lead to the same file (a link is compared, not followed).
bool SameFile(const char *a, const char *b) {
    struct stat sa, sb;
    return ::lstat(a, &sa) == 0 && ::lstat(b, &sb) == 0 && sa.st_dev == sb.st_dev &&
           sa.st_ino == sb.st_ino;
}

// The originals are given a second name before anything is renamed over the first, and
// what the replacement changed is undone in reverse when a later step fails: a system
// whose reboot, poweroff or halt is missing cannot be stopped by its own tools.
class Originals {
  public:
    explicit Originals(const UPDTRebootPaths &paths) : paths_(paths) {}
    Originals(const Originals &) = delete;
    Originals &operator=(const Originals &) = delete;
    ~Originals() {
        if (!kept_) PutBack();
    }

    // Links the command at path to aside (a link stays a link: it is not followed),
    // replacing whatever had that name whole, and flushes the directory: the original
    // is on the disk under both names before a copy takes the first.
    [[nodiscard]] bool LinkAside(const char *path, const std::string &aside) {
        const std::string staged = kelo::DurableScratchName(aside.c_str());
        // A scratch name only: what stays there makes linkat fail, which is reported.
        (void)::unlink(staged.c_str());
        if (::linkat(AT_FDCWD, path, AT_FDCWD, staged.c_str(), 0) != 0) return false;
        const bool linked = std::rename(staged.c_str(), aside.c_str()) == 0;
        // A rename between two names of one file (a killed run linked it already)
        // leaves both. The second name is only a scratch link to a whole program.
        (void)::unlink(staged.c_str());
        if (!linked) return false;
        aside_.push_back({path, aside});
        return kelo::SyncDir(aside) == 0;
    }

    // The replacement is complete: the originals linked aside go, but for the saved reboot.
    void Keep() {
        kept_ = true;
        // An aside name that stays is one more link to a whole original: harmless.
        for (const Aside &a : aside_) {
            if (a.aside != paths_.saved) (void)::unlink(a.aside.c_str());
        }
    }

    static std::string AsideName(const char *path) { return std::string(path) + ".kelo-old"; }

  private:
    struct Aside {
        std::string path, aside;
    };

    // Each original is renamed back over whatever its name holds now, never after a
    // removal; where the name still holds it, only the second name goes.
    void PutBack() {
        for (auto it = aside_.rbegin(); it != aside_.rend(); ++it) {
            if (std::rename(it->aside.c_str(), it->path.c_str()) != 0) {
                if (it->path == paths_.reboot) {
                    KELO_ERR("failed to restore reboot binary.");
                } else {
                    KELO_ERR("failed to put back %s", it->path.c_str());
                }
                continue;
            }
            (void)::unlink(it->aside.c_str());
        }
        if (!aside_.empty()) (void)kelo::SyncDir(paths_.reboot);
    }

    const UPDTRebootPaths &paths_;
    std::vector<Aside> aside_;
    bool kept_ = false;
};

}  // namespace

int UPDTReplaceRebootCommands() {
    const UPDTRebootPaths paths;
    const char *reboot = paths.reboot;
    const char *poweroff = paths.poweroff;
    const char *halt = paths.halt;
    const std::string &saved = paths.saved;

    // A second replacement before the restore would put the tool over the saved
    // original, and the original would be gone for good. A saved name that is reboot's
    // own second name is what a run killed before its copies left: it starts again.
    if (::access(saved.c_str(), F_OK) == 0 && !SameFile(saved.c_str(), reboot)) {
        KELO_ERR("%s exists: the reboot commands are replaced already", saved.c_str());
        return -1;
    }
    Originals originals(paths);
    if (!originals.LinkAside(reboot, saved)) {
        KELO_ERR("failed to backup reboot binary.");
        return -1;
    }
    // In the installer's ramdisk halt and poweroff are links to reboot: they must keep
    // running the original, not the tool.
    if (::access(kelo::SysPathGet(kelo::SysPath::Initrd), F_OK) == 0) {
        if (!originals.LinkAside(poweroff, Originals::AsideName(poweroff))) {
            KELO_ERR("failed to remove original poweroff.");
            return -1;
        }
        if (!originals.LinkAside(halt, Originals::AsideName(halt))) {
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
