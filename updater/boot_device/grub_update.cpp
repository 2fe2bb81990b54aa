// Whether the factory partition's EFI loader must be replaced, and the replacement.
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string>

#include "internal/base/log.h"
#include "internal/base/sys_paths.h"
#include "internal/files/durable_replace.h"
#include "internal/files/run_scratch.h"
#include "internal/files/safe_open.h"
#include "internal/proc/spawn.h"
#include "kelo/boot.h"
#include "kelo/file.h"
#include "updater/boot_device/boot_patch_paths.h"
#include "updater/boot_device/cut_leftovers.h"
#include "updater/boot_device/factory.h"
#include "updater/boot_device/swap_pass.h"

namespace {

constexpr const char *kLoader = "KeloBootLoader.efi";
constexpr const char *kOldModelLoader = "grub.oldmodel";
constexpr const char *kGrubVer = "GRUB_VER";
constexpr const char *kGrubVersionKey = "GRUB_VERSION";
constexpr const char *kChecksumList = "checksum.kelo";
constexpr const char *kEfiDir = "EFI/boot/";

// An old version that cannot be known never looks older than the package's; a new
// version that cannot be known never looks newer than the installed one.
constexpr int kUnknownOld = 9999;
constexpr int kUnknownNew = -1;
// Without a loader in the package the version rule must never fire.
constexpr int kNoPackageLoaderOld = 5566;

struct ModelRule {
    const char *model;  // the whole hardware model text; nullptr: any other
    const char *source;
    int threshold;
};
constexpr ModelRule kModelRules[] = {
    {"QN480+", kOldModelLoader, 7173},
    {"QR7720zz+", kOldModelLoader, 7173},
    {nullptr, kLoader, 5566},
};

const ModelRule &RuleFor(const char *model) {
    for (const ModelRule &r : kModelRules) {
        if (r.model == nullptr || std::strcmp(r.model, model) == 0) return r;
    }
    return kModelRules[std::size(kModelRules) - 1];
}

bool Exists(const std::string &path) {
    return ::access(path.c_str(), F_OK) == 0;
}

// A GRUB version of 1 to 99 read from a key-value file; invalid otherwise (also when
// the key cannot be read, which *read tells).
int GrubVersion(const char *path, int invalid, bool *read) {
    char text[1024] = {};
    *read = KLIBCFileGetKeyValue(path, kGrubVersionKey, text, sizeof text, 0) >= 1;
    if (!*read) return invalid;
    long v = std::strtol(text, nullptr, 10);
    return v >= 1 && v <= 99 ? static_cast<int>(v) : invalid;
}

// Holds the factory partition mounted; unmounts it exactly once.
class FactoryMount {
  public:
    FactoryMount() : mounted_(KELOBootFactoryMount() == 0) {}
    FactoryMount(const FactoryMount &) = delete;
    FactoryMount &operator=(const FactoryMount &) = delete;
    ~FactoryMount() {
        if (mounted_) (void)KELOBootFactoryUmount();
    }
    [[nodiscard]] bool mounted() const { return mounted_; }

