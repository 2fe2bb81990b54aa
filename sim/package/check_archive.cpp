#include "sim/package/check_archive.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <sstream>
#include <string>

#include "internal/base/fd_io.h"
#include "internal/proc/spawn.h"
#include "sim/devices/host_tools.h"

namespace sim {
namespace {

// The first line xz wrote to its error file, without its "xz: NAME: " prefix.
std::string XzError(const std::string &errFile) {
    std::string text;
    kelo::UniqueFd f(::open(errFile.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (f.valid()) (void)kelo::ReadAll(f.get(), &text, 4096);
    std::string first = text.substr(0, text.find('\n'));
    size_t colon = first.rfind(": ");
    if (colon != std::string::npos) first = first.substr(colon + 2);
    return first.empty() ? "failed" : first;
}

// What the stream's index says it unpacks to, in bytes; false (with xz's complaint in
// *why) when there is no index to read. Only the headers and the index are read.
bool IndexedSize(const std::string &xz, int fd, const std::string &errFile, int64_t *bytes,
                 std::string *why) {
    kelo::Command list;
    // xz lists only a file it can seek in: the package's own, through our descriptor.
    list.argv = {xz, "--robot", "--list", "--", "/proc/self/fd/" + std::to_string(fd)};
    list.passFds = {fd};
    list.err = kelo::Redirect::To(errFile);
    std::string out;
    if (!kelo::RunCapture(list, &out).Succeeded()) {
        *why = "xz --list: " + XzError(errFile);
        return false;
    }
    // "totals" STREAMS BLOCKS COMPRESSED UNCOMPRESSED ...
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("totals\t", 0) != 0) continue;
        std::istringstream t(line);
        std::string field;
        for (int i = 0; i <= 4 && std::getline(t, field, '\t'); ++i) {
        }
        char *end = nullptr;
        long long v = std::strtoll(field.c_str(), &end, 10);
        if (end == field.c_str() || *end != '\0' || v < 0) break;
        *bytes = v;
        return true;
    }
    *why = "xz --list: no totals";
    return false;
}

// Unpacks the stream as the updater will and counts what comes out, stopping xz as soon
// as it passes limit: "" when it unpacks whole within limit, else why not.
std::string UnpackWithin(const std::string &xz, int fd, const std::string &errFile, int64_t limit) {
    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) return "cannot be tested: no pipe for xz";
    kelo::UniqueFd readEnd(pipeFds[0]), writeEnd(pipeFds[1]);
    kelo::Command unpack;
    unpack.argv = {xz, "-cd"};
    unpack.in = kelo::Redirect::Fd(fd);
    unpack.out = kelo::Redirect::Fd(writeEnd.get());
    unpack.err = kelo::Redirect::To(errFile);
    if (::lseek(fd, 0, SEEK_SET) != 0) return "cannot be tested: cannot rewind it";
    pid_t pid = kelo::SpawnCommand(unpack);
    writeEnd.reset();
    if (pid < 0) return "cannot be tested: xz does not start";
    int64_t seen = 0;
    char buf[65536];
    bool over = false;
    for (;;) {
        ssize_t n = ::read(readEnd.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        seen += n;
        if (seen > limit) {
            over = true;
            ::kill(pid, SIGKILL);
            break;
        }
    }
    readEnd.reset();
    kelo::ChildStatus st = kelo::WaitChild(pid);
    if (over)
        return "does not unpack: it holds more than the " + std::to_string(limit) +
               " bytes its index declares (xz stopped there)";
    if (!st.Succeeded()) return "does not unpack (xz -d: " + XzError(errFile) + ")";
    return {};
}

}  // namespace

void CheckArchive(const Package &pkg, CheckRoot &root, const UPDT_PATCH_INFO *info,
                  std::vector<PackageProblem> *problems) {
    if (pkg.Top("hda1.tgz") == nullptr) {
        if (info != nullptr && info->extractSize > 0)
            problems->push_back({"hda1.tgz", "missing, but VERSION declares extractsize " +
                                                 std::to_string(info->extractSize) +
                                                 " KiB; the updater hands no system archive to "
                                                 "the next boot"});
        return;
    }
    struct stat st;
    kelo::UniqueFd f = pkg.Open("hda1.tgz", &st);
    if (!f.valid()) return;  // named by the file type check
    std::string xz = FindHostTool("xz");
    if (xz.empty()) {
        problems->push_back({"hda1.tgz", "cannot be tested: xz is not installed here"});
        return;
    }
    const std::string errFile = root.Path("tmp/xz.err");
    int64_t bytes = 0;
    std::string why;
    if (!IndexedSize(xz, f.get(), errFile, &bytes, &why)) {
        problems->push_back({"hda1.tgz", "does not unpack (" + why + ")"});
        return;
    }
    const int64_t kib = (bytes + 1023) / 1024;
    if (info != nullptr && kib > info->extractSize) {
        problems->push_back(
            {"hda1.tgz", "unpacks to " + std::to_string(kib) + " KiB, more than the extractsize " +
                             std::to_string(info->extractSize) +
                             " KiB in VERSION; the updater judges the room it needs by "
                             "extractsize, and a data volume with less room fills while "
                             "unpacking: error 26, rolled back"});
        return;
    }
    if (std::string wrong = UnpackWithin(xz, f.get(), errFile, bytes); !wrong.empty())
        problems->push_back({"hda1.tgz", wrong});
}

}  // namespace sim
