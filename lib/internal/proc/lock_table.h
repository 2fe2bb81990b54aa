// Process-wide parts of the per-thread lock-file table.
#pragma once

#include <pthread.h>

#include "kelo/lock.h"

namespace kelo {

// Created at start-up, before any thread exists; valid only when g_lockTableKeyReady.
extern pthread_key_t g_lockTableKey;
extern bool g_lockTableKeyReady;

}  // namespace kelo
