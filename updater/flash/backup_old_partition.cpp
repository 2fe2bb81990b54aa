/*
 * Dumps each listed partition into a freshly emptied dump directory before anything is written, so
 * that a failed update can be rolled back from those files. Each record's name selects its device
 * and its dump path, and dd copies the whole partition.
 */
#include <cstring>
#include <string>

#include "internal/base/log.h"
#include "internal/base/sys_paths.h"
#include "kelo/report.h"
#include "updater/common/execute.h"
#include "updater/flash/flash.h"
#include "updater/flash/flash_plan.h"

int UPDTBackupOldPartition(const UPDTFisRecord *records, int count) {
    if (records == nullptr || count <= 0) {
        KELO_LOG_OP(LOG_ERR, "parameter error ");
        return -1;
    }
    const std::string dir = UPDTDumpDir();
    kelo::Command rm, mkdir;
    rm.argv = {kelo::SysPathGet(kelo::SysPath::BinRm), "-rf", dir};
    mkdir.argv = {kelo::SysPathGet(kelo::SysPath::BinMkdir), "-p", dir};
    kelo::LogPrintf(LOG_ERR, "szCmd=[%s; %s]", rm.Text().c_str(), mkdir.Text().c_str());
    // Dumps from an earlier run are wiped first. The loop stops at the first failure, so the
    // partitions after it are never dumped.
    if (UPDTExecute(rm) != 0 || UPDTExecute(mkdir) != 0) return -1;

    for (int k = 0; k < count; ++k) {
        const std::string name = UPDTRecordName(records[k]);
        const char *device = SzUPDTGetDeviceByName(name.c_str());
        const std::string dump = UPDTDumpPath(name.c_str());
        if (device == nullptr || dump.empty()) {
            KELO_LOG_OP(LOG_ERR, "fail to get device path");
            return -1;
        }
        kelo::Command dd = UPDTDdCommand(device, dump, 0);
        KELO_LOG_OP(LOG_ERR, "command=[%s]", dd.Text().c_str());
        if (UPDTExecute(dd) != 0) return -1;
        // Progress steps by 5 for each dumped partition: 30 for the first, 35 for the second, and
        // so on.
        UPDTSetProgress('P', 30 + 5 * k);
    }
    return 0;
}
