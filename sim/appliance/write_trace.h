// Reads the writes recorded by strace ("-f -xx -y", write-family calls only): the
// way the simulator sees every record a program wrote to a file, in order, even
// when records follow each other within microseconds.
#pragma once

#include <string>
#include <vector>

namespace sim {

struct TracedWrite {
    int pid = 0;
    std::string path;  // the file behind the descriptor
    std::string data;  // the bytes handed to the call
    long long result = 0;
    double time = 0;  // seconds since the epoch when the tracer printed times ("-ttt"), else 0
};

[[nodiscard]] std::vector<TracedWrite> ParseWriteTrace(const std::string &trace);

// The data of the successful writes to one path, in order.
[[nodiscard]] std::vector<std::string> WritesTo(const std::vector<TracedWrite> &writes,
                                                const std::string &path);

// The times of the same writes, in the same order.
[[nodiscard]] std::vector<double> WriteTimesTo(const std::vector<TracedWrite> &writes,
                                               const std::string &path);

}  // namespace sim
