// The small text description kelo-sim reads: what the appliance holds and what to run.
//
//   # comments and blank lines are ignored; values may use \n for a line end
//   root_size = 512M                 system partition (tmpfs) size; K, M, G suffixes
//   boot_size = 16M                  /dev/keloboot2
//   factory_size = 16M               /dev/keloboot1
//   boot_file zImage = old kernel    a file on the boot partition (text)
//   boot_copy zImage = /host/path    a file of the host copied onto it
//   factory_file NAME = TEXT         factory_copy NAME = PATH     likewise for /dev/keloboot1
//   disk /dev/md0 = 64M              another block device (ext2)
//   volume /volume1 = 256M           a data volume (ext4); "256M ro" read-only, "256M tmpfs" in memory
//   version KEY = VALUE              /etc.defaults/VERSION (replaces a default key)
//   keloinfo KEY = VALUE             /etc.defaults/keloinfo.conf
//   installer = yes                  the installer environment (no /initrd)
//   install_flag = 0                 hw_version = KS1621+
//   sfdisk = TEXT                    what the sfdisk stand-in prints
//   standin = /path/in/root          one more stand-in program
//   fail PROGRAM = 2,3 [status N]    the stand-in fails on those calls ("always" for all)
//   hwmgrd = yes                     a running hwmgrd with its pid file
//   copy /path/in/root = /host/path  a host file or tree copied into the root
//   package /path/in/root = /host/dir  the same, for an upgrade package
//   file /path/in/root = TEXT
//   run = /volume1/upd@te/updater -v /volume1   the command line (argv[0] first)
//   cwd = /volume1/upd@te
//   power_cut = write:40             the power goes at that moment (see power_cut.h)
//   boot_check = none                what the boot after a cut does to the boot and factory
//                                    partitions: none (default) or "e2fsck -p" (power_cut.h)
//   disk_error = fsync:2:EIO         the tool's 2nd fsync fails with EIO (see disk_error.h)
#pragma once

#include <set>
#include <string>
#include <utility>
#include <vector>

#include "sim/appliance/appliance.h"

namespace sim {

struct Description {
    ApplianceConfig config;
    std::vector<std::string> args = {kUpdaterPath};
    std::string cwd = "/";
    // What the text set: every key, and "key subject" for keys with a subject.
    std::set<std::string> given;
    std::vector<std::pair<std::string, std::string>> packages;  // root path, host path
    // The lines ApplyDefaults added, in description form, for the report.
    std::vector<std::string> defaults;
    PowerCut powerCut;    // armed: a power-cut rehearsal instead of a plain run
    DiskError diskError;  // armed: a disk-error rehearsal instead of a plain run
    // The program's pauses end at once and its clocks move on by what they would have
    // waited (RunOptions::virtualTime); kelo-sim --real-time waits them out.
    bool virtualTime = true;
};

// Host paths that are relative are taken from hostDir. False with *error (with the
// line number) on a line it does not understand.
[[nodiscard]] bool ParseDescription(const std::string &text, const std::string &hostDir,
                                    Description *out, std::string *error);

// Fills in what a typical appliance for the package's model has and the text left out:
// its model, a system partition and a data volume big enough for the package's sizes,
// old boot files, a factory partition with a GRUB_VER, stand-ins for the package's
// BIOS flash tool, and the package directory as the working directory. Each default
// is recorded in d->defaults as the line that would set it.
void ApplyDefaults(Description *d);

// The path inside the root of the program the run starts: argv[0] when it is absolute,
// the updater's own place otherwise.
[[nodiscard]] std::string RunProgram(const Description &d);

// A complete description with a comment on every key, to start from.
[[nodiscard]] const char *ExampleDescription();

}  // namespace sim
