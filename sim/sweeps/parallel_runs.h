// Runs of a sweep, each in a process of its own that builds its own appliance, as
// independent as on another machine; a few at a time.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

namespace sim {

// How a sweep runs and reports.
struct SweepOptions {
    int jobs = 1;  // appliances at a time
    // This machine's share of the runs: those whose number (from 1) is shard modulo
    // shards, as in a CI matrix of that many machines.
    int shard = 1;
    int shards = 1;
    bool json = false;  // one JSON document instead of the table
    // Set by a termination request: no further run starts, and those running are asked
    // to end (each tears its appliance down).
    const std::atomic<bool> *cancel = nullptr;
};

// Calls work(i) for every i below count in a child process, at most jobs at once, and
// returns what each handed back, in order. A child that dies hands back "".
[[nodiscard]] std::vector<std::string> RunApart(size_t count, int jobs,
                                                const std::function<std::string(size_t)> &work,
                                                const std::atomic<bool> *cancel = nullptr);

// The numbers (from 0) of the runs that fall to one machine of a CI matrix: those whose
// number from 1 is shard modulo shards.
[[nodiscard]] std::vector<size_t> ShardOf(size_t count, int shard, int shards);

// "K/N" with 1 <= K <= N. False otherwise.
[[nodiscard]] bool ParseShard(const std::string &text, int *shard, int *shards);

}  // namespace sim
