// Makes an upgrade package directory: VERSION, the boot files, hda1.tgz as a real
// xz-compressed tar of a tree, companions, the EFI loader and GRUB_VER, and a
// checksum.kelo written by the system library's own list writer.
#pragma once

#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace sim {

struct PackageRecipe {
    std::string dir;  // created when missing
    // key="value" lines of the package's VERSION; empty: no VERSION file.
    std::vector<std::pair<std::string, std::string>> version;
    std::map<std::string, std::string> texts;   // file name -> content
    std::map<std::string, std::string> copies;  // file or directory name -> host path
    std::string hda1Tree;                       // host directory packed as hda1.tgz; "": none
    // Without hda1Tree: the files of a small tree packed as hda1.tgz (path -> content).
    std::map<std::string, std::string> hda1Texts;
    std::string grubVersion;  // GRUB_VER's GRUB_VERSION; "": no GRUB_VER
    bool checksumList = true;
    std::set<std::string> unlisted;  // regular files left out of checksum.kelo
    bool trailer = false;
    std::string cksumProgram;  // a cksum that takes "-o 3"; "": this build's stand-in
};

// The order the list names files in: the boot files first, then the rest by name.
[[nodiscard]] std::vector<std::string> ChecksumOrder(const std::vector<std::string> &names);

// False with *error when something could not be made.
[[nodiscard]] bool BuildPackage(const PackageRecipe &recipe, std::string *error);

// A small package that installs: placeholder kernel, ramdisk and GRUB checksum file,
// a VERSION for the given build and model. The tests add what each of them needs.
[[nodiscard]] PackageRecipe SamplePackage(const std::string &dir, const std::string &buildnumber,
                                          const std::string &unique);

// The sample an author starts from, which the checker calls sound and which installs on a
// system of that model: SamplePackage, an hda1.tgz of a tiny tree (its
// etc.defaults/VERSION), this build's updater, and the BIOS files (the recording stand-in
// as the flash tool, placeholder platform.ini, bios.ROM and flash tool modules).
[[nodiscard]] PackageRecipe CompleteSamplePackage(const std::string &dir,
                                                  const std::string &buildnumber,
                                                  const std::string &unique);

}  // namespace sim
