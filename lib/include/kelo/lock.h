// The per-thread table of the platform's advisory lock files.
#pragma once

#include <cstdint>
#include <cstdio>

typedef struct KLIBC_FILE_LOCK {
    FILE *pStream;       // the open lock file while this thread holds the lock
    const char *szPath;  // static; empty in the end marker
    uint32_t lockBit;    // one bit; 0 in the end marker
    int holdState;       // 0 while not held
    int holdMode;        // 0 while not held
} KLIBC_FILE_LOCK;

// 28 lock rows and the end marker.
#define KLIBC_FILE_LOCK_TABLE_ROWS 29

// The calling thread's table, created on first call; null with the error status set.
KLIBC_FILE_LOCK *KLIBCFileLockTableGet();
// Closes every lock file the calling thread has open: 0, or -1.
int KLIBCFileLockTableReleaseAll();
