#include <cstdio>
#include <cstring>

#include "kelo/conf.h"

namespace {

// Stored lowered by one and by three and restored while printing, so the texts do
// not stand in the binary as plain strings: "KOS updater, built " and " - applies KOS packages to
// this box.".
constexpr char kLeadIn[] =
    "\x4a\x4e\x52\x1f\x74\x6f\x63\x60\x73\x64\x71\x2b\x1f\x61\x74\x68\x6b\x73\x1f";
constexpr char kTrailing[] =
    "\x1d\x2a\x1d\x5e\x6d\x6d\x69\x66\x62\x70\x1d\x48\x4c\x50\x1d\x6d\x5e\x60\x68\x5e\x64\x62\x70"
    "\x1d\x71\x6c\x1d\x71\x65\x66\x70\x1d\x5f\x6c\x75\x2b";

void PrintShifted(const char *text, size_t len, int shift) {
    for (size_t i = 0; i < len; ++i) std::putchar(text[i] + shift);
}

}  // namespace

void KLIBCPrintBuildBanner() {
    char date[16] = {};
    std::strncpy(date, __DATE__, sizeof date - 1);
    const char *blank = std::strrchr(date, ' ');
    if (blank == nullptr) return;
    const char *year = blank + 1;
    PrintShifted(kLeadIn, sizeof kLeadIn - 1, 1);
    std::fputs(year, stdout);
    PrintShifted(kTrailing, sizeof kTrailing - 1, 3);
    std::putchar('\n');
}
