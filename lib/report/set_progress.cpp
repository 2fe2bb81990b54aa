/*
 * Overwrites the progress file with stage and value, capped at 100, for example as "D:42:" plus
 * six blanks, retrying while the lock is held.
 */
#include <cstdio>

#include "internal/base/sys_paths.h"
#include "kelo/report.h"

int UPDTSetProgress(char stage, int value) {
    if (value > 100) value = 100;
    char record[24];
    std::snprintf(record, sizeof record, "%c:%d:      ", stage, value);
    return UPDTOverwriteFile(kelo::SysPathGet(kelo::SysPath::ProgressFile), record, 1);
}
