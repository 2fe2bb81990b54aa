// The block log's FUSE server (libfuse3, low-level API, one thread).
#define FUSE_USE_VERSION 34
#include "sim/devices/block_log.h"

#include <fcntl.h>
#include <fuse_lowlevel.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "internal/base/fd_io.h"
#include "internal/base/owners.h"
#include "sim/devices/block_log_format.h"

namespace sim {

struct BlockLog::Server {
    kelo::UniqueFd image;
    std::unique_ptr<BlockLogWriter> writer;
    std::vector<char> readBuffer;
    // Set by the server thread, read after it has been joined.
    std::string failure;
    fuse_session *session = nullptr;
    std::thread thread;
    bool stopped = false;
};

namespace {

using Server = BlockLog::Server;

Server &Of(fuse_req_t req) {
    return *static_cast<Server *>(fuse_req_userdata(req));
}

void OnInit(void *, fuse_conn_info *conn) {
    // Pages cached by the kernel would let writes complete unseen: no write-back cache,
    // and no splicing, so that every byte passes through the write handler.
    conn->want &= ~(FUSE_CAP_WRITEBACK_CACHE | FUSE_CAP_SPLICE_READ | FUSE_CAP_SPLICE_WRITE |
                    FUSE_CAP_SPLICE_MOVE);
}

void OnGetattr(fuse_req_t req, fuse_ino_t, fuse_file_info *) {
    struct stat image;
    if (::fstat(Of(req).image.get(), &image) != 0) {
        fuse_reply_err(req, errno);
        return;
    }
    struct stat st {};
    st.st_ino = FUSE_ROOT_ID;
    st.st_mode = S_IFREG | 0600;
    st.st_nlink = 1;
    st.st_size = image.st_size;
    st.st_blocks = image.st_blocks;
    st.st_blksize = 4096;
    st.st_mtim = image.st_mtim;
    st.st_ctim = image.st_ctim;
    st.st_atim = image.st_atim;
    // No caching of the size: a loop device takes it from the kernel's copy when it is
    // attached, which must be the image's.
    fuse_reply_attr(req, &st, 0.0);
}

void OnSetattr(fuse_req_t req, fuse_ino_t ino, struct stat *, int toSet, fuse_file_info *fi) {
    // The image keeps its size: a loop device never changes it, and a change would
    // not be in the log. Times and modes are not ours to keep.
    if (toSet & FUSE_SET_ATTR_SIZE) {
        fuse_reply_err(req, EPERM);
        return;
    }
    OnGetattr(req, ino, fi);
}

void OnOpen(fuse_req_t req, fuse_ino_t, fuse_file_info *fi) {
    fi->direct_io = 1;
    fi->keep_cache = 0;
    fuse_reply_open(req, fi);
}

void OnRead(fuse_req_t req, fuse_ino_t, size_t size, off_t off, fuse_file_info *) {
    Server &s = Of(req);
    if (s.readBuffer.size() < size) s.readBuffer.resize(size);
    size_t got = 0;
    if (!kelo::PreadUpTo(s.image.get(), s.readBuffer.data(), size, off, &got)) {
        fuse_reply_err(req, errno);
        return;
    }
    fuse_reply_buf(req, s.readBuffer.data(), got);
}

void Fail(Server &s, const std::string &what) {
    if (s.failure.empty()) s.failure = what;
}

void OnWrite(fuse_req_t req, fuse_ino_t, const char *buf, size_t size, off_t off,
             fuse_file_info *) {
    Server &s = Of(req);
    if (!kelo::PwriteAll(s.image.get(), buf, size, off)) {
        fuse_reply_err(req, errno);
        return;
    }
    // The write is in the image; a log that misses it is worthless, and the device
    // sees an I/O error.
    if (size > kBlockLogMaxWrite ||
        !s.writer->AppendWrite(static_cast<uint64_t>(off), buf, static_cast<uint32_t>(size))) {
        Fail(s, "a write of " + std::to_string(size) + " at " + std::to_string(off) +
                    " could not be logged: " + std::strerror(errno));
        fuse_reply_err(req, EIO);
        return;
    }
    fuse_reply_write(req, size);
}

void Marker(fuse_req_t req, BlockRecordKind kind) {
    Server &s = Of(req);
    if (!s.writer->AppendFlush(kind)) {
        Fail(s, std::string("a flush could not be logged: ") + std::strerror(errno));
        fuse_reply_err(req, EIO);
        return;
    }
    fuse_reply_err(req, 0);
}

// The image itself need not reach the host's disk: what the log records is what the
// simulated medium was asked to make durable.
void OnFsync(fuse_req_t req, fuse_ino_t, int datasync, fuse_file_info *) {
    Marker(req, datasync ? BlockRecordKind::Fdatasync : BlockRecordKind::Fsync);
}

void OnFlush(fuse_req_t req, fuse_ino_t, fuse_file_info *) {
    Marker(req, BlockRecordKind::Close);
}

void OnRelease(fuse_req_t req, fuse_ino_t, fuse_file_info *) {
    fuse_reply_err(req, 0);
}

// No fallocate: a loop device's discards and zeroing then fail or fall back to
// writes, so no content changes without a write record.
const fuse_lowlevel_ops kOps = [] {
    fuse_lowlevel_ops ops{};
    ops.init = OnInit;
    ops.getattr = OnGetattr;
    ops.setattr = OnSetattr;
    ops.open = OnOpen;
    ops.read = OnRead;
    ops.write = OnWrite;
    ops.flush = OnFlush;
    ops.release = OnRelease;
    ops.fsync = OnFsync;
    return ops;
}();

bool UnmountWithin(const std::string &mountPoint, std::chrono::milliseconds patience) {
    auto deadline = std::chrono::steady_clock::now() + patience;
    for (;;) {
        if (::umount2(mountPoint.c_str(), UMOUNT_NOFOLLOW) == 0) return true;
        // A loop device that was just detached lets go of the file a moment later.
        if (errno != EBUSY || std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

}  // namespace

std::string BlockLog::Unavailable() {
    kelo::UniqueFd fuse(::open("/dev/fuse", O_RDWR | O_CLOEXEC));
    if (!fuse.valid()) return std::string("no /dev/fuse: ") + std::strerror(errno);
    return "";
}

BlockLog::BlockLog(std::string served, std::string log, std::unique_ptr<Server> server)
    : served_(std::move(served)), log_(std::move(log)), server_(std::move(server)) {}

std::unique_ptr<BlockLog> BlockLog::Serve(const std::string &image, const std::string &dir,
                                          const std::string &name, std::string *error) {
    std::string why = Unavailable();
    if (!why.empty()) {
        *error = why;
        return nullptr;
    }
    auto server = std::make_unique<Server>();
    server->image.reset(::open(image.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC));
    struct stat st;
    if (!server->image.valid() || ::fstat(server->image.get(), &st) != 0) {
        *error = "cannot open " + image + ": " + std::strerror(errno);
        return nullptr;
    }
    const std::string served = dir + "/" + name + ".served";
    const std::string log = dir + "/" + name + ".blocklog";
    server->writer = BlockLogWriter::Create(log, static_cast<uint64_t>(st.st_size), error);
    if (server->writer == nullptr) return nullptr;
    // The mount point is the served file: a new empty file, never one that was there.
    kelo::UniqueFd mountPoint(
        ::open(served.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!mountPoint.valid()) {
        *error = "cannot create " + served + ": " + std::strerror(errno);
        return nullptr;
    }
    mountPoint.reset();
    kelo::TempFileGuard mountFile(served);

    const char *argv[] = {"kelo-sim-blocklog", "-o", "fsname=kelo-sim-blocklog"};
    fuse_args args = FUSE_ARGS_INIT(3, const_cast<char **>(argv));
    server->session = fuse_session_new(&args, &kOps, sizeof kOps, server.get());
    fuse_opt_free_args(&args);
    if (server->session == nullptr) {
        *error = "cannot start a FUSE session";
        return nullptr;
    }
    if (fuse_session_mount(server->session, served.c_str()) != 0) {
        fuse_session_destroy(server->session);
        *error = "cannot mount the block log at " + served;
        return nullptr;
    }
    Server *raw = server.get();
    server->thread = std::thread([raw] {
        // Memory this thread asks for must not be found by writing pages back to the
        // loop device, which waits on this thread: the kernel then reclaims without
        // I/O for it, as for any block device server. Without the flag (no
        // CAP_SYS_RESOURCE) the server still works, with that small risk under memory
        // pressure.
        (void)::prctl(PR_SET_IO_FLUSHER, 1, 0, 0, 0);
        int status = fuse_session_loop(raw->session);
        if (status != 0) Fail(*raw, "the FUSE session ended with " + std::to_string(status));
    });
    mountFile.release();
    std::unique_ptr<BlockLog> served_log(new BlockLog(served, log, std::move(server)));
    // Reads the size through the mount, which also gives the kernel the size a loop
    // device will take.
    struct stat seen;
    if (::stat(served.c_str(), &seen) != 0 || seen.st_size != st.st_size) {
        *error = "the served file does not show the image's size";
        return nullptr;  // the destructor unmounts
    }
    return served_log;
}

bool BlockLog::Stop(std::string *error) {
    Server &s = *server_;
    if (s.stopped) return true;
    s.stopped = true;
    bool clean = UnmountWithin(served_, std::chrono::seconds(10));
    std::string busy;
    if (!clean) {
        busy = "the block log at " + served_ + " stayed busy: " + std::strerror(errno);
        ::umount2(served_.c_str(), MNT_DETACH | UMOUNT_NOFOLLOW);
    }
    // The unmount ends the connection, and with it the session loop.
    if (s.thread.joinable()) s.thread.join();
    fuse_session_unmount(s.session);
    fuse_session_destroy(s.session);
    s.session = nullptr;
    ::unlink(served_.c_str());
    if (!busy.empty()) {
        *error = busy;
        return false;
    }
    if (!s.failure.empty()) {
        *error = s.failure;
        return false;
    }
    return true;
}

BlockLog::~BlockLog() {
    std::string ignored;
    (void)Stop(&ignored);
}

}  // namespace sim
