// The block log reader, on a log of any bytes: every record it accepts lies within the
// file, and its bytes can be read back.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "internal/base/fd_io.h"
#include "sim/devices/block_log_format.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    kelo::UniqueFd fd(::memfd_create("block-log", MFD_CLOEXEC));
    if (!fd.valid() || !kelo::WriteAll(fd.get(), data, size)) __builtin_trap();
    std::string error;
    auto reader = sim::BlockLogReader::FromFd(std::move(fd), &error);
    if (reader == nullptr) return 0;
    sim::BlockRecord r;
    int got;
    uint64_t end = sim::kBlockLogHeaderSize;
    char buf[64];
    while ((got = reader->Next(&r, &error)) == 1) {
        if (r.dataAt < end || r.dataAt + r.length > size) __builtin_trap();
        end = r.dataAt + r.length;
        if (r.IsWrite()) {
            uint32_t n = r.length < sizeof buf ? r.length : sizeof buf;
            if (!reader->ReadData(r, r.length - n, buf, n, &error)) __builtin_trap();
        } else if (r.length != 0) {
            __builtin_trap();
        }
    }
    if (got == 0 && end != size) __builtin_trap();
    return 0;
}
