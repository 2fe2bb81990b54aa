// A disk that fails one call of the tool during the typical full upgrade: the run either
// completes with everything as a sound disk leaves it, or fails with the old boot files
// in place, no hand-over for the next boot, nothing mounted and the install flag lowered.
// The calls are found by what they do in a run with a sound disk, not by number.
//
// Every case prints one line "DISKERROR<TAB>..." with its judged row.
#include <gtest/gtest.h>

#include <functional>
#include <iostream>

#include "sim/rehearsal/rehearse_disk_error.h"
#include "upgrade_env.h"

namespace {

using namespace e2e;
using sim::ToolCall;
using Calls = std::vector<ToolCall>;

constexpr const char *kBoot = "/dev/keloboot2";

// The typical full upgrade: companions, a new EFI loader, the recovery copy.
struct Typical {
    UpgradeSetup u{64 * 1024};
    Typical() {
        u.recipe.texts["kelohdpack_img.txz"] = "hdpack";
        u.recipe.texts["KeloBootLoader.efi"] = "package loader\n";
        u.recipe.grubVersion = "4";
        u.Place();
        WithProbe(u.config);
        u.config.factory.files = {{"GRUB_VER", "GRUB_VERSION=\"3\"\n"}};
    }
};

// The occurrence (from 1) among the tool's calls of its kind of the call that pick
// chooses; 0 when none.
int Nth(const Calls &calls, const std::function<int(const Calls &)> &pick) {
    int at = pick(calls);
    if (at < 0) return 0;
    int n = 0;
    for (int i = 0; i <= at; ++i)
        n += calls[static_cast<size_t>(i)].call == calls[static_cast<size_t>(at)].call;
    return n;
}

int LastMountOfBoot(const Calls &calls) {
    int last = -1;
    for (int i = 0; i < static_cast<int>(calls.size()); ++i) {
        const ToolCall &c = calls[static_cast<size_t>(i)];
        if (c.call == "mount" && c.path.rfind(kBoot, 0) == 0) last = i;
    }
    return last;
}

int Before(const Calls &calls, int from, const char *call) {
    for (int i = from - 1; i >= 0; --i) {
        if (calls[static_cast<size_t>(i)].call == call) return i;
    }
    return -1;
}

int FirstOn(const Calls &calls, const std::function<bool(const ToolCall &)> &match) {
    for (int i = 0; i < static_cast<int>(calls.size()); ++i) {
        if (match(calls[static_cast<size_t>(i)])) return i;
    }
    return -1;
}

struct Case {
    const char *name;
    const char *call;
    int error;
    std::function<int(const Calls &)> pick;
    int more = 0;  // how many of the calls after it fail too
};

const std::vector<Case> &Cases() {
    static const std::vector<Case> cases = {
        {"remount_for_the_verification", "mount", EIO, LastMountOfBoot},
        // Every try of the remount fails (each tries ext2, then vfat); the rollback's own
        // mount comes after them.
        {"remount_for_the_verification_at_every_try", "mount", EIO, LastMountOfBoot, 5},
        {"unmount_before_the_verification", "umount2", EBUSY,
         [](const Calls &c) { return Before(c, LastMountOfBoot(c), "umount2"); }},
        {"unmount_after_the_verification", "umount2", EBUSY,
         [](const Calls &c) {
             int m = LastMountOfBoot(c);
             for (int i = m + 1; i < static_cast<int>(c.size()); ++i)
                 if (c[static_cast<size_t>(i)].call == "umount2") return i;
             return -1;
         }},
        {"flush_of_a_staged_boot_file", "fsync", EIO,
         [](const Calls &c) {
             return FirstOn(
                 c, [](const ToolCall &x) { return x.call == "fsync" && x.medium == kBoot; });
         }},
        {"rename_of_the_boot_list", "rename", ENOSPC,
         [](const Calls &c) {
             return FirstOn(c, [](const ToolCall &x) {
                 return x.call == "rename" && x.medium == kBoot &&
                        x.path.find("/checksum.kelo") != std::string::npos &&
                        x.path.rfind("checksum.kelo") + 13 == x.path.size();
             });
         }},
    };
    return cases;
}

class DiskError : public ::testing::TestWithParam<size_t> {};

TEST_P(DiskError, EndsCompletedOrFailedWithTheOldBootSet) {
    const Case &k = Cases()[GetParam()];
    Typical t;

    sim::UnitLook uncut;
    Calls calls;
    {
        E2E_APPLIANCE(sound, t.u.config);
        sim::RunOptions o = UpdaterRun();
        o.watchWrites = true;
        sim::RunResult r = sound->Run(o);
        ASSERT_EQ(r.exitStatus, 0) << Fixed(r);
        uncut = sim::LookAtUnit(*sound);
        calls = r.cut.toolCalls;
    }
    const int nth = Nth(calls, k.pick);
    ASSERT_GT(nth, 0) << "the sound run made no such call";

    E2E_APPLIANCE(app, t.u.config);
    const sim::UnitLook before = sim::LookAtUnit(*app);
    sim::RunOptions o = UpdaterRun();
    o.diskError = {k.call, nth, k.error, k.more > 0 ? nth + k.more : 0};
    sim::RunResult r = app->Run(o);
    ASSERT_FALSE(r.cut.fault.empty()) << "the disk never failed";
    sim::FaultRow row = sim::JudgeFaultRun(r, before, uncut, sim::LookAtUnit(*app), kBoot);
    EXPECT_TRUE(row.sound) << row.verdict << "\n" << Fixed(r);
    EXPECT_EQ(Residue(*app), "");
    std::cout << "DISKERROR\t" << k.name << "\t" << o.diskError.Text() << "\t" << r.cut.fault
              << "\texit " << row.exitStatus << "\t" << row.lastRecord << "\tboot " << row.boot
              << "\t" << row.verdict << std::endl;
}

// A boot partition that cannot be mounted again at all: nothing can be put back, and
// the log says what the unit keeps.
TEST(DiskErrorEveryMount, TheLogSaysWhatTheUnitKeeps) {
    Typical t;
    Calls calls;
    {
        E2E_APPLIANCE(sound, t.u.config);
        sim::RunOptions o = UpdaterRun();
        o.watchWrites = true;
        calls = sound->Run(o).cut.toolCalls;
    }
    const int nth = Nth(calls, LastMountOfBoot);
    ASSERT_GT(nth, 0);
    E2E_APPLIANCE(app, t.u.config);
    sim::RunOptions o = UpdaterRun();
    o.diskError = {"mount", nth, EIO, sim::DiskError::kNoEnd};
    sim::RunResult r = app->Run(o);
    EXPECT_EQ(r.exitStatus, 21) << Fixed(r);
    EXPECT_EQ(Field(r.progress.back()), "P:-21");
    EXPECT_TRUE(r.Logged("fail to rollback flash (mount)")) << Fixed(r);
    EXPECT_TRUE(
        r.Logged("the boot partition cannot be mounted: it keeps the new boot files, "
                 "the old ones are in /volume1/kelob@ckup"))
        << Fixed(r);
    EXPECT_EQ(ReadOr(*app, "/volume1/kelob@ckup/zImage"), OldBootFiles()["zImage"]);
    EXPECT_EQ(Residue(*app), "");
}

INSTANTIATE_TEST_SUITE_P(OneCall, DiskError, ::testing::Range<size_t>(0, Cases().size()),
                         [](const ::testing::TestParamInfo<size_t> &info) {
                             return std::string(Cases()[info.param].name);
                         });

}  // namespace
