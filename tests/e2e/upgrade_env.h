// A full upgrade on the simulated appliance: a sample package built on the host with the
// project's package builder, copied to /volume1/upd@te of a KS1621+ on build 7278, and
// readers of what the run left on the partitions and in the hand-over directory.
#pragma once

#include <gtest/gtest.h>

#include <cctype>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "eligibility_env.h"
#include "internal/proc/spawn.h"
#include "internal/text/checksum_entry.h"
#include "sim/package/package_builder.h"
#include "sim/rehearsal/cut_report.h"
#include "unit/temp_dir.h"

namespace e2e {

inline constexpr const char *kOldBuild = "7278";
inline constexpr const char *kNewBuild = "7300";

// The boot partition of a KS1621+ on build 7278.
inline std::map<std::string, std::string> OldBootFiles() {
    return {{"zImage", "kernel 7278\n"},
            {"rd.gz", "ramdisk 7278\n"},
            {"grub_cksum.kelo", "grub checksums 7278\n"},
            {"vendor", "vendor 7278\n"}};
}

// Text that compresses like a real system tree: varied lines, nothing random.
inline std::string TreeText(size_t bytes, int seed) {
    std::string text;
    for (int i = 0; text.size() < bytes; ++i) {
        text += "/usr/lib/kelo/module" + std::to_string((i * 7 + seed) % 97) + ".so: entry " +
                std::to_string(i) + " flags=" + std::to_string((i * 31 + seed) % 1013) + "\n";
    }
    text.resize(bytes);
    return text;
}

// A checksum list of the files, the way the tool's own list writer makes it.
inline std::string ListOf(const sim::FileMap &files) {
    kelo::testing::TempDir dir;
    std::string list;
    for (const auto &[name, content] : files) {
        dir.Write(name, content);
        KELOChecksumEntry e{};
        EXPECT_EQ(kelo::ChecksumEntryMakeWith(sim::DefaultCksumProgram().c_str(),
                                              dir.path().c_str(), name.c_str(), &e),
                  0);
        char line[512];
        EXPECT_GT(KELOChecksumEntryFormat(&e, line, sizeof line), 0);
        list += line;
    }
    return list;
}

struct UpgradeSetup {
    kelo::testing::TempDir tmp;
    sim::PackageRecipe recipe;
    sim::ApplianceConfig config;
    std::string flashTool;  // host path of the package's BIOS flash tool; "": a stand-in

    // treeBytes: the size of the files packed into hda1.tgz (0: no hda1.tgz); a filler
    // tree is one run of a single letter, which xz packs fast when only the size matters.
    explicit UpgradeSetup(size_t treeBytes = 256 * 1024, bool filler = false) {
        recipe = sim::SamplePackage(tmp / "pkg", kNewBuild, kModel);
        if (treeBytes > 0) {
            tmp.Write("tree/etc.defaults/VERSION", "buildnumber=\"7300\"\n");
            tmp.Write("tree/usr/lib/kelo/index.txt",
                      filler ? std::string(treeBytes, 'k') : TreeText(treeBytes, 1));
            recipe.hda1Tree = tmp / "tree";
        }
        config.version = SystemVersion(6, 1, 7278, "6.1");
        config.disks = {{"/dev/md0", 64 * sim::kMiB, sim::PartitionFs::Ext2, {}, {}}};
        for (const auto &[name, content] : OldBootFiles()) {
            config.boot.files.push_back({name, content});
        }
        config.volumes = {{"/volume1", 64 * sim::kMiB, false}, {"/volume2", 64 * sim::kMiB, false}};
    }

    // Builds the package on the host and places it in the appliance at dir.
    void Place(const std::string &dir = kPackageDir) {
        // The package's BIOS image, its kernel modules and the flash tool, a recording
        // stand-in that succeeds unless a test plans otherwise.
        for (const char *name : {"platform.ini", "bios.ROM", "isfl_drv_x64.ko", "lfdd_drv.ko"}) {
            if (recipe.texts.count(name) == 0) recipe.texts[name] = name;
        }
        // The tool ships in the package, so its checksum line is in the package's list;
        // the appliance puts the same binary in place as a recording stand-in.
        recipe.copies["H2OFFT-Lx64"] = flashTool.empty() ? sim::DefaultStandinBinary() : flashTool;
        if (flashTool.empty()) config.standins.push_back(dir + "/H2OFFT-Lx64");
        std::string error;
        ASSERT_TRUE(sim::BuildPackage(recipe, &error)) << error;
        config.copies.push_back({recipe.dir, dir});
    }

