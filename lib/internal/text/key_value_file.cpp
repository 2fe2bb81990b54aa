#include "internal/text/key_value_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <string>

#include "internal/base/fd_io.h"
#include "internal/base/no_throw.h"
#include "internal/files/safe_open.h"
#include "internal/text/atomic_rewrite.h"
#include "internal/text/key_value_text.h"
#include "kelo/err.h"

namespace kelo {
namespace {

// What CreateWithLine returns when the name was taken between the look and the create.
constexpr int kNameTaken = -2;

// A missing file is created holding the one line. The name may sit in /tmp, so it is
// created exclusively: a name planted meanwhile is never used as it stands.
int CreateWithLine(const char *path, const char *format, const char *key, const char *value,
                   mode_t mode) {
    std::string line;
    if (!AppendKeyLine(&line, format, key, value)) {
        KLIBC_ERR_SET(ERR_WRITE_FAILED);
        return -1;
    }
    CheckedFd created = CreateExclusive(path, O_WRONLY, mode);
    if (created.why == FileRefusal::Exists) return kNameTaken;
    if (!created.ok()) {
        LogFileRefusal(path, created);
        KLIBC_ERR_SET(ERR_OPEN_FAILED);
        return -1;
    }
    int fd = created.fd.release();
    bool ok = WriteAll(fd, line) && ::fsync(fd) == 0;
    if (::close(fd) != 0) ok = false;
    if (!ok) {
        KLIBC_ERR_SET(ERR_WRITE_FAILED);
        return -1;
    }
    return 1;
}

int SetKeyValue(const char *path, const char *key, const char *value, const char *format,
                std::optional<mode_t> mode, int attempts = 3) {
    AtomicRewrite rewrite;
    if (mode) rewrite.SetMode(*mode);
    // The message and verdict files are read by the front end: a directory at the name
    // must not keep the tool's text from it.
    if (int code = rewrite.Begin(path, AtomicRewrite::PlantedDir::MoveAside); code != 0) {
        // Only a file that is really missing is created; one that exists but cannot be
        // read must not be replaced. A name that another user creates between the look
        // and the create is looked at again (and, being theirs, replaced): losing the
        // key there would drop a verdict the front end waits for.
        if (rewrite.Missing()) {
            int result = CreateWithLine(path, format, key, value, mode ? *mode : DefaultFileMode());
            if (result != kNameTaken) return result;
            if (attempts > 1) return SetKeyValue(path, key, value, format, mode, attempts - 1);
            CheckedFd taken;
            taken.why = FileRefusal::Exists;
            LogFileRefusal(path, taken);
            KLIBC_ERR_SET(ERR_OPEN_FAILED);
            return -1;
        }
        KLIBC_ERR_SET(code == ERR_READ_FAILED ? ERR_WRITE_FAILED : code);
        return -1;
    }
    std::string text;
    if (!KeyValueRewrite(rewrite.Old(), key, value, format, &text)) {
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

int SetKeyValueInFile(const char *path, const char *key, const char *value, const char *format,
                      std::optional<mode_t> mode) {
    return KELO_NO_THROW(-1, [&] { return SetKeyValue(path, key, value, format, mode); });
}

}  // namespace kelo
