#include "updater/common/package_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <string>

#include "internal/base/log.h"
#include "internal/base/owners.h"
#include "internal/base/text_copy.h"
#include "updater/common/settings.h"

namespace {

const char *NotRegularText(mode_t mode) {
    if (S_ISLNK(mode)) return "is a symbolic link";
    if (S_ISFIFO(mode)) return "is a FIFO";
    if (S_ISDIR(mode)) return "is a directory";
    if (S_ISCHR(mode) || S_ISBLK(mode)) return "is a device";
    return "is not a regular file";
}

// The names themselves are looked at, never what a link names, and nothing but the
// directories on the way is opened: a FIFO or a device is refused without a reader ever
// waiting on it. rel may pass through directories ("texts/enu/strings"); each must be a
// real directory of the package. shown is the package directory as the log names it.
bool UsableBelow(const char *dir, const char *shown, const std::string &rel) {
    kelo::UniqueFd at(::open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!at.valid()) {
        if (errno == ENOENT) return true;
        KELO_ERR("%s cannot be examined: %s", shown, std::strerror(errno));
        return false;
    }
    size_t from = 0;
    for (;;) {
        const size_t slash = rel.find('/', from);
        const std::string part =
            rel.substr(from, slash == std::string::npos ? slash : slash - from);
        const std::string name = rel.substr(0, slash);
        struct stat st;
        if (::fstatat(at.get(), part.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno == ENOENT) return true;
            KELO_ERR("%s/%s cannot be examined: %s", shown, name.c_str(), std::strerror(errno));
            return false;
        }
        if (slash == std::string::npos) {
            if (S_ISREG(st.st_mode)) return true;
            KELO_ERR("%s/%s %s, refused", shown, name.c_str(), NotRegularText(st.st_mode));
            return false;
        }
        if (!S_ISDIR(st.st_mode)) {
            KELO_ERR("%s/%s %s, refused", shown, name.c_str(), NotRegularText(st.st_mode));
            return false;
        }
        at.reset(::openat(at.get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!at.valid()) {
            KELO_ERR("%s/%s cannot be examined: %s", shown, name.c_str(), std::strerror(errno));
            return false;
        }
        from = slash + 1;
    }
}

bool Usable(const char *name) {
    return UsableBelow(".", UPDTSettings().szPackageDir, name);
}

}  // namespace

namespace updt {

bool PackageDirOf(const char *program, char (&dir)[256]) {
    if (program == nullptr) program = "";
    if (std::strlen(program) >= sizeof dir) {
        errno = ENAMETOOLONG;
        return false;
    }
    kelo::CopyCut(dir, program);
    if (char *slash = std::strrchr(dir, '/')) {
        // "/updater" lives in "/": cutting there must not leave an empty path.
        slash[slash == dir ? 1 : 0] = '\0';
    } else {
        std::snprintf(dir, sizeof dir, "%s/upd@te", UPDTSettings().szHandoverDir);
    }
    return true;
}

bool EnterPackageDir(const char *dir) {
    UPDT_SETTINGS &s = UPDTSettings();
    bool fits = dir != nullptr && std::strlen(dir) < sizeof s.szPackageDir;
    if (!fits) errno = ENAMETOOLONG;
    if (fits && ::chdir(dir) == 0 && ::getcwd(s.szPackageDir, sizeof s.szPackageDir) != nullptr) {
        return true;
    }
    s.szPackageDir[0] = '\0';
    return false;
}

bool PackagePathUsable(const char *dir, const std::string &rel) {
    return UsableBelow(dir, dir, rel);
}

bool PackageFilesUsable(std::initializer_list<const char *> names) {
    bool usable = true;
    for (const char *name : names) usable = Usable(name) && usable;
    return usable;
}

}  // namespace updt
