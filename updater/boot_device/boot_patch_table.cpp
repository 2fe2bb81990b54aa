#include "updater/boot_device/boot_patch.h"

// The vendor file is "vendor" on the partition but "vender" in the package.
const KELOBootPatchEntry g_rgKELOBootPatch[KELO_BOOT_PATCH_COUNT] = {
    {"zImage", "zImage", 0, 0, 1},     {"rd.gz", "rd.gz", 0, 0, 1},
    {"vendor", "vender", 0, 0, 0},     {"grub_cksum.kelo", "grub_cksum.kelo", 0, 0, 1},
    {"hda1.tgz", "hda1.tgz", 0, 0, 0}, {"updater", "updater", 0, 0, 0},
    {"VERSION", "VERSION", 0, 0, 0},   {"checksum.kelo", "checksum.kelo", 0, 0, 0},
};
