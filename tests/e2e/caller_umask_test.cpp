// The tool started with umask 0, as a careless shell or service may start it: the files
// the front end reads are still root's 0644 (else anyone rewrites the record after the
// run), and the full upgrade still mounts on its own mount point (one others may write
// is refused, which failed every upgrade with 21 at stage A).
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "upgrade_env.h"

namespace {

using namespace e2e;

constexpr mode_t kNoMask = 0;

// Owner and mode of a file in the appliance: "0 644", or "missing".
std::string OwnerAndMode(sim::Appliance &app, const std::string &path) {
    std::istringstream in(RunInside(app, kUpgradeProbe, {"probe", "stat", path}));
    std::string type, uid, mode;
    in >> type >> uid >> mode;
    return type == "missing" ? type : uid + " " + mode;
}

sim::RunResult RunWithoutMask(sim::Appliance &app, std::vector<std::string> options) {
    sim::RunOptions o = UpdaterRun(std::move(options));
    o.umask = kNoMask;
    return app.Run(o);
}

TEST(CallerUmask, FullUpgradeSucceedsAndItsRecordIsRootsAlone) {
    UpgradeSetup u;
    u.Place();
    WithProbe(u.config);
    E2E_APPLIANCE(app, u.config);
    sim::RunResult r = RunWithoutMask(*app, {});
    EXPECT_EQ(r.exitStatus, 0) << Fixed(r);
    ASSERT_FALSE(r.progress.empty());
    EXPECT_EQ(Field(r.progress.back()), "R:0") << Joined(Fields(r));
    EXPECT_EQ(OwnerAndMode(*app, sim::kProgressFile), "0 644");
    EXPECT_EQ(Residue(*app), "");
}

// The message of a refused upgrade, and the precheck's verdicts on a system too old for
// the package.
TEST(CallerUmask, MessageAndVerdictAreRootsAlone) {
    sim::ApplianceConfig c;
    c.version = SystemVersion(5, 2, 5000, "5.2");
    c.files = {
        PackageVersionFile(kPackageDir, PackageVersion(6, 2, 23739)),
        {std::string(kPackageDir) + "/texts/enu/strings", "not_enough_version=\"Too old: %s\"\n"}};
    WithProbe(c);
    E2E_APPLIANCE(app, c);
    struct Row {
        const char *name;
        std::vector<std::string> options;
        int exitStatus;
        std::vector<std::string> files;  // what the run writes for the front end
    } rows[] = {
        // No system partition here: the first refusal, with a message.
        {"refused upgrade", {}, 16, {sim::kMessageFile, sim::kProgressFile}},
        {"precheck", {"-p"}, 62, {kReasonFile}},
        {"precheck without strings", {"-p", "-l", "fre"}, 62, {kReasonFile}},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        for (const std::string &file : row.files) app->Remove(file);
        sim::RunResult r = RunWithoutMask(*app, row.options);
        EXPECT_EQ(r.exitStatus, row.exitStatus) << Fixed(r);
        for (const std::string &file : row.files)
            EXPECT_EQ(OwnerAndMode(*app, file), "0 644") << file;
    }
}

}  // namespace
