// The window in which a partition's boot files and their checksum list disagree, side by
// side: files replaced one after the other, each written, flushed and renamed, with the
// list last (the window runs from the first rename to the list's), against every file
// staged first and put in place in one pass of renames (the window is that pass).
//
// usage: kelo-bench-swap DIR [ROUNDS]   (DIR: an empty directory on the file system to
// measure, e.g. a mounted ext2 image)
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "internal/files/durable_replace.h"
#include "median.h"

namespace {

using Clock = std::chrono::steady_clock;

// A typical boot partition: kernel, ramdisk, GRUB checksums, vendor file.
const std::vector<std::pair<std::string, size_t>> kFiles = {
    {"zImage", 6u << 20}, {"rd.gz", 12u << 20}, {"grub_cksum.kelo", 4096}, {"vendor", 512}};

void Write(const std::string &path, size_t size, char fill) {
    std::ofstream(path, std::ios::binary) << std::string(size, fill);
}

double Ms(Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s DIR [ROUNDS]\n", argv[0]);
        return 2;
    }
    const std::string dir = argv[1];
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
    const std::string src = dir + "/src";
    const std::string part = dir + "/part";
    std::filesystem::create_directories(src);
    std::filesystem::create_directories(part);
    for (const auto &[name, size] : kFiles) Write(src + "/" + name, size, 'n');
    Write(src + "/checksum.kelo", 300, 'l');

    std::vector<double> oneByOne, swapPass, staging;
    for (int r = 0; r < rounds; ++r) {
        for (const auto &[name, size] : kFiles) Write(part + "/" + name, size, 'o');
        Write(part + "/checksum.kelo", 300, 'o');
        ::sync();
        // One by one: the first file is in place when its replacement returns.
        Clock::time_point firstRenamed;
        for (size_t i = 0; i < kFiles.size(); ++i) {
            const std::string &name = kFiles[i].first;
            const std::string from = src + "/" + name, to = part + "/" + name;
            if (kelo::ReplaceFileDurably(from.c_str(), to.c_str()) != 0) return 1;
            if (i == 0) firstRenamed = Clock::now();
        }
        if (kelo::ReplaceFileDurably((src + "/checksum.kelo").c_str(),
                                     (part + "/checksum.kelo").c_str()) != 0)
            return 1;
        oneByOne.push_back(Ms(Clock::now() - firstRenamed));

        for (const auto &[name, size] : kFiles) Write(part + "/" + name, size, 'o');
        Write(part + "/checksum.kelo", 300, 'o');
        ::sync();
        auto t0 = Clock::now();
        kelo::StagedFiles files, list;
        for (const auto &[name, size] : kFiles)
            if (files.Stage((src + "/" + name).c_str(), (part + "/" + name).c_str()) != 0) return 1;
        if (list.Stage((src + "/checksum.kelo").c_str(), (part + "/checksum.kelo").c_str()) != 0)
            return 1;
        auto t1 = Clock::now();
        if (files.Swap() != 0 || list.Swap() != 0) return 1;
        auto t2 = Clock::now();
        staging.push_back(Ms(t1 - t0));
        swapPass.push_back(Ms(t2 - t1));
    }
    double a = Median(oneByOne), b = Median(swapPass);
    std::printf("files and list disagree for (median of %d rounds, ms):\n", rounds);
    std::printf("  one by one (first rename to list)   %10.3f\n", a);
    std::printf("  staged, then one swap pass          %10.3f   (staging before it: %.3f)\n", b,
                Median(staging));
    std::printf("  ratio one-by-one / swap pass        %10.1f\n", b > 0 ? a / b : 0.0);
    return 0;
}
