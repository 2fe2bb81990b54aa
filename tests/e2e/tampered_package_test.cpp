// A tampered package: one of the files the tool reads or copies is a FIFO (every reader
// would wait on it for good), a link to a device, or a link that leads out of the package
// to a file only root may read. The run refuses it before it writes anything, ends in
// bounded time, and leaves the boot partition as it was.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "upgrade_env.h"

namespace {

using namespace e2e;

constexpr const char *kSecret = "/etc/kelo-secret";

struct Tamper {
    const char *name;
    std::vector<std::string> make;  // argv run inside the appliance; "@" is the path
    const char *logText;
};

const Tamper kTampers[] = {
    {"fifo", {"/usr/bin/mkfifo", "@"}, " is a FIFO, refused"},
    {"device_link", {"/bin/ln", "-s", "/dev/zero", "@"}, " is a symbolic link, refused"},
    {"outside_link", {"/bin/ln", "-s", kSecret, "@"}, " is a symbolic link, refused"},
};

const char *const kPackageFiles[] = {"zImage", "rd.gz", "grub_cksum.kelo", "checksum.kelo",
                                     "hda1.tgz", "platform.ini", "bios.ROM"};

void PrintTo(const Tamper &t, std::ostream *os) {
    *os << t.name;
}

class TamperedPackage : public ::testing::TestWithParam<Tamper> {};

TEST_P(TamperedPackage, EveryFileIsRefusedBeforeAnythingIsWritten) {
    const Tamper &t = GetParam();
    for (const char *file : kPackageFiles) {
        SCOPED_TRACE(file);
        UpgradeSetup u;
        u.Place();
        WithProbe(u.config);
        u.config.files.push_back({kSecret, "root only\n", 0600});
        E2E_APPLIANCE(app, u.config);
        const std::string path = std::string(kPackageDir) + "/" + file;
        (void)RunInside(*app, "/bin/rm", {"rm", "-f", path});
        std::vector<std::string> argv = t.make;
        for (auto &a : argv) {
            if (a == "@") a = path;
        }
        std::string program = argv[0];
        (void)RunInside(*app, program, argv);
        ASSERT_NE(RunInside(*app, kUpgradeProbe, {"probe", "stat", path}).substr(0, 1), "f");

        auto start = std::chrono::steady_clock::now();
        sim::RunResult r = RunUpdater(*app);
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
        EXPECT_EQ(r.exitStatus, 19) << Fixed(r);
        EXPECT_TRUE(r.Logged(path + t.logText)) << Fixed(r);
        ASSERT_FALSE(r.progress.empty());
        EXPECT_EQ(Field(r.progress.back()), "A:-19");
        EXPECT_TRUE(r.installFlagWrites.empty()) << "the boot partition was never mounted";
        EXPECT_EQ(app->PartitionFiles("/dev/keloboot2"), OldBootFiles());
        EXPECT_FALSE(app->Exists("/volume1/KeloUpgrade.tar"));
        EXPECT_FALSE(app->Exists("/volume1/KeloUpgrade.tar.gz"));
        EXPECT_EQ(Residue(*app), "");
    }
}

INSTANTIATE_TEST_SUITE_P(Kinds, TamperedPackage, ::testing::ValuesIn(kTampers),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
