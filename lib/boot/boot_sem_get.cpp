#include <sys/sem.h>

#include <cerrno>

#include "kelo/boot.h"

int KELOBootSemGet(int *pSemId) {
    if (pSemId == nullptr) return 0;
    int id = ::semget(KELO_BOOT_SEM_KEY, 1, IPC_CREAT | IPC_EXCL | 0666);
    if (id >= 0) {
        // The creator alone sets the first value; everyone after it uses the set as is.
        if (::semctl(id, 0, SETVAL, 1) != 0) return 0;
    } else if (errno == EEXIST) {
        id = ::semget(KELO_BOOT_SEM_KEY, 1, 0666);
        if (id < 0) return 0;
    } else {
        return 0;
    }
    *pSemId = id;
    return 1;
}
