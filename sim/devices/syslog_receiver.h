// The appliance's syslog: a datagram socket that the appliance binds at /dev/log,
// drained by a thread of this process while programs run. The kernel queues only a
// few datagrams per socket; a queue left full would block the logging program.
#pragma once

#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace sim {

struct SyslogMessage {
    int priority = -1;  // the <PRI> value: facility * 8 + severity
    std::string text;   // the message after the tag ("updater[12]: ")
    std::string raw;    // the datagram as received

    [[nodiscard]] int Severity() const { return priority & 7; }
    [[nodiscard]] int Facility() const { return priority >> 3; }
    // "err", "info", ... as syslog names the severity.
    [[nodiscard]] const char *SeverityName() const {
        static const char *names[] = {"emerg",   "alert",  "crit", "err",
                                      "warning", "notice", "info", "debug"};
        return names[Severity()];
    }
};

[[nodiscard]] SyslogMessage ParseSyslogDatagram(const std::string &datagram);

class SyslogReceiver {
  public:
    SyslogReceiver();  // creates the socket, unbound; throws std::runtime_error on failure
    ~SyslogReceiver();
    SyslogReceiver(const SyslogReceiver &) = delete;
    SyslogReceiver &operator=(const SyslogReceiver &) = delete;

    [[nodiscard]] int Socket() const { return sock_; }  // to be bound by the appliance
    void Start();
    // The number of messages received so far.
    [[nodiscard]] size_t Count();
    // Every message received after the first `from`, including whatever is still
    // queued: call it after the sender has exited.
    [[nodiscard]] std::vector<SyslogMessage> Since(size_t from);

  private:
    void DrainLocked();
    void Loop();

    int sock_ = -1;
    int wake_ = -1;
    std::mutex mu_;
    std::vector<SyslogMessage> messages_;
    std::thread thread_;
};

}  // namespace sim
