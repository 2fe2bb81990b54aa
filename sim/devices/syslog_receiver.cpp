/*
 * Collects syslog datagrams from a Unix socket into an in-memory list. A thread started by Start()
 * drains the socket whenever poll reports data, and Count() and Since() drain it again under the
 * same mutex, so callers also get what is still queued. The destructor wakes the thread through an
 * eventfd, joins it, then closes both descriptors.
 */
#include "sim/devices/syslog_receiver.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace sim {

// Example: "<14>Jan  1 00:00:00 updater[12]: done\n" gives priority 14 and text "done". Without a
// leading "<...>" the priority stays -1, and without ": " the whole remainder is the text.
SyslogMessage ParseSyslogDatagram(const std::string &datagram) {
    SyslogMessage m;
    m.raw = datagram;
    std::string rest = datagram;
    if (!rest.empty() && rest[0] == '<') {
        size_t close = rest.find('>');
        if (close != std::string::npos) {
            m.priority = std::atoi(rest.substr(1, close - 1).c_str());
            rest = rest.substr(close + 1);
        }
    }
    // "Mmm dd hh:mm:ss tag[pid]: text": the time stamp holds colons but no ": ".
    size_t tagEnd = rest.find(": ");
    m.text = tagEnd == std::string::npos ? rest : rest.substr(tagEnd + 2);
    while (!m.text.empty() && (m.text.back() == '\n' || m.text.back() == '\0')) m.text.pop_back();
    return m;
}

SyslogReceiver::SyslogReceiver() {
    sock_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    wake_ = ::eventfd(0, EFD_CLOEXEC);
    if (sock_ < 0 || wake_ < 0)
        throw std::runtime_error(std::string("syslog socket: ") + std::strerror(errno));
    int size = 1 << 20;
    ::setsockopt(sock_, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
}

// Joins before closing so the thread never polls a closed descriptor; when Start() was never
// called there is no thread to wake.
SyslogReceiver::~SyslogReceiver() {
    if (thread_.joinable()) {
        uint64_t one = 1;
        ssize_t ignored = ::write(wake_, &one, sizeof one);
        (void)ignored;
        thread_.join();
    }
    ::close(sock_);
    ::close(wake_);
}

void SyslogReceiver::Start() {
    thread_ = std::thread([this] { Loop(); });
}

// The caller must hold mu_. MSG_DONTWAIT makes recv fail once the queue is empty, which ends the
// loop; a datagram longer than the buffer is cut to its first 64 KiB.
void SyslogReceiver::DrainLocked() {
    char buf[65536];
    for (;;) {
        ssize_t n = ::recv(sock_, buf, sizeof buf, MSG_DONTWAIT);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return;
        messages_.push_back(ParseSyslogDatagram(std::string(buf, static_cast<size_t>(n))));
    }
}

void SyslogReceiver::Loop() {
    for (;;) {
        pollfd fds[2] = {{sock_, POLLIN, 0}, {wake_, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        // The wake-up is checked before draining, so the thread stops even while datagrams keep
        // arriving.
        if ((fds[1].revents & POLLIN) != 0) return;
        std::lock_guard<std::mutex> lock(mu_);
        DrainLocked();
    }
}

size_t SyslogReceiver::Count() {
    std::lock_guard<std::mutex> lock(mu_);
    DrainLocked();
    return messages_.size();
}

std::vector<SyslogMessage> SyslogReceiver::Since(size_t from) {
    std::lock_guard<std::mutex> lock(mu_);
    // Everything the finished sender wrote is either taken already or still queued.
    DrainLocked();
    if (from >= messages_.size()) return {};
    return {messages_.begin() + static_cast<std::ptrdiff_t>(from), messages_.end()};
}

}  // namespace sim
