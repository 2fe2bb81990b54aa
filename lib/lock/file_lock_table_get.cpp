/*
 * Returns this thread's lock table, building it on the thread's first call. Each row takes its
 * path and a one-bit mask from kLockRows. The table is kept under a thread-data key, so later
 * calls from the same thread get the same table. The final row's mask is 0, and loops over the
 * table stop at it.
 */
#include <cerrno>
#include <cstdint>
#include <cstdlib>

#include "internal/base/log.h"
#include "internal/base/sys_paths.h"
#include "internal/proc/lock_table.h"
#include "kelo/err.h"

namespace {

// One row: the lock file's path and the bit it owns in the mask.
struct LockRowDef {
    int bit;  // -1: the end marker
    const char *path;
};

// The row order is shared with every other program of the platform; the bits are not
// in row order.
constexpr LockRowDef kLockRows[KLIBC_FILE_LOCK_TABLE_ROWS] = {
    {11, KELO_LOCK_DIR "/lock_keloinfo"},
    {4, KELO_LOCK_DIR "/lock_pw"},
    {5, KELO_LOCK_DIR "/lock_gr"},
    {7, KELO_LOCK_DIR "/lock_rc"},
    {8, KELO_LOCK_DIR "/lock_host"},
    {6, KELO_LOCK_DIR "/lock_smb"},
    {9, KELO_LOCK_DIR "/lock_exports"},
    {10, KELO_LOCK_DIR "/lock_nw"},
    {12, KELO_LOCK_DIR "/lock_apple"},
    {13, KELO_LOCK_DIR "/lock_snmp"},
    {14, KELO_LOCK_DIR "/lock_win"},
    {15, KELO_LOCK_DIR "/lock_tapebkp"},
    {16, KELO_LOCK_DIR "/lock_connect"},
    {17, KELO_LOCK_DIR "/lock_usbidmap"},
    {18, KELO_LOCK_DIR "/lock_duseruid"},
    {19, KELO_LOCK_DIR "/lock_dusergid"},
    {20, KELO_LOCK_DIR "/lock_fstab"},
    {21, KELO_LOCK_DIR "/lock_hotswap"},
    {22, KELO_LOCK_DIR "/lock_space"},
    {23, KELO_LOCK_DIR "/lock_ttys1"},
    {24, KELO_LOCK_DIR "/lock_srvmgr"},
    {25, KELO_LOCK_DIR "/lock_kelomount"},
    {26, KELO_LOCK_DIR "/lock_lunbkptask"},
    {27, KELO_LOCK_DIR "/lock_lunbkp_env"},
    {28, KELO_LOCK_DIR "/lock_pkg"},
    {29, KELO_LOCK_DIR "/lock_ftp_currlog"},
    {30, KELO_LOCK_DIR "/lock_sshd_refernce"},
    {31, KELO_LOCK_DIR "/lock_sftp_currlog"},
    {-1, ""},
};

}  // namespace

KLIBC_FILE_LOCK *KLIBCFileLockTableGet() {
    if (kelo::g_lockTableKeyReady) {
        if (void *existing = pthread_getspecific(kelo::g_lockTableKey)) {
            return static_cast<KLIBC_FILE_LOCK *>(existing);
        }
    }
    // calloc leaves every stream null and every hold state zero.
    auto *table = static_cast<KLIBC_FILE_LOCK *>(
        std::calloc(KLIBC_FILE_LOCK_TABLE_ROWS, sizeof(KLIBC_FILE_LOCK)));
    if (table == nullptr) {
        KELO_ERR("Failed to create lock table (%m)");
        KLIBC_ERR_SET(ERR_OUT_OF_MEMORY);
        return nullptr;
    }
    for (int i = 0; i < KLIBC_FILE_LOCK_TABLE_ROWS; ++i) {
        table[i].szPath = kLockRows[i].path;
        // For example, bit 11 gives mask 0x800. The end marker's -1 gives 0.
        table[i].lockBit = kLockRows[i].bit < 0 ? 0u : UINT32_C(1) << kLockRows[i].bit;
    }
    // Without a ready key the result is EINVAL, so the table is freed rather than handed out
    // unstored.
    int rc = kelo::g_lockTableKeyReady ? pthread_setspecific(kelo::g_lockTableKey, table) : EINVAL;
    if (rc != 0) {
        // Setting errno lets %m report the code pthread_setspecific returned.
        errno = rc;
        KELO_ERR("Failed to set thread specific data (%m)");
        KLIBC_ERR_SET(rc == ENOMEM ? ERR_OUT_OF_MEMORY : ERR_SYSTEM_FAILED);
        std::free(table);
        return nullptr;
    }
    return table;
}