  private:
    bool mounted_;
};

int InstalledVersion() {
    FactoryMount mount;
    if (!mount.mounted()) {
        KELO_ERR("Failed to mount factory partition");
        return kUnknownOld;
    }
    std::string installed = updt::OnPartition(kGrubVer);
    if (!Exists(installed)) {
        KELO_ERR("GRUB version file %s does not exist", installed.c_str());
        if (!Exists(kGrubVer)) {
            KELO_ERR("new GRUB version file does not exist");
            return kUnknownOld;
        }
        // A first run records the package's version there; whether that replaces the
        // loader is then up to the build rule alone.
        (void)kelo::ReplaceFileDurably(kGrubVer, installed.c_str());
    }
    bool read = false;
    int version = GrubVersion(installed.c_str(), kUnknownOld, &read);
    if (!read) KELO_ERR("Failed to get old GRUB version");
    return version;
}

int PackageVersion() {
    if (!Exists(kGrubVer)) {
        KELO_ERR("GRUB version file does not exist");
        return kUnknownNew;
    }
    bool read = false;
    int version = GrubVersion(kGrubVer, kUnknownNew, &read);
    if (!read) KELO_ERR("Failed to get build number");
    return version;
}

// The loader's lines of the package's list go to the fixed temporary list. The name
// lives in the shared /tmp: anything there that is not root's own private regular file
// (a planted link, FIFO or someone else's file) is refused, never written through.
int SelectLoaderLines(const char *source) {
    const char *temp = kelo::ScratchPathGet(kelo::ScratchPath::FactoryListTemp);
    if (temp == nullptr) return -1;
    kelo::CheckedFd out = kelo::OpenOrCreateRegular(temp, O_WRONLY | O_CLOEXEC, 0600);
    if (out.ok() && !kelo::IsRootOwnedPrivate(out.st)) {
        KELO_ERR("%s is not root's own file; refused", temp);
        return -1;
    }
    if (!out.ok()) {
        KELO_ERR("%s %s; refused", temp, kelo::FileRefusalText(out));
        return -1;
    }
    if (::ftruncate(out.fd.get(), 0) != 0) return -1;
    kelo::Command grep;
    grep.argv = {kelo::SysPathGet(kelo::SysPath::BinGrep), "-i", source, kChecksumList};
    grep.out = kelo::Redirect::Fd(out.fd.get());
    kelo::ChildStatus st = kelo::RunCommand(grep);
    if (st.Succeeded()) return 0;
    return st.ExitStatusOrMinus1();
}

// A file the loader replacement puts on the partition, and what its failure logs.
enum class FactoryFailure { Unchecked, Loader, List };
struct FactoryFile {
    const char *source;
    std::string target;
    FactoryFailure failure;
};

// Logs a failed file; false when the failure fails the replacement.
[[nodiscard]] bool Failed(const FactoryFile &f, int err) {
    switch (f.failure) {
        case FactoryFailure::Loader:
            KELO_ERR("Failed to update GRUB, Error[%d]", err);
            return true;
        case FactoryFailure::List:
            KELO_ERR("Failed to update checksum, Error[%d]", err);
            return true;
        case FactoryFailure::Unchecked:
            break;
    }
    return false;
}

// No room for the old and the new loader at once: each file is replaced by itself,
// whole while there is room and in place otherwise, as on the boot partition.
template <size_t N>
[[nodiscard]] int ReplaceOneByOne(const FactoryFile (&files)[N]) {
    KELO_ERR(
        "no room to stage the loader beside the old one; replacing the factory files one by one");
    for (const FactoryFile &f : files) {
        if (int err = kelo::ReplaceFileDurably(f.source, f.target.c_str());
            err != 0 && Failed(f, err))
            return -1;
    }
    return 1;
}

// Replaces the loader and its list on the mounted partition: 1, or -1.
int Replace(const ModelRule &rule) {
    bool oldModel = rule.source != kLoader;
    // Before anything on the partition changes: a rollback puts the old loader back.
    if (updt::BackUpFactoryLoader() != 0) return -1;
    if (int err = SelectLoaderLines(rule.source); err != 0) {
        KELO_ERR("Failed to get checksum, Error[%d]", err);
        return -1;
    }
    const char *temp = kelo::ScratchPathGet(kelo::ScratchPath::FactoryListTemp);
    if (oldModel) {
        if (int err = KLIBCFileReplaceSubStr(temp, kOldModelLoader, kLoader); err < 0) {
            KELO_ERR("Failed to get checksum at replace step, Error[%d]", err);
            return -1;
        }
    }
    kelo::Command mkdir;
    mkdir.argv = {kelo::SysPathGet(kelo::SysPath::BinMkdir), "-p", updt::OnPartition(kEfiDir)};
    (void)kelo::RunCommand(mkdir);
    updt::ClearStagingLeftovers(updt::OnPartition(""), kEfiDir);
    updt::ClearStagingLeftovers(updt::OnPartition(""));

    // The loader, the list that vouches for it and the version record are each staged
    // whole beside their names, then put in place in this order, each step on the
    // device before the next: a cut leaves the list naming the old loader at worst
    // (the next verification says so), and the old version record until the end, so a
    // rerun decides to replace the loader again.
    const FactoryFile files[] = {
        {rule.source, updt::OnPartition(std::string(kEfiDir) + kLoader), FactoryFailure::Loader},
        {temp, updt::OnPartition(std::string(kEfiDir) + kChecksumList), FactoryFailure::List},
        {kGrubVer, updt::OnPartition(kGrubVer), FactoryFailure::Unchecked},
    };
    kelo::StagedFiles staged[std::size(files)];
    for (size_t i = 0; i < std::size(files); ++i) {
        int err = staged[i].Stage(files[i].source, files[i].target.c_str());
        if (kelo::IsNoRoom(err)) {
            for (kelo::StagedFiles &s : staged) s.Discard();
            return ReplaceOneByOne(files);
        }
        if (err != 0 && Failed(files[i], err)) return -1;
    }
    updt::SwapPass pass("factory");
    for (size_t i = 0; i < std::size(files); ++i) {
        if (int err = staged[i].Swap(); err != 0 && Failed(files[i], err)) return -1;
    }
    pass.Finished();
    return 1;
}

}  // namespace

int UPDTGrubUpdate() {
    return updt::GrubUpdate(false);
}

namespace updt {

int GrubUpdate(bool redo) {
    int oldVersion = 0;
    bool packageLoader = Exists(kLoader);
    if (!packageLoader) {
        KELO_ERR("GRUB upgrade needed file %s does not exist", kLoader);
        oldVersion = kNoPackageLoaderOld;
    }
    char model[32] = {};
    // Nothing to decide is success only on a first try: a retry follows a loader that
    // failed its verification, and without these it would report that loader as good.
    if (KELOHwVersionGet(model, sizeof model) != 0) {
        KELO_ERR("Failed to get HW version");
        return redo ? -1 : 0;
    }
    model[sizeof model - 1] = '\0';
    const ModelRule &rule = RuleFor(model);

    char build[1024] = {};
    if (KLIBCFileGetKeyValue(kelo::SysPathGet(kelo::SysPath::DefaultsVersion), "buildnumber", build,
                             sizeof build, 0) < 1) {
        KELO_ERR("Failed to get build number");
        return redo ? -1 : 0;
    }
    if (packageLoader) oldVersion = InstalledVersion();
    int newVersion = PackageVersion();
    long buildNumber = std::strtol(build, nullptr, 10);

    FactoryMount mount;
    if (!mount.mounted()) {
        KELO_ERR("Failed to mount factory partition");
        return -1;
    }
    if (!redo && !(rule.threshold > buildNumber || oldVersion < newVersion)) return 0;
    return Replace(rule);
}

}  // namespace updt
