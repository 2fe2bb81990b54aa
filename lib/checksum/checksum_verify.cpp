#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/fd_io.h"
#include "internal/base/log.h"
#include "internal/base/no_throw.h"
#include "internal/base/owners.h"
#include "internal/base/sys_paths.h"
#include "internal/files/run_scratch.h"
#include "internal/files/safe_open.h"
#include "internal/proc/spawn.h"
#include "internal/text/checksum_entry.h"
#include "kelo/checksum.h"
#include "kelo/err.h"

namespace {

constexpr size_t kMaxLine = 511;       // characters of a list line without its line feed
constexpr size_t kMaxNumber = 15;      // characters of CRC, SIZE, POS and SUM
constexpr size_t kMaxName = 255;       // characters of NAME
constexpr size_t kMaxCksumOut = 4096;  // cksum prints one short line per file

enum class LineRead { Line, End, Bad, Error };

// One line without its line feed. A line longer than a list may hold, or one with a
// NUL byte in it, is malformed: reading on would take its rest for the next line.
LineRead ReadLine(FILE *f, std::string *line) {
    line->clear();
    for (;;) {
        int c = std::getc(f);
        if (c == EOF) {
            if (std::ferror(f)) return LineRead::Error;
            return line->empty() ? LineRead::End : LineRead::Line;
        }
        if (c == '\n') return LineRead::Line;
        if (c == '\0' || line->size() == kMaxLine) return LineRead::Bad;
        line->push_back(static_cast<char>(c));
    }
}

// Words separated by blanks and tabs; leading ones are skipped.
std::vector<std::string_view> Words(std::string_view text) {
    std::vector<std::string_view> words;
    size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
        size_t start = i;
        while (i < text.size() && text[i] != ' ' && text[i] != '\t') ++i;
        if (i > start) words.push_back(text.substr(start, i - start));
    }
    return words;
}

// A decimal number of at most 15 characters with an optional sign; nothing else.
bool ParseNumber(std::string_view word, int64_t *value) {
    if (word.empty() || word.size() > kMaxNumber) return false;
    size_t i = word[0] == '-' || word[0] == '+' ? 1 : 0;
    if (i == word.size()) return false;
    int64_t v = 0;
    for (; i < word.size(); ++i) {
        if (word[i] < '0' || word[i] > '9') return false;
        v = v * 10 + (word[i] - '0');  // 15 characters cannot overflow
    }
    *value = word[0] == '-' ? -v : v;
    return true;
}

// NAME is relative to the list's directory and stays inside it.
bool NameStaysInside(std::string_view name) {
    if (name.empty() || name.size() > kMaxName || name[0] == '/') return false;
    size_t start = 0;
    while (start <= name.size()) {
        size_t end = name.find('/', start);
        if (end == std::string_view::npos) end = name.size();
        if (name.substr(start, end - start) == "..") return false;
        start = end + 1;
    }
    return true;
}

struct Entry {
    std::string_view crc;
    std::string_view sizeText;
    std::string_view name;
    int64_t size = 0;
    int64_t pos = 0;
    int64_t sum = 0;
};

bool ParseEntry(std::string_view line, Entry *e) {
    auto w = Words(line);
    if (w.size() < 5) return false;
    e->crc = w[0];
    e->sizeText = w[1];
    e->name = w[2];
    return w[0].size() <= kMaxNumber && ParseNumber(w[1], &e->size) && NameStaysInside(w[2]) &&
           ParseNumber(w[3], &e->pos) && ParseNumber(w[4], &e->sum);
}

struct Totals {
    int64_t size = 0;
    int64_t pos = 0;
    int64_t sum = 0;
};

// The trailer: "#", the keyword and the three totals of the entries before it.
bool TrailerMatches(std::string_view line, const Totals &t) {
    auto w = Words(line.substr(1));
    int64_t size, pos, sum;
    return w.size() >= 4 && w[0] == KELO_CHECKSUM_TRAILER_KEYWORD && ParseNumber(w[1], &size) &&
           ParseNumber(w[2], &pos) && ParseNumber(w[3], &sum) && size == t.size && pos == t.pos &&
           sum == t.sum;
}

}  // namespace

