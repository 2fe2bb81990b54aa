// Times the verification of a boot file directory against running cksum on the same
// files directly, side by side, and prints the ratio. The directory holds a 20 MB and
// a 50 MB file and their checksum list; cksum is the appliance's stand-in, put at the
// fixed program path under a temporary root.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "internal/base/sys_paths.h"
#include "internal/proc/spawn.h"
#include "internal/text/checksum_entry.h"
#include "kelo/boot.h"
#include "kelo/checksum.h"
#include "median.h"

namespace fs = std::filesystem;

namespace {

double Seconds(const std::chrono::steady_clock::time_point &start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void WriteRandom(const std::string &path, size_t bytes) {
    std::mt19937_64 gen(bytes);
    std::vector<uint64_t> buf(bytes / 8);
    for (auto &w : buf) w = gen();
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char *>(buf.data()), static_cast<std::streamsize>(bytes));
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s CKSUM [ROUNDS]\n", argv[0]);
        return 2;
    }
    const std::string cksum = fs::absolute(argv[1]).string();
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 9;
    std::string pattern = (fs::temp_directory_path() / "kelo-bench.XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) return 1;
    const fs::path root = pattern;
    fs::create_directories(root / "usr/bin");
    fs::create_directories(root / "tmp");
    fs::create_directories(root / "dev");
    fs::create_symlink("/dev/null", root / "dev/null");
    fs::create_symlink(cksum, root / "usr/bin/cksum");
    const std::string dir = (root / "boot").string();
    fs::create_directories(dir);
    const char *names[] = {"rd.gz", "zImage"};
    WriteRandom(dir + "/rd.gz", 20u << 20);
    WriteRandom(dir + "/zImage", 50u << 20);
    std::vector<KELOChecksumEntry> entries(2);
    for (int i = 0; i < 2; ++i) {
        if (kelo::ChecksumEntryMakeWith(cksum.c_str(), dir.c_str(), names[i], &entries[i]) != 0)
            return 1;
    }
    if (KELOChecksumListWrite(dir.c_str(), entries.data(), 2, 1) != 0) return 1;
    kelo::test::SetSysPathRoot(root.c_str());

    auto direct = [&] {
        for (const char *name : names) {
            kelo::Command cmd;
            cmd.argv = {cksum, "-o", "3", dir + "/" + name};
            if (!kelo::RunCommand(cmd).Succeeded()) std::exit(1);
        }
    };
    // Both read the files from the page cache from the first round on.
    if (KELOBootVerifyPatch(dir.c_str()) != 0) {
        std::fprintf(stderr, "the list does not verify\n");
        return 1;
    }
    direct();

    std::vector<double> verify, plain;
    for (int r = 0; r < rounds; ++r) {
        auto t = std::chrono::steady_clock::now();
        if (KELOBootVerifyPatch(dir.c_str()) != 0) return 1;
        verify.push_back(Seconds(t));
        t = std::chrono::steady_clock::now();
        direct();
        plain.push_back(Seconds(t));
    }
    double v = Median(verify);
    double p = Median(plain);
    std::printf("files: 20 MB + 50 MB, %d rounds, medians\n", rounds);
    std::printf("KELOBootVerifyPatch  %.3f s\n", v);
    std::printf("cksum directly       %.3f s\n", p);
    std::printf("ratio                %.3f (target <= 1.10)\n", v / p);
    kelo::test::SetSysPathRoot(nullptr);
    fs::remove_all(root);
    return 0;
}
