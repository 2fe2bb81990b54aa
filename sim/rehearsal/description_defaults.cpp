#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "kelo/checksum.h"
#include "sim/package/package_builder.h"
#include "sim/rehearsal/description.h"
#include "updater/admission/space_rules.h"
#include "updater/common/version_info.h"

namespace sim {
namespace {

namespace fs = std::filesystem;

constexpr uint64_t kKiB = 1024;

std::string Value(const std::vector<std::pair<std::string, std::string>> &pairs,
                  const std::string &key) {
    for (const auto &[k, v] : pairs) {
        if (k == key) return v;
    }
    return {};
}

void SetValue(std::vector<std::pair<std::string, std::string>> *pairs, const std::string &key,
              const std::string &value) {
    for (auto &[k, v] : *pairs) {
        if (k == key) {
            v = value;
            return;
        }
    }
    pairs->emplace_back(key, value);
}

uint64_t TreeBytes(const std::string &dir) {
    uint64_t total = 0;
    std::error_code ec;
    fs::recursive_directory_iterator it(dir, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
        struct stat st;
        // What the file takes on a disk, not its apparent size: holes are copied as holes.
        if (::lstat(it->path().c_str(), &st) == 0 && S_ISREG(st.st_mode))
            total += static_cast<uint64_t>(st.st_blocks) * 512;
    }
    return total;
}

// Whole MiB, at least floor.
uint64_t MiBAtLeast(uint64_t bytes, uint64_t floor) {
    uint64_t mib = (bytes + kMiB - 1) / kMiB;
    return std::max(mib, floor) * kMiB;
}

std::string MiBText(uint64_t bytes) {
    return std::to_string(bytes / kMiB) + "M";
}

uint64_t KiB(int64_t v) {
    return v > 0 ? static_cast<uint64_t>(v) * kKiB : 0;
}

// A value as a description line writes it: line ends as \n, backslashes doubled.
std::string Escaped(const std::string &text) {
    std::string out;
    for (char ch : text) {
        if (ch == '\n')
            out += "\\n";
        else if (ch == '\\')
            out += "\\\\";
        else
            out += ch;
    }
    return out;
}

// The checksum.kelo the system library writes for these files; "" when it cannot be made.
std::string ChecksumListFor(const std::map<std::string, std::string> &files) {
    std::string pattern = (fs::temp_directory_path() / "kelo-sim-list.XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) return {};
    PackageRecipe recipe;
    recipe.dir = pattern;
    recipe.texts = files;
    std::string error;
    std::string list;
    if (BuildPackage(recipe, &error)) {
        std::ifstream in(pattern + "/" + KELO_CHECKSUM_LIST_NAME, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        list = ss.str();
    }
    std::error_code ec;
    fs::remove_all(pattern, ec);
    return list;
}

}  // namespace

void ApplyDefaults(Description *d) {
    ApplianceConfig &c = d->config;
    auto given = [d](const std::string &what) { return d->given.count(what) != 0; };
    auto note = [d](const std::string &line) { d->defaults.push_back(line); };

    // The package's own record, read as the updater reads it.
    UPDT_PATCH_INFO pkg{};
    bool havePkg = false;
    std::string pkgRoot;
    std::string pkgHost;
    if (!d->packages.empty()) {
        pkgRoot = d->packages.front().first;
        pkgHost = d->packages.front().second;
        int err = 0;
        havePkg = UPDTGetPatchInfo(pkgHost.c_str(), &pkg, &err) == 0;
    }

    if (havePkg && !given("keloinfo unique")) {
        SetValue(&c.keloinfo, "unique", pkg.unique);
        note(std::string("keloinfo unique = ") + pkg.unique);
    }
    // The system partition the analysis measures: /dev/md0 on models with RAID support.
    if (!given("disk") && Value(c.keloinfo, "supportraid") == "yes") {
        uint64_t need = havePkg ? KiB(updt::SystemPartitionNeed(pkg.extractSize)) : 0;
        uint64_t size = MiBAtLeast(need + 16 * kMiB, 64);
        c.disks.push_back({"/dev/md0", size, PartitionFs::Ext2, {}, {}});
        note("disk /dev/md0 = " + MiBText(size));
    }
    // The data volume holds the package itself, room for the add-ons, and the unpacked
    // system archive with its companions.
    if (!given("volume") && havePkg && !c.volumes.empty()) {
        uint64_t need = TreeBytes(pkgHost) + KiB(updt::DataVolumeNeed(pkg.packageExtractSize)) +
                        KiB(pkg.extractSize) + KiB(pkg.packageExtractSize) +
                        KiB(pkg.indexdbExtractSize) + KiB(pkg.hdpackExtractSize) + 64 * kMiB;
        // The file system's own share of the volume (inode tables, bitmaps, group
        // descriptors) stays under a sixteenth with ext4's defaults; its journal is in the
        // 64 MiB above.
        need += need / 16;
        VolumeConfig &v = c.volumes.front();
        v.sizeBytes = MiBAtLeast(need, v.sizeBytes / kMiB);
        note("volume " + v.mountPoint + " = " + MiBText(v.sizeBytes));
    }
    if (!given("boot_file") && !given("boot_copy")) {
        std::string build = Value(c.version, "buildnumber");
        const std::pair<const char *, const char *> old[] = {
            {"zImage", "kernel "}, {"rd.gz", "ramdisk "}, {"grub_cksum.kelo", "grub checksums "}};
        std::map<std::string, std::string> files;
        for (const auto &[name, text] : old) {
            files[name] = text + build;
            c.boot.files.push_back({name, files[name]});
            note(std::string("boot_file ") + name + " = " + text + build);
        }
        // A boot partition carries the list of its files, as an installed system's does.
        std::string list = ChecksumListFor(files);
        if (!list.empty()) {
            c.boot.files.push_back({KELO_CHECKSUM_LIST_NAME, list});
            note(std::string("boot_file ") + KELO_CHECKSUM_LIST_NAME + " = " + Escaped(list));
        }
    }
    if (!given("factory_file") && !given("factory_copy")) {
        c.factory.files.push_back({"GRUB_VER", "GRUB_VERSION=\"3\""});
        note("factory_file GRUB_VER = GRUB_VERSION=\"3\"");
    }
    // The package's BIOS flash tool writes firmware this machine does not have.
    if (!pkgRoot.empty() && !given("standin")) {
        for (const char *tool : {"H2OFFT-Lx64"}) {
            struct stat st;
            if (::lstat((pkgHost + "/" + tool).c_str(), &st) != 0) continue;
            c.standins.push_back(pkgRoot + "/" + tool);
            note("standin = " + pkgRoot + "/" + tool);
        }
    }
    // The framework runs the updater the package brings; the updater of this build (or
    // --updater's) when there is no package or one was named.
    if (!given("run")) {
        d->args = {pkgRoot.empty() || !c.updaterBinary.empty() ? std::string(kUpdaterPath)
                                                               : pkgRoot + "/updater"};
        note("run = " + d->args[0]);
    }
    // The framework starts the updater in the package directory.
    if (!given("cwd")) {
        if (!pkgRoot.empty() && (!given("run") || d->args[0].rfind(pkgRoot + "/", 0) == 0))
            d->cwd = pkgRoot;
        note("cwd = " + d->cwd);
    }
}

const char *ExampleDescription() {
    return R"(# A rehearsal of an upgrade: kelo-sim builds this appliance, runs the command of
# "run" inside it as root and reports what happened. Lines are "key [subject] = value";
# a line starting with "#" is a comment; values may use \n for a line end; sizes take
# K, M or G. Only "package" and the system's version and model are needed: everything
# else has a default, printed in the report, that a line overrides ("run": the
# package's own updater, in the package directory).

# The installed system: keys of /etc.defaults/VERSION and /etc.defaults/keloinfo.conf.
version majorversion = 6
version minorversion = 1
version buildphase = 0
version productversion = 6.1
version buildnumber = 7278
keloinfo unique = kelo_x86_ks1621+
keloinfo os_name = KOS
keloinfo supportraid = yes
# An eMMC-boot model:
# keloinfo support_emmc_boot = yes

# The system partition as "/" (tmpfs), the boot partition /dev/keloboot2 and the
# factory partition /dev/keloboot1 (ext2).
root_size = 512M
boot_size = 16M
factory_size = 16M
# The system partition's device, whose size the analysis measures (ext2).
disk /dev/md0 = 128M
# A data volume (ext4 on a loop device; "512M ro" for a read-only one, "512M tmpfs"
# for one in memory that keeps every write through a power cut). External volumes
# (/volumeUSB1 ...) never count for space.
volume /volume1 = 512M

# What the boot and factory partitions hold before the upgrade: a text, or a file of
# this machine copied onto it.
boot_file zImage = kernel 7278
boot_file rd.gz = ramdisk 7278
boot_file grub_cksum.kelo = grub checksums 7278
# boot_copy vendor = files/vendor
factory_file GRUB_VER = GRUB_VERSION="3"
# factory_copy EFI/boot/bootx64.efi = files/loader.efi

# The package, unpacked where the framework puts it: a directory of this machine,
# relative to this file.
package /volume1/upd@te = package
# More files of the root: a copy of this machine's file or tree, or a text.
# copy /usr/share/x = files/x
# file /etc/motd = hello\n

# The appliance's kernel files and state: the installer environment (no /initrd),
# the install flag, the hardware version, a running hwmgrd with its pid file.
installer = no
install_flag = 0
hw_version = KS1621+
hwmgrd = no

# Stand-ins for programs this machine must not run; each records its calls. A plan
# makes one fail on some calls ("always" for all), with an exit status.
standin = /volume1/upd@te/H2OFFT-Lx64
# fail insmod = 2,3 status 4
# What the sfdisk stand-in prints:
# sfdisk = /dev/sda1 2048 530082 273042 83 Linux

# What the unit's boot after a power cut does to its boot and factory partitions:
# "none", as a real unit's boot (each stays as the cut left it until a program that
# mounts it checks it), or "e2fsck -p". The system partition is checked with e2fsck -p as
# a root file system; data volumes (ext4) replay their journal when mounted.
boot_check = none

# What to run (argv[0] first) and where. Arguments after "--" on kelo-sim's command
# line replace the words after the program.
run = /volume1/upd@te/updater
cwd = /volume1/upd@te
)";
}

}  // namespace sim
