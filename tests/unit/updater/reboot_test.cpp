/*
 * Tests what the updater does around a reboot, each test against a fake root with a recording BIOS
 * device and a captured log. UPDTSetNextPowerOn reads the BIOS clock, or the system clock in the
 * installer ramdisk, and requests a power-on two or three minutes ahead. It then sends one more
 * command, waiting for or killing the daemon named in var/run/hwmgrd.pid along the way.
 * UPDTReplaceRebootCommands puts the tool from the working directory at /sbin/reboot, keeping the
 * original as reboot.bak, and UPDTRestoreRebootCommands undoes it. UPDTRebootHook acts only under
 * the name reboot.
 */
#include "updater/reboot/reboot.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>

#include "internal/base/log.h"
#include "unit/external/recording_bios.h"
#include "unit/isolated_child.h"
#include "unit/log_capture.h"
#include "unit/sys_root.h"

using kelo::testing::LogCapture;
using kelo::testing::ReadFile;
using kelo::testing::RecordingBios;
using kelo::testing::ScopedTz;
using kelo::testing::SysRoot;
namespace fs = std::filesystem;

namespace {

// root is declared before bios, and members are built in declaration order, so the fake root
// exists when RecordingBios is built from it.
class NextPowerOn : public ::testing::Test {
  protected:
    SysRoot root;
    RecordingBios bios{root};
    // With the zone at UTC, the gmtime_r the installer test uses gives the same wall clock as
    // local time.
    ScopedTz utc{"UTC0"};
    LogCapture log;
};

// The schedule is the clock's minute plus 2, plus 1 more when the seconds exceed 29, with the
// excess carried into the hour and hours wrapping at 24. Example: 10:58:45 gives 58 + 2 + 1 = 61,
// so 11:01; 23:57:59 gives 60, so 00:00.
TEST_F(NextPowerOn, TwoOrThreeMinutesAheadOfTheBiosClock) {
    struct {
        int sec, min, hour;
        int wantMin, wantHour;
    } cases[] = {
        {45, 58, 10, 1, 11},  // seconds above 29 add a minute; 61 carries into the hour
        {10, 58, 23, 0, 0},   // midnight wraps
        {29, 10, 5, 12, 5},  {30, 10, 5, 13, 5}, {59, 57, 23, 0, 0}, {0, 0, 0, 2, 0},
    };
    for (const auto &c : cases) {
        // Clearing the record each round keeps indexes 0 to 2 on this call: the clock read, the
        // schedule, then the command.
        bios.requests.clear();
        bios.clock[0] = static_cast<uint8_t>(c.sec);
        bios.clock[1] = static_cast<uint8_t>(c.min);
        bios.clock[2] = static_cast<uint8_t>(c.hour);
        ASSERT_EQ(UPDTSetNextPowerOn(), 0);
        ASSERT_EQ(bios.requests.size(), 3u);
        EXPECT_EQ(bios.requests[0].number, 0xC0074B05u);
        KELOPowerOnSchedule s = bios.ScheduleAt(1);
        EXPECT_EQ(s.count, 1);
        EXPECT_EQ(s.enabled, 1);
        EXPECT_EQ(s.entries[0].minute, c.wantMin) << c.hour << ":" << c.min << ":" << c.sec;
        EXPECT_EQ(s.entries[0].hour, c.wantHour) << c.hour << ":" << c.min << ":" << c.sec;
        EXPECT_EQ(s.entries[0].weekdayMask, 0x7F);
        EXPECT_EQ(bios.CommandAt(2).command, 0x5700);
    }
}

// The initrd file marks the installer ramdisk. The BIOS clock is not asked, so the schedule is the
// first of two requests and follows the system clock.
TEST_F(NextPowerOn, InstallerRamdiskUsesTheSystemClock) {
    root.Write("initrd", "");
    auto expected = [] {
        time_t t = ::time(nullptr);
        struct tm now;
        ::gmtime_r(&t, &now);
        int minute = now.tm_min + 2 + (now.tm_sec > 29);
        return ((now.tm_hour + minute / 60) % 24) * 60 + minute % 60;
    };
    // Computing the expectation before and after the call lets the test pass when a minute turns
    // over during it.
    int before = expected();
    ASSERT_EQ(UPDTSetNextPowerOn(), 0);
    int after = expected();
    ASSERT_EQ(bios.requests.size(), 2u) << "no clock request";
    KELOPowerOnSchedule s = bios.ScheduleAt(0);
    int got = s.entries[0].hour * 60 + s.entries[0].minute;
    EXPECT_TRUE(got == before || got == after) << got << " " << before << " " << after;
}

// Each failing step returns -1 with its own log line, and a failed clock read stops before any
// further request.
TEST_F(NextPowerOn, Failures) {
    bios.failing = 0xC0074B05;
    EXPECT_EQ(UPDTSetNextPowerOn(), -1);
    EXPECT_TRUE(log.Has("Failed to get current time.")) << log.text;
    EXPECT_EQ(bios.requests.size(), 1u);

    bios.failing = 0xC1344B13;
    EXPECT_EQ(UPDTSetNextPowerOn(), -1);
    EXPECT_TRUE(log.Has("Failed to set next power-on. please do it manually.")) << log.text;

    // With the device node gone from the root, the failure is reported as not getting the device.
    fs::remove(root.At("/dev/kelobios"));
    EXPECT_EQ(UPDTSetNextPowerOn(), -1);
    EXPECT_TRUE(log.Has("Failed to get device.")) << log.text;
}

// A stand-in hwmgrd: a real process that ends after a while, or never.
class Hwmgrd {
  public:
    // Forks a child that sleeps lifeMs milliseconds and exits, or, with a negative lifeMs, waits
    // in pause until it is killed.
    explicit Hwmgrd(int lifeMs) {
        // Ended children are reaped at once, so a dead daemon is not a zombie that
        // still answers kill(pid, 0).
        oldChld_ = ::signal(SIGCHLD, SIG_IGN);
        pid_ = ::fork();
        if (pid_ == 0) {
            if (lifeMs < 0) {
                for (;;) ::pause();
            }
            ::usleep(static_cast<useconds_t>(lifeMs) * 1000);
            ::_exit(0);
        }
    }
    // A daemon still alive is killed, then the earlier SIGCHLD disposition is put back.
    ~Hwmgrd() {
        if (pid_ > 0) ::kill(pid_, SIGKILL);
        ::signal(SIGCHLD, oldChld_);
    }
    [[nodiscard]] pid_t pid() const { return pid_; }

