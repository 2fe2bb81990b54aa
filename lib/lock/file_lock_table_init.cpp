// Start-up of the lock table: the thread-data key with its destructor, and the fork
// handler that leaves every child without locks.
#include <cstdlib>

#include "internal/base/log.h"
#include "internal/proc/lock_table.h"

namespace kelo {

pthread_key_t g_lockTableKey;
bool g_lockTableKeyReady = false;

namespace {

void DestroyLockTable(void *data) {
    auto *table = static_cast<KLIBC_FILE_LOCK *>(data);
    for (KLIBC_FILE_LOCK *row = table; row->lockBit != 0; ++row) {
        if (row->pStream != nullptr) std::fclose(row->pStream);
    }
    std::free(table);
}

// The child's copies of the lock files must not keep the parent's locks alive.
void ResetLockTableInChild() {
    if (!g_lockTableKeyReady) return;
    auto *table = static_cast<KLIBC_FILE_LOCK *>(pthread_getspecific(g_lockTableKey));
    if (table == nullptr) return;
    for (KLIBC_FILE_LOCK *row = table; row->lockBit != 0; ++row) {
        if (row->pStream != nullptr) std::fclose(row->pStream);
        row->pStream = nullptr;
        row->holdState = 0;
        row->holdMode = 0;
    }
}

__attribute__((constructor)) void InitLockTable() {
    if (pthread_key_create(&g_lockTableKey, DestroyLockTable) != 0) {
        KELO_ERR("Failed to create key (%m)");
    } else {
        g_lockTableKeyReady = true;
    }
    if (pthread_atfork(nullptr, nullptr, ResetLockTableInChild) != 0) {
        KELO_ERR("Failed to register fork handler (%m)");
    }
}

}  // namespace
}  // namespace kelo
