// A command that runs a small shell script: the fake programs of the spawn tests.
#pragma once

#include <string>

#include "internal/proc/spawn.h"

namespace kelo::testing {

inline Command Sh(const std::string &script) {
    Command c;
    c.argv = {"/bin/sh", "-c", script};
    return c;
}

}  // namespace kelo::testing
