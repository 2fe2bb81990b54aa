/*
 * Drives the updater's two chores against a temporary root. UPDTPgsqlDump is checked through a
 * recording /bin/sh. The build number in etc.defaults/VERSION decides whether the dump script is
 * written and run, and the script must be gone after every call, even when something was planted
 * at its name beforehand. UPDTResetServiceReason is checked against service configs in three
 * layers: keloservice.d, a runtime layer and an override layer. Only on build 7135, and only for
 * package services, the first "kos-upgrade" entry is dropped from the custom setting. Each fixture
 * rebuilds its files in SetUp, and each loop resets what a case leaves behind.
 */
#include "updater/chores/chores.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "internal/text/sz_list_owner.h"
#include "kelo/service.h"
#include "unit/root_test.h"

namespace {

namespace fs = std::filesystem;
using kelo::testing::ReadFile;

// Relative to the test root; Root() turns it into the path the chore writes, runs with sh and must
// remove.
constexpr const char *kScript = "tmp/.@DDPGDUMP.sh";

// The exact text sh must receive; the copy sh made is compared byte for byte, so any change to the
// chore's script has to be mirrored here.
const std::string kDumpScript =
    "#!/bin/sh \n"
    "_PGDATA=/var/services/pgsql \n"
    "PGDATA=\"`/usr/bin/readlink ${_PGDATA}`\" \n"
    "if [ -f /usr/kelo/etc.defaults/rc.sysv/S20pgsql.sh ]; then \n"
    "\tPGSQL_SCRIPT=\"/usr/kelo/etc.defaults/rc.sysv/S20pgsql.sh\" \n"
    "else \n"
    "\tPGSQL_SCRIPT=\"/usr/kelo/etc.defaults/rc.sysv/pgsql.sh\" \n"
    "fi \n"
    "${PGSQL_SCRIPT} start \n"
    "/usr/bin/pg_dumpall -U postgres --disable-triggers -f ${PGDATA}/pgsql-32bit.sql > "
    "${PGDATA}/pg_upgrade_dump.log 2>&1 \n"
    "${PGSQL_SCRIPT} stop \n";

// The system's /bin/sh is a recorder: it keeps its arguments, a copy of the script it
// was given, who owned it and its mode, and exits as planned.
class PgsqlDump : public kelo::testing::RootTest {
  protected:
    // The recorder reads its exit status from sh.status when it runs, so a case changes the
    // outcome by rewriting that file; the default written here is success.
    void SetUp() override {
        RootTest::SetUp();
        std::string sh = dir.Write("bin/sh",
                                   "#!/bin/sh\n"
                                   "echo \"$*\" > " +
                                       Root("sh.args") +
                                       "\n"
                                       "cat \"$1\" > " +
                                       Root("sh.script") +
                                       "\n"
                                       "stat -c '%u %a' \"$1\" > " +
                                       Root("sh.stat") +
                                       "\n"
                                       "exit $(cat " +
                                       Root("sh.status") + ")\n");
        // Without the execute bit the chore could not start the recorder.
        ASSERT_EQ(::chmod(sh.c_str(), 0755), 0);
        dir.Write("sh.status", "0");
    }
    // Writes the one line the chore reads the build number from, quoted as in a VERSION file.
    void Build(const std::string &build) {
        dir.Write("etc.defaults/VERSION", "buildnumber=\"" + build + "\"\n");
    }
    // sh.args is written only by the recorder, so its presence means the chore started sh.
    [[nodiscard]] bool Ran() const { return Exists("sh.args"); }
    // lstat, not stat, so a leftover symlink, even a dangling one, still counts as a script left
    // behind.
    [[nodiscard]] bool ScriptLeft() const {
        struct stat st;
        return ::lstat(Root(kScript).c_str(), &st) == 0;
    }
};

TEST_F(PgsqlDump, OldSystemsAreDumpedAndTheScriptIsAlwaysRemoved) {
    // Builds up to 5873 are dumped and 5874 is not; a build that is not a number is dumped too. A
    // failing sh is logged, and without a version file nothing runs.
    const struct {
        const char *build;  // null: no version file
        int shStatus;
        bool runs;
        const char *log;  // a line the run must leave, or ""
    } cases[] = {
        {"5873", 0, true, ""},
        {"1000", 0, true, ""},
        {"not a number", 0, true, ""},
        {"5874", 0, false, ""},
        {"5873", 1, true, "Failed to dump pgsql database."},
        {nullptr, 0, false, "Failed to get build number"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.build ? c.build : "no version file");
        // Cleared per case so Ran() and the version check see only this case's effects.
        fs::remove(Root("sh.args"));
        fs::remove(Root("etc.defaults/VERSION"));
        if (c.build != nullptr) Build(c.build);
        dir.Write("sh.status", std::to_string(c.shStatus));
        // A stale file at the script's name in every case proves the chore replaces it and still
        // removes it afterwards.
        dir.Write(kScript, "stale");
        logs.clear();

        UPDTPgsqlDump();
        EXPECT_EQ(Ran(), c.runs);
        if (c.runs) {
            // echo "$*" adds a newline: sh got the script's full path as its only argument.
            EXPECT_EQ(ReadFile(Root("sh.args")), Root(kScript) + "\n");
            EXPECT_EQ(ReadFile(Root("sh.script")), kDumpScript);
            EXPECT_EQ(ReadFile(Root("sh.script")).size(), 431u) << "no NUL, nothing more";
            // stat printed the owner's uid and the octal mode: root-owned, readable and writable
            // by its owner only, while sh ran.
            EXPECT_EQ(ReadFile(Root("sh.stat")), "0 600\n") << "root's alone";
        }
        if (c.log[0] != '\0') {
            EXPECT_TRUE(Logged(c.log));
        } else {
            // The streamed message is built only when the expectation fails, so front() is reached
            // only when logs holds a line.
            EXPECT_TRUE(logs.empty()) << logs.front();
        }
        // Removal holds in every case, including those where sh was never started.
        EXPECT_FALSE(ScriptLeft());
    }
}

// Whatever someone put at the script's name beforehand (a file of theirs, a link to a
// file of root's) is neither run nor written through.
TEST_F(PgsqlDump, PlantedScriptOrLinkIsNeverRun) {
    // An old build, so every case goes as far as writing and running the script.
    Build("5873");
    // A root file that a planted link may point at; its text must survive.
    std::string victim = dir.Write("etc/victim", "keep me");
    const struct {
        const char *fault;
        std::function<void()> plant;
    } cases[] = {
        {"someone's script",
         [&] {
             std::string p = dir.Write(kScript, "#!/bin/sh\ntouch /tmp/owned\n");
             // Handed to another uid and gid and made writable by all, so root does not own it.
             ASSERT_EQ(::chown(p.c_str(), 65534, 65534), 0);
             ASSERT_EQ(::chmod(p.c_str(), 0777), 0);
         }},
        {"a link to root's file", [&] { fs::create_symlink(victim, Root(kScript)); }},
        {"a dangling link", [&] { fs::create_symlink(Root("etc/none"), Root(kScript)); }},
        {"a FIFO", [&] { ASSERT_EQ(::mkfifo(Root(kScript).c_str(), 0666), 0); }},
    };
    // Giving a file to another owner needs root; only the case table exists before this point, and
    // no plant has run yet.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give files away";
    for (const auto &c : cases) {
        SCOPED_TRACE(c.fault);
        // Removed so the checks below read the copy made by this case's run.
        fs::remove(Root("sh.script"));
        c.plant();
        UPDTPgsqlDump();
        // sh still received the chore's own script, not the planted one, owned by root with mode
        // 600.
        EXPECT_EQ(ReadFile(Root("sh.script")), kDumpScript);
        EXPECT_EQ(ReadFile(Root("sh.stat")), "0 600\n");
        EXPECT_EQ(ReadFile(victim), "keep me");
        // A write through the dangling link would have created its target.
        EXPECT_FALSE(Exists("etc/none"));
        EXPECT_FALSE(ScriptLeft());
    }
}

// The runtime layer is where the chore writes; the override layer it must only read, as the test
// below checks.
constexpr const char *kRuntimeDir = "run/keloservice/service/";
constexpr const char *kOverrideDir = "usr/kelo/etc/keloservice.override/";

class ReasonReset : public kelo::testing::RootTest {
  protected:
    // Writes a base config with auto start and an init job map; is_package is appended only for
    // package services, and each branch closes the JSON object.
    void Service(const std::string &name, bool package) {
        dir.Write("usr/kelo/etc/keloservice.d/" + name + ".cfg",
                  std::string(R"({"auto_start":"yes","init_job_map":{"upstart":["j"]})") +
                      (package ? R"(,"is_package":"yes"})" : "}"));
    }
    // Four services: pkg has "kos-upgrade" twice in its runtime layer plus another member, pkgover
    // has it only in its override, clean has none, and builtin is not a package.
    void SetUp() override {
        RootTest::SetUp();
        Service("pkg", true);
        dir.Write(std::string(kRuntimeDir) + "pkg.cfg",
                  R"({"custom":["kos-upgrade","a","kos-upgrade"],"other":1})");
        Service("pkgover", true);
        dir.Write(std::string(kOverrideDir) + "pkgover.cfg", R"({"custom":["b","kos-upgrade"]})");
        Service("clean", true);
        dir.Write(std::string(kRuntimeDir) + "clean.cfg", R"({"custom":["a"]})");
        Service("builtin", false);
        dir.Write(std::string(kRuntimeDir) + "builtin.cfg", R"({"custom":["kos-upgrade"]})");
    }
    std::string Layer(const std::string &rel) { return ReadFile(Root(rel)); }
    // Reads the custom setting as the service library merges it across the layers, expects
    // success, and copies the list into strings.
    std::vector<std::string> Custom(const char *service) {
        kelo::SzListOwner list(1024);
        EXPECT_EQ(KELOServiceCfgConfigInfoGet(service, KELO_SERVICE_SETTING_CUSTOM, list.address()),
                  0);
        std::vector<std::string> out;
        for (int i = 0; i < list.size(); ++i) out.emplace_back(KLIBCSzListGet(list.get(), i));
        return out;
    }
};

TEST_F(ReasonReset, PackageServicesLoseTheFirstUpgradeReasonOnBuild7135) {
    dir.Write("etc.defaults/VERSION", "buildnumber=\"7135\"\n");
    const std::string overrideBefore = Layer(std::string(kOverrideDir) + "pkgover.cfg");
    const std::string cleanBefore = Layer(std::string(kRuntimeDir) + "clean.cfg");
    const std::string builtinBefore = Layer(std::string(kRuntimeDir) + "builtin.cfg");

    UPDTResetServiceReason();
    EXPECT_TRUE(Logged("Start reset reason for v.7135 "));
    // Only the first of the two entries goes: ["kos-upgrade","a","kos-upgrade"] becomes
    // ["a","kos-upgrade"].
    EXPECT_EQ(Custom("pkg"), (std::vector<std::string>{"a", "kos-upgrade"}));
    EXPECT_NE(Layer(std::string(kRuntimeDir) + "pkg.cfg").find("\"other\""), std::string::npos)
        << "the rest of the runtime layer stays";
    // Read through the override, written to the runtime layer; the override stays as it was.
    EXPECT_EQ(Custom("pkgover"), std::vector<std::string>{"b"});
    // pkgover had no runtime file; the chore created one holding the filtered list.
    EXPECT_TRUE(Exists(std::string(kRuntimeDir) + "pkgover.cfg"));
    EXPECT_EQ(Layer(std::string(kOverrideDir) + "pkgover.cfg"), overrideBefore);
    EXPECT_EQ(Layer(std::string(kRuntimeDir) + "clean.cfg"), cleanBefore) << "nothing to remove";
    EXPECT_EQ(Layer(std::string(kRuntimeDir) + "builtin.cfg"), builtinBefore) << "not a package";
}

TEST_F(ReasonReset, OtherBuildsAreLeftAlone) {
    const std::string before = Layer(std::string(kRuntimeDir) + "pkg.cfg");
    // The build must equal "7135" as a string: a leading zero, another number or a trailing space
    // each leave the config as it was.
    for (const char *build : {"07135", "7136", "7135 "}) {
        dir.Write("etc.defaults/VERSION", std::string("buildnumber=\"") + build + "\"\n");
        UPDTResetServiceReason();
        EXPECT_EQ(Layer(std::string(kRuntimeDir) + "pkg.cfg"), before) << build;
    }
    // The log quotes the build as read, here the first one of the loop.
    EXPECT_TRUE(Logged("No need to reset reason for v.07135 "));
    fs::remove(Root("etc.defaults/VERSION"));
    UPDTResetServiceReason();
    // Without a version file the chore logs and stops before touching any layer.
    EXPECT_TRUE(LoggedPart("Failed to get build number ["));
    EXPECT_EQ(Layer(std::string(kRuntimeDir) + "pkg.cfg"), before);
}

}  // namespace