namespace kelo {

int CksumOutputOf(const std::string &path, const struct stat &st, std::string *out) {
    out->clear();
    if (S_ISFIFO(st.st_mode) || S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode) || S_ISLNK(st.st_mode)) {
        char text[64];
        int n = std::snprintf(text, sizeof text, "0 %" PRId64 "\n",
                              S_ISLNK(st.st_mode) ? static_cast<int64_t>(st.st_size) : 0);
        out->assign(text, static_cast<size_t>(n));
        return 0;
    }
    kelo::Command cmd;
    cmd.argv = {kelo::SysPathGet(kelo::SysPath::UsrBinCksum), "-o", "3", path};
    kelo::ChildStatus st2 = kelo::RunCapture(cmd, out);
    if (st2.state == kelo::ChildStatus::State::NotStarted) return ERR_SYSCALL_FAILED;
    if (out->size() > kMaxCksumOut) out->resize(kMaxCksumOut);
    return st2.Succeeded() ? 0 : ERR_SYSCALL_FAILED;
}

}  // namespace kelo

namespace {

// Fills the scratch file with what cksum prints for the file. 0 or a result code.
int WriteCksumOutput(int fd, const std::string &path, const struct stat &st,
                     const kelo::CksumOutput &cksum) {
    std::string out;
    int rc = cksum(path, st, &out);
    if (!out.empty() && !kelo::WriteAll(fd, out)) return ERR_WRITE_FAILED;
    return rc;
}

// The first two words of the scratch file's first line against CRC and SIZE, as text.
int CompareCksumOutput(int fd, const Entry &e) {
    char buf[512];
    ssize_t n;
    do {
        n = ::pread(fd, buf, sizeof buf - 1, 0);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return ERR_OPEN_FAILED;
    std::string_view text(buf, static_cast<size_t>(n));
    text = text.substr(0, text.find('\n'));
    auto w = Words(text);
    if (w.size() < 2 || w[0] != e.crc || w[1] != e.sizeText) return KELO_CHECKSUM_ERR_MISMATCH;
    return 0;
}

int CheckEntry(const std::string &dir, const Entry &e, const kelo::CksumOutput &cksum, Totals *t) {
    std::string path = dir + "/" + std::string(e.name);
    // An entry names a file beneath the directory: a link to a directory on its way could
    // have the list read (and sum) a file anywhere else.
    if (!kelo::ParentsBeneathWithoutLinks(dir.c_str(), e.name)) {
        kelo::LogPrintf(LOG_ERR, "%s(%d): %s leads through a link or out of %s, refused",
                        "KELOChecksumVerify", __LINE__, path.c_str(), dir.c_str());
        return ERR_STAT_FAILED;
    }
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) return ERR_STAT_FAILED;

    // The name is in the run's private directory; whatever is there is still replaced,
    // never followed or written through.
    const char *scratch = kelo::ScratchPathGet(kelo::ScratchPath::CksumTmp);
    if (scratch == nullptr) return ERR_SYSCALL_FAILED;
    kelo::CheckedFd tmp = kelo::CreateReplacing(scratch, O_RDWR, 0600);
    if (!tmp.ok()) {
        kelo::LogPrintf(LOG_ERR, "%s(%d): cannot create %s: it %s", "KELOChecksumVerify", __LINE__,
                        scratch, kelo::FileRefusalText(tmp));
        return ERR_SYSCALL_FAILED;
    }
    if (int rc = WriteCksumOutput(tmp.fd.get(), path, st, cksum); rc != 0) return rc;

    if (__builtin_add_overflow(t->pos, e.pos, &t->pos)) return KELO_CHECKSUM_ERR_MISMATCH;
    // The sampler takes a negative position as "pick one at random"; in a list it is
    // only ever a position before the file's end.
    if (e.pos < 0) return KELO_CHECKSUM_ERR_BAD_POS;
    int64_t pos = e.pos;
    int64_t sum = 0;
    int64_t size = 0;
    if (int rc = KELOChecksumSample(path.c_str(), &pos, &sum, &size); rc != 0) return rc;
    if (sum != e.sum || size != e.size) return KELO_CHECKSUM_ERR_MISMATCH;
    if (__builtin_add_overflow(t->sum, sum, &t->sum)) return KELO_CHECKSUM_ERR_MISMATCH;
    if (int rc = CompareCksumOutput(tmp.fd.get(), e); rc != 0) return rc;
    if (__builtin_add_overflow(t->size, size, &t->size)) return KELO_CHECKSUM_ERR_MISMATCH;
    return 0;
}

// Verifies the list read from list against the files beneath szDir.
int VerifyList(FILE *list, const char *szDir, const kelo::CksumOutput &cksum) {
    const std::string dir(szDir);
    Totals totals;
    bool followed = false;  // an entry line had another line after it
    std::string line;
    for (;;) {
        switch (ReadLine(list, &line)) {
            case LineRead::End:
                return followed ? 0 : KELO_CHECKSUM_ERR_MISMATCH;
            case LineRead::Error:
                // A list that cannot be read to its end has not been verified.
                return ERR_READ_FAILED;
            case LineRead::Bad:
                return KELO_CHECKSUM_ERR_MISMATCH;
            case LineRead::Line:
                break;
        }
        if (line.empty()) return KELO_CHECKSUM_ERR_MISMATCH;
        if (line[0] == '#') {
            if (!TrailerMatches(line, totals)) return KELO_CHECKSUM_ERR_MISMATCH;
            return followed ? 0 : KELO_CHECKSUM_ERR_MISMATCH;
        }
        Entry e;
        if (!ParseEntry(line, &e)) return KELO_CHECKSUM_ERR_MISMATCH;
        if (int rc = CheckEntry(dir, e, cksum, &totals); rc != 0) return rc;
        int next = std::getc(list);
        if (next == EOF) return std::ferror(list) ? ERR_READ_FAILED : 0;
        std::ungetc(next, list);
        followed = true;
    }
}

int Verify(const char *szDir) {
    char listPath[256];
    int n = std::snprintf(listPath, sizeof listPath, "%s/%s", szDir, KELO_CHECKSUM_LIST_NAME);
    // A cut path would name some other file.
    if (n < 0 || static_cast<size_t>(n) >= sizeof listPath) return ERR_OPEN_FAILED;
    // A list that is a FIFO or a device would never end: only a regular file is read.
    kelo::CheckedFd opened = kelo::OpenRegularForRead(listPath);
    if (!opened.ok()) {
        kelo::LogFileRefusal(listPath, opened);
        return ERR_OPEN_FAILED;
    }
    kelo::UniqueFile list(::fdopen(opened.fd.get(), "r"));
    if (!list) return ERR_OPEN_FAILED;
    (void)opened.fd.release();
    return VerifyList(list.get(), szDir, kelo::CksumOutputOf);
}

}  // namespace

int KELOChecksumVerify(const char *szDir) {
    if (szDir == nullptr || szDir[0] == '\0') return KELO_CHECKSUM_ERR_NO_DIR;
    return KELO_NO_THROW(static_cast<int>(ERR_OUT_OF_MEMORY), [&] { return Verify(szDir); });
}

namespace kelo {

int ChecksumVerifyLine(const char *dir, std::string_view line, const CksumOutput &cksum) {
    if (dir == nullptr || dir[0] == '\0') return KELO_CHECKSUM_ERR_NO_DIR;
    return KELO_NO_THROW(static_cast<int>(ERR_OUT_OF_MEMORY), [&] {
        std::string text(line);
        text += '\n';
        UniqueFile list(::fmemopen(text.data(), text.size(), "r"));
        if (!list) return static_cast<int>(ERR_OPEN_FAILED);
        return VerifyList(list.get(), dir, cksum);
    });
}

}  // namespace kelo
