// Helpers that change process-wide state for one test and put it back: the syslog
// lines the code writes, and the time zone.
#pragma once

#include <time.h>

#include <cstdlib>
#include <string>

#include "internal/base/log.h"

namespace kelo::testing {

// Every syslog line written while it lives, one per line of text.
class LogCapture {
  public:
    LogCapture() {
        kelo::test::SetLogSink([this](int, const std::string &t) { text += t + "\n"; });
    }
    ~LogCapture() { kelo::test::SetLogSink({}); }
    LogCapture(const LogCapture &) = delete;
    LogCapture &operator=(const LogCapture &) = delete;

    [[nodiscard]] bool Has(const std::string &s) const { return text.find(s) != std::string::npos; }
    [[nodiscard]] size_t Count(const std::string &s) const {
        size_t n = 0;
        for (size_t at = text.find(s); at != std::string::npos; at = text.find(s, at + 1)) ++n;
        return n;
    }
    std::string text;
};

// TZ set for one test.
class ScopedTz {
  public:
    explicit ScopedTz(const char *tz) {
        if (const char *old = std::getenv("TZ")) {
            old_ = old;
            hadOld_ = true;
        }
        ::setenv("TZ", tz, 1);
        ::tzset();
    }
    ~ScopedTz() {
        if (hadOld_) {
            ::setenv("TZ", old_.c_str(), 1);
        } else {
            ::unsetenv("TZ");
        }
        ::tzset();
    }
    ScopedTz(const ScopedTz &) = delete;
    ScopedTz &operator=(const ScopedTz &) = delete;

  private:
    std::string old_;
    bool hadOld_ = false;
};

}  // namespace kelo::testing
