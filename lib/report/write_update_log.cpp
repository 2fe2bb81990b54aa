#include <ctime>
#include <string>

#include "internal/no_throw.h"
#include "internal/sys_paths.h"
#include "kelo/err.h"
#include "kelo/report.h"

void UPDTWriteUpdateLog(const char *text) {
    if (text == nullptr) return;
    char stamp[64] = {};
    time_t now = std::time(nullptr);
    struct tm local;
    if (::localtime_r(&now, &local) != nullptr) {
        std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &local);
    }
    // Out of memory the line is lost, as a failed write would lose it.
    KELO_NO_THROW_VOID([&] {
        std::string line = std::string(stamp) + '\t' + text;
        (void)KLIBCErrorLogSet(kelo::SysPathGet(kelo::SysPath::UpdateLog), line.c_str());
    });
}
