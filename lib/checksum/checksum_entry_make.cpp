#include <unistd.h>

#include <string>

#include "internal/base/no_throw.h"
#include "internal/base/sys_paths.h"
#include "internal/base/text_copy.h"
#include "internal/proc/spawn.h"
#include "internal/text/checksum_entry.h"
#include "kelo/checksum.h"
#include "kelo/err.h"

namespace {

// The last non-empty line of cksum's output, without its line end.
std::string LastLine(const std::string &out) {
    size_t end = out.size();
    while (end > 0 && out[end - 1] == '\n') --end;
    size_t start = out.rfind('\n', end == 0 ? 0 : end - 1);
    start = start == std::string::npos ? 0 : start + 1;
    return out.substr(start, end - start);
}

}  // namespace

namespace kelo {

int ChecksumEntryMakeWith(const char *szCksum, const char *szDir, const char *szName,
                          KELOChecksumEntry *pEntry) {
    if (szCksum == nullptr || szDir == nullptr || szDir[0] == '\0' || szName == nullptr ||
        szName[0] == '\0' || pEntry == nullptr) {
        KLIBC_ERR_SET(ERR_BAD_PARAMETERS);
        return ERR_BAD_PARAMETERS;
    }

    // Run from inside the directory, so that cksum prints the name as the list keeps it.
    Command cmd;
    cmd.argv = {szCksum, "-o", "3", szName};
    cmd.workDir = szDir;
    std::string out;
    ChildStatus st = RunCapture(cmd, &out);
    std::string line = LastLine(out);
    if (!st.Succeeded() || line.empty()) {
        KLIBC_ERR_SET(ERR_SYSCALL_FAILED);
        return ERR_SYSCALL_FAILED;
    }
    // A cut line would list a name that does not exist; refuse it instead.
    if (line.size() >= sizeof pEntry->szCksumLine) {
        KLIBC_ERR_SET(ERR_BUFFER_TOO_SMALL);
        return ERR_BUFFER_TOO_SMALL;
    }

    std::string path = std::string(szDir) + "/" + szName;
    int64_t pos = -1;
    int64_t sum = 0;
    int64_t size = 0;
    if (int rc = KELOChecksumSample(path.c_str(), &pos, &sum, &size); rc != 0) {
        KLIBC_ERR_SET(rc);
        return rc;
    }
    CopyCut(pEntry->szCksumLine, line);
    pEntry->llSize = size;
    pEntry->llPos = size + pos;
    pEntry->llSum = sum;
    return 0;
}

}  // namespace kelo

int KELOChecksumEntryMake(const char *szDir, const char *szName, KELOChecksumEntry *pEntry) {
    return KELO_NO_THROW(static_cast<int>(ERR_OUT_OF_MEMORY), [&] {
        return kelo::ChecksumEntryMakeWith(kelo::SysPathGet(kelo::SysPath::UsrBinCksum), szDir,
                                           szName, pEntry);
    });
}
