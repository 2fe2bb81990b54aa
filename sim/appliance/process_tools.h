#pragma once

// What the appliance's own sources share and nothing outside them uses: the helpers
// that fork, reap, read /proc and pass descriptors, and the disk an appliance keeps.

#include <sys/types.h>

#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "sim/appliance/appliance.h"
#include "sim/devices/loop_device.h"

namespace sim {

struct Appliance::Disk {
    std::string device;  // a partition's device node, or an ext4 volume's mount point
    std::unique_ptr<LoopDevice> loop;
    bool volume = false;
};

namespace detail {

inline constexpr const char *kPath = "PATH=/bin:/sbin:/usr/bin:/usr/sbin";

// What the file holds, or what could be read of it: a /proc file of a process that ends
// meanwhile fails its read (ESRCH), which a stream would turn into an exception.
std::string ReadHostFile(const std::string &path);
std::string ReadFd(int fd);
void WriteFd(int fd, const void *data, size_t len);

// A forked child keeps only the descriptors it is told to keep (and 0, 1, 2), so that
// no appliance holds another's loop devices or pipes open, and nothing of this machine
// (a file, a namespace) crosses into one. Needs no /proc: it runs after setns too.
void CloseAllExcept(std::initializer_list<int> keep);
// What every process of the appliance starts from, before anything inside can see it: a
// session of its own without a terminal, a session keyring of its own, and none of the
// capabilities the tool never needs (kDroppedCapabilities). Returns "" or what failed.
[[nodiscard]] std::string SealInside();
// The capabilities no process of the appliance holds, each by its number.
extern const std::initializer_list<int> kDroppedCapabilities;
// The loopback interface of a fresh network namespace, up. Returns "" or what failed.
[[nodiscard]] std::string LoopbackUp();
[[noreturn]] void ChildFail(int fd, const std::string &message);
// PID 1 of the appliance: reaps whatever ends inside until it is killed.
[[noreturn]] void ReapForever();

bool MountedUnder(const std::string &dir);
std::string Relative(const std::string &path);
// Opens path as the processes whose root is rootFd see it (close-on-exec): resolved inside
// that root, so no link or ".." a program there left leads out of it. -1 with errno set.
[[nodiscard]] int OpenBeneath(int rootFd, const std::string &path, int flags, mode_t mode = 0);
std::vector<pid_t> ChildrenOf(pid_t pid);

// The program a run started: the runner's child, or that child's child when the
// tracer sits between them; -1 while there is none yet. A child of the tracer that still
// runs the tracer is not the program (yet): one of the tracer's start-up probes, which
// end at once, or the program before its exec. Taking it would end the run early.
pid_t RunProgramPid(pid_t runner, bool traced);
// The pid of a process in the innermost PID namespace it belongs to; -1 when gone.
pid_t InnermostPid(pid_t pid);
// True until the process has ended (a zombie has ended).
bool Alive(pid_t pid);

// One descriptor over a Unix socket (SCM_RIGHTS); -1 or false when none came or went.
bool SendFd(int socket, int fd);
int ReceiveFd(int socket);

// e2fsck's lines that tell what it found and changed: its pass headings, its version
// and its closing count of files and blocks are left out.
std::vector<std::string> RepairLines(const std::string &output);

}  // namespace detail
}  // namespace sim