  private:
    pid_t pid_;
    sighandler_t oldChld_;
};

// A daemon living 1.5 s ends during the countdown. The first wait is logged and the last is not,
// no SIGKILL is sent, and the schedule still goes out in three requests.
TEST_F(NextPowerOn, WaitsForHwmgrdToEnd) {
    Hwmgrd daemon(1500);
    ASSERT_GT(daemon.pid(), 0);
    root.Write("var/run/hwmgrd.pid", std::to_string(daemon.pid()) + "\n");
    ASSERT_EQ(UPDTSetNextPowerOn(), 0);
    EXPECT_TRUE(log.Has("Waiting for hwmgrd terminatation --- 5")) << log.text;
    EXPECT_FALSE(log.Has("--- 1")) << log.text;
    EXPECT_FALSE(log.Has("Send SIGKILL to Hwmgrd")) << log.text;
    EXPECT_EQ(bios.requests.size(), 3u);
}

// A daemon that never ends is logged at every count from 5 to 1 exactly once, then gets SIGKILL.
// Since SIGCHLD is ignored it is reaped, so kill(pid, 0) fails. The power-on is still scheduled
// afterwards.
TEST_F(NextPowerOn, KillsAnHwmgrdThatStays) {
    Hwmgrd daemon(-1);
    ASSERT_GT(daemon.pid(), 0);
    root.Write("var/run/hwmgrd.pid", std::to_string(daemon.pid()) + "\n");
    ASSERT_EQ(UPDTSetNextPowerOn(), 0);
    for (int left = 5; left >= 1; --left) {
        EXPECT_TRUE(log.Has("Waiting for hwmgrd terminatation --- " + std::to_string(left)))
            << log.text;
    }
    EXPECT_EQ(log.Count("Waiting for hwmgrd"), 5u);
    EXPECT_TRUE(log.Has("Send SIGKILL to Hwmgrd")) << log.text;
    EXPECT_NE(::kill(daemon.pid(), 0), 0) << "killed";
    EXPECT_EQ(bios.requests.size(), 3u);
}

// Zero, unparsable and negative pids mean there is no daemon. kill(0, 0) or kill(-5, 0) would
// address process groups rather than one process.
TEST_F(NextPowerOn, NoDaemonNoWait) {
    for (const char *pidFile : {"0\n", "junk\n", "-5\n"}) {
        root.Write("var/run/hwmgrd.pid", pidFile);
        ASSERT_EQ(UPDTSetNextPowerOn(), 0);
    }
    EXPECT_FALSE(log.Has("Waiting")) << log.text;
}

// /sbin with the original commands, the tool in the working directory, and the real
// cp and ln under the test root.
class RebootCommands : public ::testing::TestWithParam<bool> {
  protected:
    // The parameter selects the installer ramdisk through the initrd marker. halt and poweroff
    // start as relative links to reboot, and the working directory becomes pkg/, where the tool
    // is.
    void SetUp() override {
        installer = GetParam();
        if (installer) root.Write("initrd", "");
        fs::create_directories(root.At("/bin"));
        fs::create_symlink("/bin/cp", root.At("/bin/cp"));
        fs::create_symlink("/bin/ln", root.At("/bin/ln"));
        root.Write("sbin/reboot", "original reboot");
        fs::create_symlink("reboot", root.At("/sbin/halt"));
        fs::create_symlink("reboot", root.At("/sbin/poweroff"));
        root.Write("pkg/updater", "the tool");
        oldCwd = fs::current_path();
        fs::current_path(root.At("/pkg"));
    }
    // The working directory is process-wide, so it is put back for the tests that follow.
    void TearDown() override { fs::current_path(oldCwd); }

