#include <fcntl.h>
#include <unistd.h>

#include <string>

#include "internal/base/fd_io.h"
#include "internal/base/no_throw.h"
#include "internal/files/safe_open.h"
#include "internal/text/atomic_rewrite.h"
#include "internal/text/key_value_text.h"
#include "kelo/err.h"
#include "kelo/file.h"

namespace {

// What CreateWithLine returns when the name was taken between the look and the create.
constexpr int kNameTaken = -2;

// A missing file is created holding the one line. The name may sit in /tmp, so it is
// created exclusively: a name planted meanwhile is never used as it stands.
int CreateWithLine(const char *path, const char *format, const char *key, const char *value) {
    std::string line;
    if (!kelo::AppendKeyLine(&line, format, key, value)) {
        KLIBC_ERR_SET(ERR_WRITE_FAILED);
        return -1;
    }
    kelo::CheckedFd created = kelo::CreateExclusive(path, O_WRONLY, kelo::DefaultFileMode());
    if (created.why == kelo::FileRefusal::Exists) return kNameTaken;
    if (!created.ok()) {
        kelo::LogFileRefusal(path, created);
        KLIBC_ERR_SET(ERR_OPEN_FAILED);
        return -1;
    }
    int fd = created.fd.release();
    bool ok = kelo::WriteAll(fd, line) && ::fsync(fd) == 0;
    if (::close(fd) != 0) ok = false;
    if (!ok) {
        KLIBC_ERR_SET(ERR_WRITE_FAILED);
        return -1;
    }
    return 1;
}

int SetKeyValue(const char *path, const char *key, const char *value, const char *format,
                int attempts = 3) {
    kelo::AtomicRewrite rewrite;
    // The message and verdict files are read by the front end: a directory at the name
    // must not keep the tool's text from it.
    if (int code = rewrite.Begin(path, kelo::AtomicRewrite::PlantedDir::MoveAside); code != 0) {
        // Only a file that is really missing is created; one that exists but cannot be
        // read must not be replaced. A name that another user creates between the look
        // and the create is looked at again (and, being theirs, replaced): losing the
        // key there would drop a verdict the front end waits for.
        if (rewrite.Missing()) {
            int result = CreateWithLine(path, format, key, value);
            if (result != kNameTaken) return result;
            if (attempts > 1) return SetKeyValue(path, key, value, format, attempts - 1);
            kelo::CheckedFd taken;
            taken.why = kelo::FileRefusal::Exists;
            kelo::LogFileRefusal(path, taken);
            KLIBC_ERR_SET(ERR_OPEN_FAILED);
            return -1;
        }
        KLIBC_ERR_SET(code == ERR_READ_FAILED ? ERR_WRITE_FAILED : code);
        return -1;
    }
    std::string text;
    if (!kelo::KeyValueRewrite(rewrite.Old(), key, value, format, &text)) {
        KLIBC_ERR_SET(ERR_WRITE_FAILED);
        return -1;
    }
    if (int code = rewrite.Commit(text); code != 0) {
        KLIBC_ERR_SET(code);
        return -1;
    }
    return 1;
}

}  // namespace

int KLIBCFileSetKeyValue(const char *path, const char *key, const char *value, const char *format) {
    if (path == nullptr || key == nullptr || value == nullptr) {
        KLIBC_ERR_SET(ERR_BAD_PARAMETERS);
        return -1;
    }
    if (format == nullptr) format = "%s=%s\n";
    return KELO_NO_THROW(-1, [&] { return SetKeyValue(path, key, value, format); });
}
