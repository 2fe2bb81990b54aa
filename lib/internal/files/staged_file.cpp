/*
 * Stages a replacement file under a fixed or a random name beside its target, then renames it over
 * the target. The TempFileGuard removes the staged name unless PutInPlace succeeds or Keep
 * releases it.
 */
#include "internal/files/staged_file.h"

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>

#include "internal/files/durable_replace.h"
#include "internal/files/safe_open.h"

namespace kelo {

int StagedFile::Create(const std::string &target, Name name) {
    target_ = target;
    std::string path;
    int fd = -1;
    if (name == Name::Fixed) {
        path = DurableScratchName(target.c_str());
        (void)::unlink(path.c_str());
        fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    } else {
        path = target + ".XXXXXX";
        fd = ::mkostemp(path.data(), O_CLOEXEC);
    }
    if (fd < 0) return errno;
    fd_.reset(fd);
    staged_.reset(path);
    return 0;
}

void StagedFile::Reserve(const std::string &target) {
    target_ = target;
    staged_.reset(DurableScratchName(target.c_str()));
}

int StagedFile::Flush() {
    return fd_.valid() ? SyncFd(fd_.get(), path()) : SyncFile(path());
}

int StagedFile::Close() {
    // release empties fd_ before closing, so its destructor never closes the number again.
    return ::close(fd_.release()) == 0 ? 0 : errno;
}

int StagedFile::PutInPlace(Rename how) {
    if (fd_.valid()) {
        if (int err = Close(); err != 0) return err;
    }
    int err = how == Rename::Plain ? (::rename(path().c_str(), target_.c_str()) == 0 ? 0 : errno)
                                   : RenameOverName(path(), target_.c_str());
    // Only a successful rename releases the guard; on failure the guard still removes the staged
    // file.
    if (err == 0) staged_.release();
    return err;
}

void StagedFile::Keep() {
    fd_.reset();
    staged_.release();
}

}  // namespace kelo
