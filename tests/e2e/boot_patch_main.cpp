// Drives the boot partition operations inside the simulated appliance, in the order
// the boot device stage calls them, and reports each result on its own line.
//   bootpatch [-n] [-v DIR] STEP...   steps run in order from the working directory:
//     mount umount init backup install restore verify   ("<step> <result>")
//     semval            the boot semaphore's value ("semval N")
//     contend           another process holds the semaphore; a mount must wait for it
//                       and go on once that holder is killed
//     kill-install NAME install in a child, killed with SIGKILL while NAME is written
//     link TARGET PATH / fifo PATH   plant a name, as another user could have
//     block-mountpoint  put a file where the run's own mount point goes (mounts fail)
//   -n: install without checksum lines; -v: the hand-over directory.
#include <signal.h>
#include <sys/sem.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "internal/base/text_copy.h"
#include "internal/files/durable_replace.h"
#include "internal/files/run_scratch.h"
#include "kelo/boot.h"
#include "updater/boot_device/boot_patch.h"
#include "updater/common/settings.h"

namespace {

KELOBootPatchEntry g_table[KELO_BOOT_PATCH_COUNT];
int g_noChecksum = 0;

int SemValue() {
    int id = ::semget(KELO_BOOT_SEM_KEY, 1, 0);
    return id < 0 ? -1 : ::semctl(id, 0, GETVAL);
}

std::string MountPoint() {
    const char *mountPoint = kelo::ScratchPathGet(kelo::ScratchPath::BootMountPoint);
    return mountPoint != nullptr ? mountPoint : "";
}

bool Mounted() {
    std::ifstream in("/proc/mounts");
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str().find(" " + MountPoint() + " ") != std::string::npos;
}

int Wait(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return status;
}

// A holder that is not this tool: a raw hold with the undo flag, as every program of
// the appliance takes it.
void Contend() {
    int ready[2];
    if (::pipe(ready) != 0) return;
    pid_t holder = ::fork();
    if (holder == 0) {
        int id = -1;
        if (KELOBootSemGet(&id) == 0) ::_exit(1);
        struct sembuf op = {0, -1, SEM_UNDO};
        if (::semop(id, &op, 1) != 0) ::_exit(1);
        (void)!::write(ready[1], "x", 1);
        for (;;) ::pause();
    }
    char x;
    if (::read(ready[0], &x, 1) != 1) return;
    std::printf("holder has it %d\n", SemValue());
    pid_t mounter = ::fork();
    if (mounter == 0) {
        int rc = KELOBootMount();
        std::printf("mounted %d while held %d\n", rc, SemValue());
        std::fflush(stdout);
        ::_exit(KELOBootUmount() == 0 ? 0 : 1);
    }
    int id = ::semget(KELO_BOOT_SEM_KEY, 1, 0);
    for (int i = 0; i < 2000 && ::semctl(id, 0, GETNCNT) < 1; ++i) ::usleep(1000);
    ::usleep(300 * 1000);
    std::printf("mount waits %d mounted %d\n", ::semctl(id, 0, GETNCNT), Mounted() ? 1 : 0);
    std::fflush(stdout);
    ::kill(holder, SIGKILL);
    (void)Wait(holder);
    int status = Wait(mounter);
    std::printf("mounter done %d semval %d\n", WIFEXITED(status) ? WEXITSTATUS(status) : -1,
                SemValue());
}

void KillInstall(const char *name) {
    std::string scratch = kelo::DurableScratchName((MountPoint() + "/" + name).c_str());
    (void)::unlink(scratch.c_str());
    pid_t child = ::fork();
    if (child == 0) ::_exit(KELOBootInstallPatch(g_table, KELO_BOOT_PATCH_COUNT, g_noChecksum));
    struct stat st;
    bool seen = false;
    for (int i = 0; i < 2000000 && !seen; ++i) {
        seen = ::lstat(scratch.c_str(), &st) == 0;
        if (!seen && ::waitpid(child, nullptr, WNOHANG) == child) break;
    }
    if (seen) ::kill(child, SIGKILL);
    int status = Wait(child);
    std::printf("kill-install %s %s\n", name,
                seen && WIFSIGNALED(status) ? "killed while writing" : "finished first");
}

}  // namespace

int main(int argc, char **argv) {
    std::copy(std::begin(g_rgKELOBootPatch), std::end(g_rgKELOBootPatch), g_table);
    UPDT_SETTINGS &s = UPDTSettings();
    kelo::CopyCut(s.szHandoverDir, "/volume1");
    int i = 1;
    for (; i < argc && argv[i][0] == '-'; ++i) {
        if (std::strcmp(argv[i], "-n") == 0) g_noChecksum = 1;
        if (std::strcmp(argv[i], "-v") == 0 && i + 1 < argc)
            kelo::CopyCut(s.szHandoverDir, argv[++i]);
    }
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    for (; i < argc; ++i) {
        std::string step = argv[i];
        int rc = 0;
        if (step == "mount")
            rc = KELOBootMount();
        else if (step == "umount")
            rc = KELOBootUmount();
        else if (step == "init")
            rc = KELOBootInitPatch(g_table, KELO_BOOT_PATCH_COUNT);
        else if (step == "backup")
            rc = KELOBootBackupPatch(g_table, KELO_BOOT_PATCH_COUNT);
        else if (step == "install")
            rc = KELOBootInstallPatch(g_table, KELO_BOOT_PATCH_COUNT, g_noChecksum);
        else if (step == "restore")
            rc = KELOBootRestorePatch(g_table, KELO_BOOT_PATCH_COUNT);
        else if (step == "verify")
            rc = KELOBootVerifyPatch(MountPoint().c_str());
        else if (step == "semval")
            rc = SemValue();
        else if (step == "link" && i + 2 < argc) {
            rc = ::symlink(argv[i + 1], argv[i + 2]);
            i += 2;
        } else if (step == "block-mountpoint") {
            FILE *f = std::fopen(MountPoint().c_str(), "w");
            rc = f != nullptr ? std::fclose(f) : -1;
        } else if (step == "fifo" && i + 1 < argc)
            rc = ::mkfifo(argv[++i], 0666);
        else if (step == "contend") {
            Contend();
            continue;
        } else if (step == "kill-install" && i + 1 < argc) {
            KillInstall(argv[++i]);
            continue;
        } else {
            std::fprintf(stderr, "bootpatch: unknown step %s\n", step.c_str());
            return 2;
        }
        std::printf("%s %d\n", step.c_str(), rc);
    }
    return 0;
}
