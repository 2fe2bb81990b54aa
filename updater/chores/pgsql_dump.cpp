#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include "internal/base/fd_io.h"
#include "internal/base/log.h"
#include "internal/base/owners.h"
#include "internal/base/sys_paths.h"
#include "internal/files/run_scratch.h"
#include "internal/files/safe_open.h"
#include "kelo/err.h"
#include "kelo/file.h"
#include "kelo/proc.h"
#include "updater/admission/version_keys.h"
#include "updater/chores/chores.h"

namespace {

// Systems up to this build run a database server whose data the new one cannot read.
constexpr int kLastBuildToDump = 5873;

// Starts the server with whichever start script the system has, dumps every database
// into the data directory and stops the server again.
constexpr char kDumpScript[] =
    "#!/bin/sh \n"
    "_PGDATA=/var/services/pgsql \n"
    "PGDATA=\"`/usr/bin/readlink ${_PGDATA}`\" \n"
    "if [ -f /usr/kelo/etc.defaults/rc.sysv/S20pgsql.sh ]; then \n"
    "\tPGSQL_SCRIPT=\"/usr/kelo/etc.defaults/rc.sysv/S20pgsql.sh\" \n"
    "else \n"
    "\tPGSQL_SCRIPT=\"/usr/kelo/etc.defaults/rc.sysv/pgsql.sh\" \n"
    "fi \n"
    "${PGSQL_SCRIPT} start \n"
    "/usr/bin/pg_dumpall -U postgres --disable-triggers -f ${PGDATA}/pgsql-32bit.sql > "
    "${PGDATA}/pg_upgrade_dump.log 2>&1 \n"
    "${PGSQL_SCRIPT} stop \n";
static_assert(sizeof kDumpScript - 1 == 431, "the dump script is 431 bytes");

// Writes the script under a name nobody else can have prepared: whatever is there (a
// stale script, someone's file, a link) is removed first, and the new file is created
// exclusively without following a link, writable by root alone. False, with errno
// set, when that cannot be done.
bool WriteScript(const char *path, struct stat *written) {
    (void)::unlink(path);
    kelo::CheckedFd file = kelo::CreateExclusive(path, O_WRONLY, 0600);
    if (!file.ok()) {
        errno = file.err != 0 ? file.err : EEXIST;
        return false;
    }
    if (!kelo::WriteAll(file.fd.get(), kDumpScript, sizeof kDumpScript - 1)) return false;
    *written = file.st;
    return true;
}

// The name still denotes the file just written ("/tmp" is sticky: only root may have
// replaced it, but nothing else is ever run).
bool StillOurs(const char *path, const struct stat &written) {
    struct stat now;
    return ::lstat(path, &now) == 0 && now.st_dev == written.st_dev && now.st_ino == written.st_ino;
}

}  // namespace

void UPDTPgsqlDump() {
    const char *script = kelo::ScratchPathGet(kelo::ScratchPath::PgDumpScript);
    if (script == nullptr) {
        KELO_ERR("Failed to dump pgsql database.");
        return;
    }
    // Every path ends without the script, whether or not this run wrote it.
    kelo::TempFileGuard removeScript{script};

    char build[256] = {};
    if (KLIBCFileGetKeyValue(kelo::SysPathGet(kelo::SysPath::DefaultsVersion), "buildnumber", build,
                             sizeof build, 0) < 0) {
        KELO_ERR("Failed to get build number");
        KELO_ERR("Failed to dump pgsql database.");
        return;
    }
    if (updt::Decimal32(build) > kLastBuildToDump) return;

    struct stat written {};
    if (!WriteScript(script, &written)) {
        KELO_ERR("failed to create script for upgrading PostgreSQL [%m]");
        KELO_ERR("Failed to dump pgsql database.");
        return;
    }
    if (!StillOurs(script, written)) {
        KLIBC_ERR_SET(ERR_FILE_NOT_EXIST);
    } else {
        int status =
            KLIBCExec(kelo::SysPathGet(kelo::SysPath::BinSh), script, nullptr, nullptr, nullptr);
        if (status == 0) return;
        if (status > 0) KLIBC_ERR_SET(ERR_SYSTEM_FAILED);
    }
    KELO_ERR("failed to dump database" KLIBC_ERR_FMT, KLIBC_ERR_ARGS);
    KELO_ERR("Failed to dump pgsql database.");
}
