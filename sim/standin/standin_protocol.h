// How the simulated appliance talks to its stand-in programs: a plan file the
// appliance writes before a run, and a call log every stand-in appends to. Both live
// in the appliance root under /.kelo-sim.
#pragma once

#include <set>
#include <string>
#include <vector>

namespace sim {

inline constexpr const char *kSimDir = "/.kelo-sim";
inline constexpr const char *kStandinPlanFile = "/.kelo-sim/standins.plan";
inline constexpr const char *kCallLogFile = "/.kelo-sim/calls.log";
// The virtual waits a rehearsal loads into the program it runs.
inline constexpr const char *kVirtualTimeLibrary = "/.kelo-sim/lib/libkelo-virtual-time.so";

// What one stand-in does when it is called; programs are named by their file name.
struct StandinPlan {
    std::string program;        // "cksum", "sfdisk", "insmod", "H2OFFT-Lx64", ...
    std::set<int> failOnCalls;  // 1-based numbers of the calls that fail
    bool failAlways = false;
    int failStatus = 1;
    std::string output;  // printed on standard output by a call that does not fail
    int killSignal = 0;  // a failing call ends by this signal instead of exiting
};

struct StandinCall {
    std::string program;
    std::vector<std::string> args;  // argv[1...]
    int number = 0;                 // 1-based count among the calls of that program
    bool failed = false;
};

[[nodiscard]] std::string FormatPlans(const std::vector<StandinPlan> &plans);
[[nodiscard]] std::vector<StandinPlan> ParsePlans(const std::string &text);

[[nodiscard]] std::string FormatCall(const StandinCall &call);
[[nodiscard]] std::vector<StandinCall> ParseCallLog(const std::string &text);

}  // namespace sim
