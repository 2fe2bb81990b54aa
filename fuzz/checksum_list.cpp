// The checksum list of a directory of boot files, verified against two small files.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_root.h"
#include "kelo/checksum.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static kelo::fuzz::FuzzRoot root;
    static const bool ready = [] {
        // The real cksum, as the appliance has it; the files the entries may name.
        root.Put("/etc.defaults/zImage", reinterpret_cast<const uint8_t *>("kernel\n"), 7);
        root.Put("/etc.defaults/rd.gz", reinterpret_cast<const uint8_t *>(""), 0);
        std::string bin = root.At("/usr/bin");
        return ::mkdir(root.At("/usr").c_str(), 0755) == 0 && ::mkdir(bin.c_str(), 0755) == 0 &&
               ::symlink("/usr/bin/cksum", (bin + "/cksum").c_str()) == 0;
    }();
    if (!ready) __builtin_trap();
    root.Put("/etc.defaults/" KELO_CHECKSUM_LIST_NAME, data, size);
    (void)KELOChecksumVerify(root.At("/etc.defaults").c_str());
    return 0;
}
