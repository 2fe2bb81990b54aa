#include <cctype>
#include <climits>

#include "internal/base/owners.h"
#include "kelo/proc.h"

int KLIBCProcReadPidFile(const char *path) {
    if (path == nullptr) return -1;
    kelo::UniqueFile file(std::fopen(path, "re"));
    if (!file) return -1;
    long long value = 0;
    int c;
    while ((c = std::fgetc(file.get())) != EOF && std::isdigit(c)) {
        value = value * 10 + (c - '0');
        // No process has a number this large: the file does not hold a pid.
        if (value > INT_MAX) return 0;
    }
    return static_cast<int>(value);
}
