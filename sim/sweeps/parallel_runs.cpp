/*
 * Runs work items in forked children that hand back text through pipes, and picks one machine's
 * share of the runs. RunApart keeps up to jobs children going and polls their pipes. It stores a
 * child's text by its index once the pipe reaches end of file and the child is reaped, so results
 * keep index order however the children finish.
 */
#include "sim/sweeps/parallel_runs.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

namespace sim {

std::vector<std::string> RunApart(size_t count, int jobs,
                                  const std::function<std::string(size_t)> &work,
                                  const std::atomic<bool> *cancel) {
    struct Worker {
        pid_t pid;
        size_t index;
        int fd;
        std::string text;
    };
    std::vector<std::string> results(count);
    std::vector<Worker> running;
    size_t next = 0;
    if (jobs < 1) jobs = 1;
    bool asked = false;
    while (next < count || !running.empty()) {
        // Cancelling stops new starts and sends SIGTERM once to the running children; the loop
        // still waits for their pipes to close.
        if (cancel != nullptr && *cancel && !asked) {
            next = count;
            for (const auto &w : running) ::kill(w.pid, SIGTERM);
            asked = true;
        }
        while (next < count && static_cast<int>(running.size()) < jobs) {
            int pipeFds[2];
            if (::pipe2(pipeFds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
            // Taken before fork: if the parent dies before the child sets its death signal,
            // getppid no longer matches and the child exits.
            const pid_t parent = ::getpid();
            // Flushes stdio so the child does not write out the parent's pending output a second
            // time.
            std::fflush(nullptr);
            pid_t pid = ::fork();
            if (pid < 0) throw std::runtime_error("fork failed");
            if (pid == 0) {
                // A worker ends with the sweep, even one killed outright: the request
                // to end is the one a cancelled sweep sends, and the worker tears its
                // appliance down as then.
                ::prctl(PR_SET_PDEATHSIG, SIGTERM);
                if (::getppid() != parent) ::_exit(1);
                ::close(pipeFds[0]);
                std::string text = work(next);
                size_t done = 0;
                while (done < text.size()) {
                    ssize_t n = ::write(pipeFds[1], text.data() + done, text.size() - done);
                    // A write failing for any reason but an interrupt drops the rest, leaving the
                    // parent a truncated report.
                    if (n <= 0 && errno != EINTR) break;
                    if (n > 0) done += static_cast<size_t>(n);
                }
                ::_exit(0);
            }
            ::close(pipeFds[1]);
            running.push_back({pid, next++, pipeFds[0], {}});
        }
        std::vector<pollfd> fds;
        for (const auto &w : running) fds.push_back({w.fd, POLLIN, 0});
        (void)::poll(fds.data(), fds.size(), 1000);
        for (size_t i = 0; i < running.size();) {
            Worker &w = running[i];
            char buf[4096];
            ssize_t got =
                (fds[i].revents & (POLLIN | POLLHUP)) != 0 ? ::read(w.fd, buf, sizeof buf) : -1;
            if (got > 0) w.text.append(buf, static_cast<size_t>(got));
            if (got != 0) {
                ++i;
                continue;
            }
            ::close(w.fd);
            int status = 0;
            while (::waitpid(w.pid, &status, 0) < 0 && errno == EINTR) {
            }
            results[w.index] = std::move(w.text);
            running.erase(running.begin() + static_cast<std::ptrdiff_t>(i));
            fds.erase(fds.begin() + static_cast<std::ptrdiff_t>(i));
        }
    }
    return results;
}

std::vector<size_t> ShardOf(size_t count, int shard, int shards) {
    std::vector<size_t> mine;
    for (size_t i = 0; i < count; ++i) {
        // Example: count 5, shard 2, shards 2 gives indices 1 and 3, i.e. runs 2 and 4.
        if (static_cast<int>(i % static_cast<size_t>(shards)) == shard - 1) mine.push_back(i);
    }
    return mine;
}

bool ParseShard(const std::string &text, int *shard, int *shards) {
    size_t slash = text.find('/');
    // Only digits and exactly one slash with digits on both sides pass; then "0/3" and "4/3" still
    // fail the range check below.
    if (slash == std::string::npos || slash == 0 || slash + 1 == text.size() || text.size() > 12 ||
        text.find_first_not_of("0123456789/") != std::string::npos ||
        text.find('/', slash + 1) != std::string::npos)
        return false;
    *shard = std::atoi(text.substr(0, slash).c_str());
    *shards = std::atoi(text.substr(slash + 1).c_str());
    return *shard >= 1 && *shard <= *shards;
}

}  // namespace sim
