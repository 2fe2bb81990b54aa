// Flash (MTD) devices.
#pragma once

#include <mtd/mtd-user.h>

// Fills *info (a struct mtd_info_user of at least 32 bytes) for the device: 0 or -1.
int KELOMTDGetDeviceInfo(const char *path, struct mtd_info_user *info, int size);
