#include <gtest/gtest.h>

#include "appliance_env.h"

namespace {

TEST(Appliance, Smoke) {
    E2E_APPLIANCE(app, sim::ApplianceConfig{});
    sim::RunResult r = app->Run({"updater", "-h"});
    std::printf("exit %d\nout:%s\nerr:%s\n", r.exitStatus, r.out.c_str(), r.err.c_str());
    for (auto &m : r.syslog) std::printf("log %d %s\n", m.priority, m.text.c_str());
    for (auto &p : r.progress) std::printf("progress [%s]\n", p.c_str());
    auto files = app->PartitionFiles("/dev/keloboot2");
    for (auto &[k, v] : files) std::printf("file %s\n", k.c_str());
}

}  // namespace
