#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "internal/base/owners.h"
#include "kelo/checksum.h"
#include "kelo/err.h"

namespace {

constexpr int64_t kSampleBytes = 4;

struct FixedSample {
    int64_t offset;
    int64_t sum;
};

// Files without content to read get fixed values, so a list still tells a device
// node from a FIFO or an empty file.
constexpr FixedSample kBlockDevice = {117, 2552};
constexpr FixedSample kCharDevice = {130, 1814};
constexpr FixedSample kFifo = {51, 1824};
constexpr FixedSample kEmpty = {0, 2767};

int Fixed(const FixedSample &s, int64_t *pllPos, int64_t *pllSum, int64_t *pllSize) {
    *pllSize = 0;
    *pllPos = s.offset;
    *pllSum = s.sum;
    return 0;
}

// The offset so that four bytes fit inside the file wherever possible.
int64_t FitSample(int64_t offset, int64_t size) {
    if (offset + 3 < size) return offset;
    if (offset <= 3) return size >= kSampleBytes ? size - kSampleBytes : 0;
    return offset - kSampleBytes;
}

}  // namespace

int KELOChecksumSample(const char *szPath, int64_t *pllPos, int64_t *pllSum, int64_t *pllSize) {
    if (szPath == nullptr || pllPos == nullptr || pllSum == nullptr || pllSize == nullptr) {
        return ERR_BAD_PARAMETERS;
    }
    struct stat st;
    if (::lstat(szPath, &st) != 0) return ERR_STAT_FAILED;
    if (S_ISBLK(st.st_mode)) return Fixed(kBlockDevice, pllPos, pllSum, pllSize);
    if (S_ISCHR(st.st_mode)) return Fixed(kCharDevice, pllPos, pllSum, pllSize);
    if (S_ISFIFO(st.st_mode)) return Fixed(kFifo, pllPos, pllSum, pllSize);
    if (st.st_size == 0) return Fixed(kEmpty, pllPos, pllSum, pllSize);

    const int64_t size = st.st_size;
    int64_t offset = *pllPos < 0 ? static_cast<int64_t>(::random()) % size : *pllPos - size;
    if (offset < 0) return KELO_CHECKSUM_ERR_BAD_POS;

    if (S_ISLNK(st.st_mode)) {
        // The link itself is listed, never its target.
        *pllSize = size;
        *pllPos = offset;
        *pllSum = offset;
        return 0;
    }

    offset = FitSample(offset, size);
    // Never waits: the name may have become a FIFO since it was looked at.
    kelo::UniqueFd fd(::open(szPath, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd.valid()) return ERR_OPEN_FAILED;
    if (::lseek(fd.get(), offset, SEEK_SET) != offset) return KELO_CHECKSUM_ERR_SEEK;

    unsigned char bytes[kSampleBytes] = {};
    const int64_t want = size < kSampleBytes ? size : kSampleBytes;
    int64_t got = 0;
    while (got < want) {
        ssize_t n = ::read(fd.get(), bytes + got, static_cast<size_t>(want - got));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += n;
    }
    if (got < want) return ERR_READ_FAILED;

    int64_t sum = 0;
    for (unsigned char b : bytes) sum += b;
    *pllSize = size;
    *pllPos = offset;
    *pllSum = sum;
    return 0;
}