    SysRoot root;
    LogCapture log;
    bool installer = false;
    fs::path oldCwd;
};

TEST_P(RebootCommands, ReplaceThenRestore) {
    ASSERT_EQ(UPDTReplaceRebootCommands(), 0) << log.text;
    EXPECT_EQ(ReadFile(root.At("/sbin/reboot")), "the tool");
    EXPECT_EQ(ReadFile(root.At("/sbin/reboot.bak")), "original reboot");
    for (const char *cmd : {"/sbin/halt", "/sbin/poweroff"}) {
        // In the ramdisk they must not become the tool through their link to reboot.
        EXPECT_EQ(fs::is_symlink(root.At(cmd)), !installer) << cmd;
        EXPECT_EQ(ReadFile(root.At(cmd)), installer ? "original reboot" : "the tool") << cmd;
    }

    ASSERT_EQ(UPDTRestoreRebootCommands(), 0) << log.text;
    EXPECT_EQ(ReadFile(root.At("/sbin/reboot")), "original reboot");
    EXPECT_FALSE(fs::exists(root.At("/sbin/reboot.bak")));
    for (const char *cmd : {"/sbin/halt", "/sbin/poweroff"}) {
        ASSERT_TRUE(fs::is_symlink(root.At(cmd))) << cmd;
        // The restored links are relative in an installed system and absolute under the root in
        // the ramdisk.
        EXPECT_EQ(fs::read_symlink(root.At(cmd)), installer ? root.At("/sbin/reboot") : "reboot");
    }
}

TEST_P(RebootCommands, Failures) {
    EXPECT_EQ(UPDTRestoreRebootCommands(), -1);
    EXPECT_TRUE(log.Has("backup file does not exist.")) << log.text;

    // The tool cannot be copied: the original goes back under its name.
    fs::rename(root.At("/pkg/updater"), root.At("/pkg/elsewhere"));
    EXPECT_EQ(UPDTReplaceRebootCommands(), 1) << "cp's own exit status";
    EXPECT_TRUE(log.Has("failed to create new reboot.")) << log.text;
    EXPECT_EQ(ReadFile(root.At("/sbin/reboot")), "original reboot");
    EXPECT_FALSE(fs::exists(root.At("/sbin/reboot.bak")));
    fs::rename(root.At("/pkg/elsewhere"), root.At("/pkg/updater"));

    // A second replacement before the restore must not put the tool over the original.
    ASSERT_EQ(UPDTReplaceRebootCommands(), 0) << log.text;
    // It returns -1 while reboot.bak exists.
    EXPECT_EQ(UPDTReplaceRebootCommands(), -1);
    EXPECT_EQ(ReadFile(root.At("/sbin/reboot.bak")), "original reboot");

    // The replaced reboot went missing: the restore still puts the original back.
    fs::remove(root.At("/sbin/reboot"));
    EXPECT_EQ(UPDTRestoreRebootCommands(), 0) << log.text;
    EXPECT_EQ(ReadFile(root.At("/sbin/reboot")), "original reboot");
    EXPECT_FALSE(fs::exists(root.At("/sbin/reboot.bak")));

    fs::remove(root.At("/sbin/reboot"));
    EXPECT_EQ(UPDTReplaceRebootCommands(), -1) << "nothing to keep";
    EXPECT_TRUE(log.Has("failed to backup reboot binary.")) << log.text;
}

// Every failure after reboot was linked aside puts the original names back as they were:
// the system is never left without its reboot, poweroff or halt.
TEST_P(RebootCommands, FailureAfterTheFirstLinkPutsTheOriginalsBack) {
    // cp that fails for one destination (under its name or the staged one beside it) and
    // copies otherwise.
    auto cpFailingFor = [](const std::string &name) {
        // Example: for poweroff it fails when the last argument ends in /poweroff or
        // /.poweroff.kelo-new.
        return "#!/bin/sh\nfor a; do last=$a; done\ncase \"$last\" in */" + name + "|*/." + name +
               ".kelo-new) exit 1;; esac\nexec /bin/cp \"$@\"\n";
    };
    const struct {
        const char *name;
        bool installerOnly;
        std::string cp;       // "": the real one
        const char *missing;  // an original that is not there to begin with
        const char *logged;
    } cases[] = {
        {"the tool cannot be copied", false, cpFailingFor("reboot"), nullptr,
         "failed to create new reboot."},
        {"halt cannot be linked aside", true, "", "/sbin/halt", "failed to remove original halt."},
        {"poweroff cannot be copied", true, cpFailingFor("poweroff"), nullptr,
         "failed to create new poweroff."},
        {"halt cannot be copied", true, cpFailingFor("halt"), nullptr,
         "failed to create new halt."},
    };
    // What /sbin holds: each name with its content, or "-> target" for a link.
    auto Sbin = [&] {
        // Links are read rather than followed, so a link turned into a copy shows up as a change.
        std::map<std::string, std::string> names;
        for (const auto &e : fs::directory_iterator(root.At("/sbin"))) {
            names[e.path().filename()] =
                e.is_symlink() ? "-> " + fs::read_symlink(e).string() : ReadFile(e.path().string());
        }
        return names;
    };
    for (const auto &c : cases) {
        // The halt and poweroff steps exist only in the ramdisk, where those names are copied, so
        // an installed system skips those cases.
        if (c.installerOnly && !installer) continue;
        SCOPED_TRACE(c.name);
        fs::remove(root.At("/bin/cp"));
        if (c.cp.empty()) {
            fs::create_symlink("/bin/cp", root.At("/bin/cp"));
        } else {
            ::chmod(root.Write("bin/cp", c.cp).c_str(), 0755);
        }
        // Without halt, moving it aside fails. The snapshot is taken after the removal, so halt
        // must stay absent.
        if (c.missing != nullptr) fs::remove(root.At(c.missing));
        const std::map<std::string, std::string> before = Sbin();

        EXPECT_NE(UPDTReplaceRebootCommands(), 0);
        EXPECT_TRUE(log.Has(c.logged)) << log.text;
        EXPECT_EQ(Sbin(), before) << "every original back under its name, nothing beside";
        // The next case starts with halt back as a link.
        if (c.missing != nullptr) fs::create_symlink("reboot", root.At(c.missing));
    }
}

// A run killed at any moment of the replacement leaves every name the system runs with
// a whole program under it: never missing, never torn. In the ramdisk halt and poweroff
// keep running the original. The next run then completes, and the restore brings back
// the originals with nothing left beside them.
TEST_P(RebootCommands, KilledRunLeavesEveryCommandWhole) {
    const struct {
        const char *moment;
        const char *beforeKill;  // what cp does to its destination before it kills the run
    } moments[] = {
        {"while a command is copied", "printf torn >\"$last\"\n"},
        {"between the link aside and the copy", ""},
    };
    // The count file lives outside /sbin and is removed each round, so the script knows which of
    // its calls this is.
    const std::string count = root.At("/cp-calls");
    for (const auto &m : moments) {
        // An installed system copies only reboot, while the ramdisk copies three names, and each
        // copy is a kill point.
        for (int killAt = 1; killAt <= (installer ? 3 : 1); ++killAt) {
            SCOPED_TRACE(std::string(m.moment) + ", copy " + std::to_string(killAt));
            // The originals, as SetUp made them.
            fs::remove_all(root.At("/sbin"));
            root.Write("sbin/reboot", "original reboot");
            fs::create_symlink("reboot", root.At("/sbin/halt"));
            fs::create_symlink("reboot", root.At("/sbin/poweroff"));
            // cp that kills the run that started it at its killAt-th call, and copies
            // otherwise.
            fs::remove(count);
            fs::remove(root.At("/bin/cp"));
            ::chmod(root.Write("bin/cp",
                               "#!/bin/sh\nfor a; do last=$a; done\n"
                               "n=$(($(cat " +
                                   count +
                                   " 2>/dev/null || echo 0) + 1))\n"
                                   "echo $n >" +
                                   count +
                                   "\n"
                                   "if [ $n -eq " +
                                   std::to_string(killAt) + " ]; then\n" + m.beforeKill +
                                   "kill -9 $PPID\nsleep 5\nfi\n"
                                   "exec /bin/cp \"$@\"\n")
                        .c_str(),
                    0755);
            // The replacement runs in a forked child, so the kill from the cp script ends that
            // child rather than the test, and the message confirms it died abnormally.
            kelo::testing::IsolatedOutcome run = kelo::testing::RunForked(
                [] {
                    (void)UPDTReplaceRebootCommands();
                    return std::string("the run was not killed");
                },
                false);
            ASSERT_NE(run.message.find("ended abnormally"), std::string::npos) << run.message;

            const std::string reboot = root.At("/sbin/reboot");
            ASSERT_TRUE(fs::exists(reboot));
            const std::string runs = ReadFile(reboot);
            // Whatever the moment, reboot holds one of the two whole programs, never the torn
            // text.
            EXPECT_TRUE(runs == "original reboot" || runs == "the tool") << runs;
            for (const char *cmd : {"/sbin/halt", "/sbin/poweroff"}) {
                ASSERT_TRUE(fs::exists(root.At(cmd))) << cmd;
                // In an installed system halt and poweroff are links, so they read as whatever
                // reboot holds.
                EXPECT_EQ(ReadFile(root.At(cmd)), installer ? "original reboot" : runs) << cmd;
            }

            fs::remove(root.At("/bin/cp"));
            fs::create_symlink("/bin/cp", root.At("/bin/cp"));
            // With the real cp a fresh run completes over what the killed one left, and the
            // restore leaves exactly the three originals.
            ASSERT_EQ(UPDTReplaceRebootCommands(), 0) << log.text;
            EXPECT_EQ(ReadFile(reboot), "the tool");
            ASSERT_EQ(UPDTRestoreRebootCommands(), 0) << log.text;
            std::map<std::string, std::string> sbin;
            for (const auto &e : fs::directory_iterator(root.At("/sbin")))
                sbin[e.path().filename()] = ReadFile(e.path().string());
            EXPECT_EQ(sbin, (std::map<std::string, std::string>{{"halt", "original reboot"},
                                                                {"poweroff", "original reboot"},
                                                                {"reboot", "original reboot"}}));
        }
    }
}

// Names the two instances Installer and Installed instead of 1 and 0.
INSTANTIATE_TEST_SUITE_P(Ramdisk, RebootCommands, ::testing::Bool(), [](const auto &info) {
    return std::string(info.param ? "Installer" : "Installed");
});

class RebootHook : public ::testing::Test {
  protected:
    // The fake poweroff writes its name and argument count to a marker file; owner_all makes it
    // executable.
    void SetUp() override {
        std::string marker = root.At("/poweroff-ran");
        root.Write("sbin/poweroff", "#!/bin/sh\necho \"$0 $#\" > " + marker + "\n");
        fs::permissions(root.At("/sbin/poweroff"), fs::perms::owner_all);
    }
    // Reports whether poweroff ran since the last check and clears the marker for the next one.
    [[nodiscard]] bool PoweredOff() {
        bool ran = fs::exists(root.At("/poweroff-ran"));
        fs::remove(root.At("/poweroff-ran"));
        return ran;
    }
    SysRoot root;
    RecordingBios bios{root};
    ScopedTz utc{"UTC0"};
    LogCapture log;
};

// Only a final path component of exactly reboot triggers the hook, which then makes BIOS requests
// and powers off with result 0. Any other name returns 1 and touches neither, and a null name is
// rejected with -1.
TEST_F(RebootHook, ByInvocationName) {
    struct {
        const char *name;
        int result;
    } cases[] = {
        {"reboot", 0},
        {"/sbin/reboot", 0},
        {"./reboot", 0},
        {"updater", 1},
        {"/volume1/upd@te/updater", 1},
        {"rebooter", 1},
        {"/sbin/reboot.bak", 1},
        {"reboot/", 1},
        {"xreboot", 1},
    };
    for (const auto &c : cases) {
        bios.requests.clear();
        EXPECT_EQ(UPDTRebootHook(c.name), c.result) << c.name;
        EXPECT_EQ(PoweredOff(), c.result == 0) << c.name;
        EXPECT_EQ(bios.requests.empty(), c.result == 1) << c.name;
    }
    EXPECT_EQ(UPDTRebootHook(nullptr), -1);
    EXPECT_TRUE(log.Has("Invalid parameter.")) << log.text;
}

// When the power-on cannot be scheduled, the hook still returns 0 but does not power off.
TEST_F(RebootHook, NoPowerOffWithoutASchedule) {
    bios.failing = 0xC1344B13;
    EXPECT_EQ(UPDTRebootHook("/sbin/reboot"), 0);
    EXPECT_FALSE(PoweredOff()) << "the unit would stay off";
}

}  // namespace
