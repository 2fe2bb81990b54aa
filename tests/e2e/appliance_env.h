// Helpers for end-to-end tests: an appliance that skips the test where the machine
// cannot host one, and small readers of what a run left.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "sim/appliance/appliance.h"

namespace e2e {

// Builds the appliance, or skips the calling test (GTEST_SKIP needs a void function,
// hence the out parameter).
inline void MakeAppliance(sim::ApplianceConfig config, std::unique_ptr<sim::Appliance> *out) {
    try {
        *out = std::make_unique<sim::Appliance>(std::move(config));
    } catch (const sim::SkipError &e) {
        GTEST_SKIP() << "no simulated appliance on this machine: " << e.what();
    }
}

#define E2E_APPLIANCE(var, config)        \
    std::unique_ptr<sim::Appliance> var;  \
    ::e2e::MakeAppliance((config), &var); \
    if (::testing::Test::IsSkipped()) return

// The letter and value of a progress record, as the front end reads it.
inline std::string Field(const std::string &record) {
    size_t second = record.find(':', record.find(':') + 1);
    return record.substr(0, second);
}

}  // namespace e2e
