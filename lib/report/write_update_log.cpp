#include <cstdio>
#include <ctime>
#include <string>

#include "internal/base/no_throw.h"
#include "internal/base/sys_paths.h"
#include "kelo/err.h"
#include "kelo/report.h"

namespace {

// Event texts carry words from the package (its version fields): a control character
// there (an escape sequence, a carriage return, a line end) would rewrite or forge what
// a reader of the log sees on a terminal, so each is written as a visible "\xHH".
std::string Visible(const char *text) {
    std::string out;
    for (const char *p = text; *p != '\0'; ++p) {
        auto c = static_cast<unsigned char>(*p);
        if (c < 0x20 || c == 0x7f) {
            char esc[5];
            std::snprintf(esc, sizeof esc, "\\x%02x", c);
            out += esc;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

}  // namespace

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
        std::string line = std::string(stamp) + '\t' + Visible(text);
        (void)KLIBCErrorLogSet(kelo::SysPathGet(kelo::SysPath::UpdateLog), line.c_str());
    });
}
