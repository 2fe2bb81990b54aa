/*
 * Closes a stream that KLIBCPopenV opened. Under the popen lock it finds the stream's record in
 * the shared list, closes the stream, and unlinks and frees the record. It then reaps the child
 * outside the lock. Returns the child's raw wait status, or 0 when WaitChild reports the child
 * Lost. A null or unknown stream, or a failed wait, gives -1 with an error set.
 */
#include "internal/proc/popen_table.h"
#include "internal/proc/spawn.h"
#include "kelo/err.h"
#include "kelo/proc.h"

int KLIBCPclose(FILE *stream) {
    if (stream == nullptr) {
        KLIBC_ERR_SET(ERR_BAD_PARAMETERS);
        return -1;
    }
    pid_t pid = -1;
    {
        kelo::PopenLockGuard lock;
        for (kelo::PopenRecord **link = &kelo::g_popenHead; *link != nullptr;
             link = &(*link)->next) {
            kelo::PopenRecord *record = *link;
            if (record->stream != stream) continue;
            std::fclose(record->stream);
            pid = record->pid;
            *link = record->next;
            delete record;
            break;
        }
    }
    if (pid < 0) {
        // Not ours: the stream stays open for whoever did open it.
        KLIBC_ERR_SET(ERR_PCLOSE_FAILED);
        return -1;
    }
    kelo::ChildStatus st = kelo::WaitChild(pid);
    if (st.state == kelo::ChildStatus::State::Lost) return 0;
    if (st.state == kelo::ChildStatus::State::WaitFailed) {
        KLIBC_ERR_SET(ERR_PCLOSE_FAILED);
        return -1;
    }
    return st.rawStatus;
}
