/*
 * Sends a hardware command to the power controller, over the uart2 serial port where the platform
 * supports it and otherwise through the BIOS device. On the serial path only a short byte string
 * chosen from the command code is written, so length and data are not sent there; the BIOS path
 * passes all three. Each path opens its own descriptor on every call.
 */
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>

#include "internal/base/log.h"
#include "internal/base/owners.h"
#include "internal/base/sys_paths.h"
#include "internal/dev/bios_device.h"
#include "kelo/err.h"
#include "kelo/external.h"
#include "kelo/proc.h"

namespace {

struct UartBytes {
    std::string_view bytes;
    // Microseconds to sleep before the port is opened; zero means no wait.
    useconds_t pauseFirst;
};

// What the power controller on the serial port understands for each command.
UartBytes UartBytesFor(int command) {
    using namespace std::string_view_literals;
    switch (command) {
        case 0x4002:
            return {"4", 0};
        case 0x4003:
            return {"5", 0};
        case 0x5100:
            return {"B", 0};
        case 0x5101:
            return {"@", 0};
        case 0x5102:
            return {"A", 0};
        case 0x5200:
            return {"8", 0};
        case 0x5201:
            return {":", 0};
        case 0x5202:
            return {";", 0};
        case 0x5203:
            return {"7", 0};
        case 0x5204:
            return {"9", 0};
        case 0x5205:
            return {"LA1", 0};
        case 0x5206:
            return {"LA2", 0};
        case 0x5207:
            return {"LA3", 0};
        case 0x5301:
            return {"3", 1200000};
        case 0x5302:
            return {"2", 600000};
        case 0x5400:
            return {"1", 0};
        case 0x5500:
            return {"q", 0};
        case 0x5600:
            return {"p", 0};
        case KELO_HW_CMD_AUTO_POWER_ON_ENABLE:
            return {"s", 0};
        case KELO_HW_CMD_AUTO_POWER_ON_DISABLE:
            return {"r", 0};
        case 0x5800:
            return {"u", 0};
        case 0x5801:
            return {"t", 0};
        default:
            break;
    }
    // Codes not listed fall back on their second byte: 0x0812 gives (0x0812 >> 8) & 0xFF = 0x08
    // and so "8".
    switch ((command >> 8) & 0xFF) {
        case 0x08:
        case 0x10:
            return {"8", 0};
        case 0x09:
        case 0x11:
            return {";", 0};
        default:
            // The sv literal keeps the length at one, so a single NUL byte is written; a plain
            // "\0" would give an empty view.
            return {"\0"sv, 0};
    }
}

int SendOverUart(int command) {
    UartBytes out = UartBytesFor(command);
    if (out.pauseFirst > 0) ::usleep(out.pauseFirst);
    kelo::UniqueFd fd(
        ::open(kelo::SysPathGet(kelo::SysPath::DevTtyS1), O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (!fd.valid()) {
        // errno is saved before logging, which could overwrite it.
        int err = errno;
        kelo::LogPrintf(LOG_ERR, "open uart2 error, error=(%d)%s", err, std::strerror(err));
        KLIBC_ERR_SET(ERR_OPEN_FAILED);
        return -1;
    }
    (void)KELOUart2Setup(fd.get());
    ssize_t n = KLIBCProcWrite(fd.get(), out.bytes.data(), out.bytes.size());
    // A short write counts as failure.
    if (n != static_cast<ssize_t>(out.bytes.size())) {
        int err = errno;
        kelo::LogPrintf(LOG_ERR, "write to uart2 error, error=(%d)%s", err, std::strerror(err));
        KLIBC_ERR_SET(ERR_WRITE_FAILED);
        return -1;
    }
    return 0;
}

}  // namespace

int KELOHwCommandSend(int command, int length, const void *data) {
    // Data must be given whenever length is non-zero, even on the serial path that does not send
    // it.
    if (length != 0 && data == nullptr) {
        KLIBC_ERR_SET(ERR_BAD_PARAMETERS);
        return -1;
    }
    if (length < 0) return 0;
    if (KELOUart2Supported()) return SendOverUart(command);

    kelo::UniqueFd fd(KELOBiosOpen());
    if (!fd.valid()) return -1;
    if (kelo::BiosSendHwCommand(fd.get(), command, length, data) != 0) {
        KLIBC_ERR_SET(ERR_SYSCALL_FAILED);
        return -1;
    }
    return 0;
}
