// A test on a temporary appliance root: every fixed path points into it, and the log
// lines the code under test sends are collected.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "internal/base/log.h"
#include "unit/sys_root.h"

namespace kelo::testing {

class RootTest : public ::testing::Test {
  protected:
    void SetUp() override {
        logs.clear();
        kelo::test::SetLogSink([this](int, const std::string &text) { logs.push_back(text); });
    }
    void TearDown() override { kelo::test::SetLogSink({}); }

    // Log lines by their fixed text, after the "file:line " they begin with.
    [[nodiscard]] bool Logged(const std::string &text) const {
        for (const std::string &line : logs) {
            auto space = line.find(' ');
            if (space != std::string::npos &&
                line.compare(space + 1, std::string::npos, text) == 0) {
                return true;
            }
        }
        return false;
    }
    // Whether some log line contains the text anywhere.
    [[nodiscard]] bool LoggedPart(const std::string &text) const {
        for (const std::string &line : logs) {
            if (line.find(text) != std::string::npos) return true;
        }
        return false;
    }

    [[nodiscard]] std::string Root(const std::string &rel) const { return dir / rel; }
    [[nodiscard]] bool Exists(const std::string &rel) const {
        return std::filesystem::exists(dir.path() / rel);
    }

    SysRoot dir;
    std::vector<std::string> logs;
};

}  // namespace kelo::testing
