// Shared pieces of the boot device tests: packages with boot files, EFI loaders and
// the BIOS flash tool, the factory partition as shipped, and readers of what a run left
// on the partitions, the lock and the mount table.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "eligibility_env.h"
#include "sim/appliance/appliance.h"
#include "sim/package/package_builder.h"
#include "unit/temp_dir.h"

namespace e2e {

inline constexpr const char *kPkg = "/volume1/upd@te";
inline constexpr const char *kFactory = "/dev/keloboot1";
inline constexpr const char *kBoot = "/dev/keloboot2";

// The factory partition of a current model: loader, its list and GRUB version 3.
inline std::vector<sim::FileSpec> FactoryFiles(const std::string &grubVersion = "3") {
    std::vector<sim::FileSpec> files = {
        {"EFI/boot/KeloBootLoader.efi", "factory loader\n"},
        {"EFI/boot/checksum.kelo", "factory list\n"},
    };
    if (!grubVersion.empty())
        files.push_back({"GRUB_VER", "GRUB_VERSION=\"" + grubVersion + "\"\n"});
    return files;
}

// The package's BIOS flash tool (a recording stand-in), its configuration, image and
// modules, added to a recipe and a config.
inline void AddBiosFiles(sim::PackageRecipe &recipe, sim::ApplianceConfig &config) {
    for (const char *name : {"platform.ini", "bios.ROM", "isfl_drv_x64.ko", "lfdd_drv.ko"})
        recipe.texts[name] = name;
    config.standins.push_back(std::string(kPkg) + "/H2OFFT-Lx64");
}

// Builds the package on the host and has the appliance copy it to kPkg. The host
// directory only needs to live until the appliance is built.
inline void PlacePackage(const sim::PackageRecipe &recipe, sim::ApplianceConfig &config) {
    std::string error;
    ASSERT_TRUE(sim::BuildPackage(recipe, &error)) << error;
    config.copies.push_back({recipe.dir, kPkg});
}

// "letter:value" of every progress record, in the order written.
inline std::vector<std::string> ProgressFields(const sim::RunResult &r) {
    std::vector<std::string> out;
    for (const auto &p : r.progress) out.push_back(Field(p));
    return out;
}

// Every hold of the boot lock was given back: as many "0" as "1" in the install flag.
inline bool LockBalanced(const sim::RunResult &r) {
    auto n = [&](const char *v) {
        return std::count(r.installFlagWrites.begin(), r.installFlagWrites.end(), std::string(v));
    };
    return n("1") == n("0");
}

inline bool BootMountLeft(sim::Appliance &app) {
    // The mount point lives in the run's private scratch directory.
    return Mounts(app).find("/bootmnt ") != std::string::npos;
}

inline int CountLogs(const sim::RunResult &r, const std::string &text) {
    int n = 0;
    for (const auto &m : r.syslog) n += m.text.find(text) != std::string::npos ? 1 : 0;
    return n;
}

inline sim::StandinPlan FailCalls(const std::string &program, std::set<int> calls) {
    sim::StandinPlan p;
    p.program = program;
    p.failOnCalls = std::move(calls);
    return p;
}

}  // namespace e2e