    // The package's archive unpacked on the host.
    [[nodiscard]] std::string UnpackedArchive() const {
        kelo::Command xz;
        xz.argv = {"/usr/bin/xz", "-cd", recipe.dir + "/hda1.tgz"};
        std::string out;
        (void)kelo::RunCapture(xz, &out);
        return out;
    }
};

// The fields of the progress records (letter and value), in order.
inline std::vector<std::string> Fields(const sim::RunResult &r) {
    std::vector<std::string> out;
    for (const auto &p : r.progress) out.push_back(Field(p));
    return out;
}

inline std::string Joined(const std::vector<std::string> &v) {
    std::string s;
    for (const auto &x : v) s += x + " ";
    return s;
}

// A record the unpacking writes: C with a value from 0 to 69.
inline bool IsUnpackValue(const std::string &field) {
    if (field.rfind("C:", 0) != 0 || field.size() < 3 || field[2] == '-') return false;
    int v = std::stoi(field.substr(2));
    return v >= 0 && v < 70;
}

// The values the unpacking wrote after the stage's own C 0.
inline std::vector<int> UnpackValues(const std::vector<std::string> &fields) {
    std::vector<int> values;
    size_t i = 0;
    while (i < fields.size() && fields[i] != "C:0") ++i;
    for (++i; i < fields.size() && IsUnpackValue(fields[i]); ++i) {
        values.push_back(std::stoi(fields[i].substr(2)));
    }
    return values;
}

// The fields with the unpacking's records after the stage's C 0 folded into one "C:~", so
// that the order of every other record can be compared exactly.
inline std::vector<std::string> FixedFields(const std::vector<std::string> &fields) {
    std::vector<std::string> out;
    size_t i = 0;
    for (; i < fields.size() && fields[i] != "C:0"; ++i) out.push_back(fields[i]);
    if (i == fields.size()) return out;
    out.push_back(fields[i++]);
    bool rising = false;
    for (; i < fields.size() && IsUnpackValue(fields[i]); ++i) rising = true;
    if (rising) out.push_back("C:~");
    for (; i < fields.size(); ++i) out.push_back(fields[i]);
    return out;
}

// Unpacks like xz -cd but hands the output over in three pieces 1.3 s apart, so the
// progress of a run can be watched rising.
inline constexpr const char *kSlowXz = R"(#!/bin/sh
t=/tmp/xz.slow.$$
/usr/bin/xz.real "$@" > "$t" || exit 1
n=$(( $(stat -c %s "$t") / 3072 ))
dd if="$t" bs=1024 count=$n status=none
sleep 1.3
dd if="$t" bs=1024 skip=$n count=$n status=none
sleep 1.3
dd if="$t" bs=1024 skip=$((2 * n)) status=none
rm -f "$t"
)";

inline void UseSlowXz(sim::ApplianceConfig &config) {
    config.copies.push_back({"/usr/bin/xz", "/usr/bin/xz.real"});
    config.files.push_back({"/usr/bin/xz", kSlowXz, 0755});
}

// Unpacks like xz -cd after half a second: the tool's first look finds xz running and
// its end comes before the next tick, so the unpacking writes exactly one record of its
// own however busy the machine is (a plain xz may be done before the first look).
inline constexpr const char *kBriefXz = R"(#!/bin/sh
sleep 0.5
exec /usr/bin/xz.real "$@"
)";

inline void UseBriefXz(sim::ApplianceConfig &config) {
    config.copies.push_back({"/usr/bin/xz", "/usr/bin/xz.real"});
    config.files.push_back({"/usr/bin/xz", kBriefXz, 0755});
}

inline void SetKey(sim::PackageRecipe &recipe, const std::string &key, const std::string &value) {
    for (auto &[k, v] : recipe.version)
        if (k == key) v = value;
}

// The package's updater with the given options, started in the package directory and
// interrupted by sig (0: not at all) at the moment the caller sets.
inline sim::RunOptions UpdaterRun(std::vector<std::string> options = {}, int sig = 0) {
    sim::RunOptions o;
    o.args = {std::string(kPackageDir) + "/updater"};
    o.args.insert(o.args.end(), options.begin(), options.end());
    o.cwd = kPackageDir;
    o.interrupt.signal = sig;
    return o;
}

