/*
 * Runs the system cksum tool on a path and splits its output into a checksum word and a size word,
 * each copied into a caller buffer cut to 16 bytes. Only a tool that could not be started gives
 * -1. A missing word is logged and leaves its buffer empty, so callers must test for empty text.
 */
#include <sstream>
#include <string>

#include "internal/base/log.h"
#include "internal/base/sys_paths.h"
#include "internal/base/text_copy.h"
#include "internal/proc/spawn.h"
#include "updater/flash/flash.h"

namespace {
constexpr size_t kCksumText = 16;
}

int UPDTGetCksum(const char *path, char *szCrc, char *szSize) {
    if (path == nullptr || szCrc == nullptr || szSize == nullptr) return -1;
    // Both outputs start empty, so a failed parse never leaves earlier text behind.
    szCrc[0] = '\0';
    szSize[0] = '\0';
    kelo::Command cksum;
    cksum.argv = {kelo::SysPathGet(kelo::SysPath::UsrBinCksum), path};
    std::string out;
    kelo::ChildStatus st = kelo::RunCapture(cksum, &out);
    if (st.state == kelo::ChildStatus::State::NotStarted) {
        kelo::LogPrintf(LOG_ERR, "Fail to get checksum of %s\n", path);
        return -1;
    }
    std::istringstream words(out);
    std::string crc, size;
    if (words >> crc) {
        kelo::CopyCut(szCrc, kCksumText, crc);
    } else {
        KELO_ERR("Fail to get checksum, err=%m");
    }
    if (words >> size) {
        kelo::CopyCut(szSize, kCksumText, size);
    } else {
        KELO_ERR("Fail to get file size, err=%m");
    }
    return 0;
}
