// Shared pieces of the eligibility end-to-end tests: version records of the system,
// the disk and the package, the UI strings, and readers of what a run left.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "appliance_env.h"
#include "sim/appliance/appliance.h"

namespace e2e {

using KeyValues = std::vector<std::pair<std::string, std::string>>;

// Where the framework unpacks the package in these tests, and how it starts the tool.
inline constexpr const char *kPackageDir = "/volume1/upd@te";
inline constexpr const char *kReasonFile = "/tmp/customized_reason";
inline constexpr const char *kModel = "kelo_x86_ks1621+";

inline KeyValues SystemVersion(int major, int minor, int build, const std::string &product = "") {
    KeyValues kv = {{"majorversion", std::to_string(major)},
                    {"minorversion", std::to_string(minor)},
                    {"buildphase", "0"},
                    {"buildnumber", std::to_string(build)}};
    if (!product.empty()) kv.emplace_back("productversion", product);
    return kv;
}

inline KeyValues PackageVersion(int major, int minor, int build, int64_t packageExtractSize = 0,
                                int64_t extractSize = 400000, const std::string &unique = kModel) {
    return {{"unique", unique},
            {"majorversion", std::to_string(major)},
            {"minorversion", std::to_string(minor)},
            {"buildphase", "0"},
            {"productversion", std::to_string(major) + "." + std::to_string(minor)},
            {"buildnumber", std::to_string(build)},
            {"extractsize", std::to_string(extractSize)},
            {"packageextractsize", std::to_string(packageExtractSize)},
            {"indexdbextractsize", "0"},
            {"kelohdpackimgextractsize", "0"}};
}

inline KeyValues Without(KeyValues kv, const std::string &key) {
    std::erase_if(kv, [&](const auto &p) { return p.first == key; });
    return kv;
}

inline std::string KeyValueText(const KeyValues &kv) {
    std::string text;
    for (const auto &[k, v] : kv) text += k + "=\"" + v + "\"\n";
    return text;
}

inline sim::FileSpec PackageVersionFile(const std::string &dir, const KeyValues &kv) {
    return {dir + "/VERSION", KeyValueText(kv)};
}

inline sim::FileSpec Enabled(const std::string &packageDir) {
    return {"/var/packages/" + packageDir + "/enabled", ""};
}

// A line of the run's syslog by its fixed text, after the "file:line " it begins with.
inline bool LoggedExactly(const sim::RunResult &r, const std::string &text) {
    for (const auto &m : r.syslog) {
        auto space = m.text.find(' ');
        if (space != std::string::npos && m.text.compare(space + 1, std::string::npos, text) == 0)
            return true;
    }
    return false;
}

inline std::string Fixed(const sim::RunResult &r) {
    std::string all;
    for (const auto &m : r.syslog) all += m.text + "\n";
    return all;
}

inline std::string ReadOr(const sim::Appliance &app, const std::string &path,
                          const std::string &missing = "<missing>") {
    return app.ReadFile(path).value_or(missing);
}

inline std::string ExtraMsg(const std::string &text) {
    return "extramsg=\"" + text + "\"\n";
}

// The mount table as the appliance sees it.
inline std::string Mounts(sim::Appliance &app) {
    sim::RunOptions o;
    o.args = {"cat", "/proc/mounts"};
    o.program = "/bin/cat";
    o.trace = false;
    return app.Run(o).out;
}

inline bool TmpRootMounted(sim::Appliance &app) {
    return Mounts(app).find(" /tmpRoot ") != std::string::npos;
}

}  // namespace e2e