inline sim::RunResult RunUpdater(sim::Appliance &app, std::vector<std::string> options = {}) {
    return app.Run(UpdaterRun(std::move(options)));
}

// The setup as a kelo-sim description: the system, the old boot files, the placed
// package with this build's updater, its BIOS flash tool as a stand-in, and the run.
inline std::string DescriptionOf(const UpgradeSetup &u) {
    std::string desc = "disk /dev/md0 = 64M\nvolume /volume1 = 64M\nhw_version = KS1621+\n";
    for (const auto &[k, v] : u.config.version) desc += "version " + k + " = " + v + "\n";
    for (const auto &[name, content] : OldBootFiles()) {
        std::string text = content;
        text.pop_back();
        desc += "boot_file " + name + " = " + text + "\\n\n";
    }
    desc += "package " + std::string(kPackageDir) + " = " + u.recipe.dir + "\n";
    desc += "copy " + std::string(kPackageDir) + "/updater = " + sim::DefaultUpdaterBinary() + "\n";
    desc += "standin = " + std::string(kPackageDir) + "/H2OFFT-Lx64\n";
    desc += "run = " + std::string(kPackageDir) + "/updater\ncwd = " + kPackageDir + "\n";
    return desc;
}

inline constexpr const char *kUpgradeProbe = "/.kelo-sim/bin/probe";
inline constexpr const char *kBootSemKey = "0x09335808";

// Output of a program run inside the appliance, untraced.
inline std::string RunInside(sim::Appliance &app, const std::string &program,
                             std::vector<std::string> args) {
    sim::RunOptions o;
    o.args = std::move(args);
    o.program = program;
    o.trace = false;
    return app.Run(o).out;
}

// What a run must not leave behind, as one text ("" when nothing): a mounted boot
// partition or installed system, a count in the install flag, a held boot semaphore, or
// a process of the run still alive. Needs the probe (WithProbe). The kernel's install
// flag counts holders and only a reboot clears it: after a run killed outright it may
// stay raised (countFlag false).
inline std::string Residue(sim::Appliance &app, bool countFlag = true) {
    std::string out;
    std::string mounts = Mounts(app);
    if (mounts.find("/bootmnt ") != std::string::npos) out += "the boot mount point mounted; ";
    if (mounts.find(" /tmpRoot ") != std::string::npos) out += "/tmpRoot mounted; ";
    std::string flag = RunInside(app, "/bin/cat", {"cat", sim::kInstallFlagFile});
    if (countFlag && flag != "0" && flag != "0\n") out += "install flag " + flag + "; ";
    std::string sem = RunInside(app, kUpgradeProbe, {"probe", "semval", kBootSemKey});
    if (sem != "none\n" && sem != "1\n") out += "boot semaphore " + sem + "; ";
    // Alive besides the appliance's first process and the ls itself: nothing.
    std::istringstream procs(RunInside(app, "/bin/ls", {"ls", "/proc"}));
    int alive = 0;
    for (std::string name; procs >> name;)
        alive += std::isdigit(static_cast<unsigned char>(name[0]));
    if (alive != 2) out += "processes alive: " + std::to_string(alive);
    return out;
}

// The checksum list of dir verified by the tool's own -a, through a root whose
// /.kelo/patch is dir.
inline int VerifyWithTool(sim::Appliance &app, const std::string &dir) {
    std::string root = "/verify" + std::to_string(dir.size());
    (void)RunInside(app, "/bin/mkdir", {"mkdir", "-p", root + "/.kelo"});
    (void)RunInside(app, "/bin/ln", {"ln", "-sfn", dir, root + "/.kelo/patch"});
    return app.Run({"/usr/kelo/sbin/updater", "-a", root}, "/").exitStatus;
}

inline void WithProbe(sim::ApplianceConfig &config) {
    config.copies.push_back({KELO_SIM_PROBE, kUpgradeProbe});
}

inline bool UpdateLogHas(const sim::Appliance &app, const std::string &line) {
    return ReadOr(app, sim::kUpdateLogFile).find("\t" + line + "\n") != std::string::npos;
}

}  // namespace e2e
