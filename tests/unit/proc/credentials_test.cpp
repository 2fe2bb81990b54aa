// Credential switches, each in its own isolated child: they cannot be undone.
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "kelo/proc.h"
#include "unit/isolated_child.h"
#include "unit/temp_dir.h"

namespace {

// The expected id strings below spell out this uid, so HaveNobody skips the tests when the
// system's "nobody" has a different uid.
constexpr uid_t kNobody = 65534;

bool HaveNobody() {
    const passwd *pw = ::getpwnam("nobody");
    return pw != nullptr && pw->pw_uid == kNobody;
}

// Formats real/effective/saved uids, then gids, as "r/e/s gr/ge/gs". Plain root gives "0/0/0
// 0/0/0", so one Eq checks all six ids.
std::string Ids() {
    uid_t r, e, s;
    gid_t gr, ge, gs;
    ::getresuid(&r, &e, &s);
    ::getresgid(&gr, &ge, &gs);
    return std::to_string(r) + "/" + std::to_string(e) + "/" + std::to_string(s) + " " +
           std::to_string(gr) + "/" + std::to_string(ge) + "/" + std::to_string(gs);
}

// With false, the real, effective and saved ids all become nobody's. No saved root id is left, so
// switching back to root fails both through a passwd entry and by name.
TEST(Credentials, FullSwitchByNameCannotBeUndone) {
    if (!HaveNobody()) GTEST_SKIP() << "no user nobody";
    // Read here in the parent, before any switch, so the child can compare its gids with nobody's
    // primary group.
    const gid_t group = ::getpwnam("nobody")->pw_gid;
    KELO_RUN_ISOLATED([&]() -> std::string {
        kelo::testing::ChildChecks check;
        check.True(ResetCredentialsByName("nobody", false), "switch");
        std::string g = std::to_string(group);
        check.Eq(Ids(), "65534/65534/65534 " + g + "/" + g + "/" + g, "ids");
        // The supplementary groups are nobody's, not root's.
        gid_t groups[64];
        // If getgroups fails, n is -1 and the loop checks nothing.
        int n = ::getgroups(64, groups);
        for (int i = 0; i < n; ++i) check.True(groups[i] != 0, "root group kept");
        check.True(!ResetCredentials(false, ::getpwnam("root")), "regaining root must fail");
        check.True(!ResetCredentialsByName("root", false), "by name too");
        return check.Failures();
    });
}

// With true, only the effective ids change. Real and saved stay 0, which is what lets the later
// switch back to root succeed.
TEST(Credentials, EffectiveSwitchCanRegainRoot) {
    if (!HaveNobody()) GTEST_SKIP() << "no user nobody";
    const gid_t group = ::getpwnam("nobody")->pw_gid;
    KELO_RUN_ISOLATED([&]() -> std::string {
        kelo::testing::ChildChecks check;
        check.True(ResetCredentialsByName("nobody", true), "switch");
        std::string g = std::to_string(group);
        // For nobody's group g, the expected string is "0/65534/0 0/g/0": only the middle id of
        // each triple moves.
        check.Eq(Ids(), "0/65534/0 0/" + g + "/0", "effective ids only");
        // Signalling init is forbidden now, which still proves it alive.
        check.Eq(KLIBCProcAlive(1), 1, "alive despite EPERM");
        check.True(ResetCredentials(false, ::getpwnam("root")), "regain root");
        check.Eq(Ids(), "0/0/0 0/0/0", "root again");
        // After root is regained, a user name missing from the passwd database must still fail.
        check.True(!ResetCredentialsByName("kelo-no-such-user", false), "unknown user");
        return check.Failures();
    });
}

// The owner of the file decides; group 1 on the file asks for effective ids only.
TEST(Credentials, ByExecutableFollowsTheFileOwner) {
    if (!HaveNobody()) GTEST_SKIP() << "no user nobody";
    kelo::testing::TempDir dir;
    const std::string full = dir.Write("full", "");
    const std::string effective = dir.Write("effective", "");
    // gid -1 picks "full", owned by nobody with group nobody, and expects a full switch (real uid
    // nobody). gid 0 picks "effective", owned by nobody with group 1, and expects the real uid to
    // stay 0.
    for (int gid : {-1, 0}) {
        const std::string &file = gid < 0 ? full : effective;
        KELO_RUN_ISOLATED([&]() -> std::string {
            kelo::testing::ChildChecks check;
            // chown runs inside the isolated child, and its failure is returned as the child's
            // failure text.
            if (::chown(file.c_str(), kNobody, gid < 0 ? kNobody : 1) != 0) return "chown failed";
            check.True(ResetCredentialsByExecutable(file.c_str(), true), "switch");
            uid_t r, e, s;
            ::getresuid(&r, &e, &s);
            check.Eq(e, kNobody, "effective uid");
            check.Eq(r, gid < 0 ? kNobody : 0u, "real uid");
            return check.Failures();
        });
    }
    // A null path and a missing file must both fail before any id changes, so all six ids are
    // still root's.
    KELO_RUN_ISOLATED([&]() -> std::string {
        kelo::testing::ChildChecks check;
        check.True(!ResetCredentialsByExecutable(nullptr, true), "null path");
        check.True(!ResetCredentialsByExecutable((dir / "absent").c_str(), true), "missing file");
        check.Eq(Ids(), "0/0/0 0/0/0", "still root");
        return check.Failures();
    });
}

// KLIBCExecl with KLIBC_EXEC_AS_OWNER and KLIBCPopen with "p" run the program as
// its owner; the caller stays root.
TEST(Credentials, ProgramsRunAsTheirOwner) {
    // The script prints its uid and exits with uid % 256, so the exit status shows who ran it. As
    // nobody that is 65534 % 256 = 254; as root it is 0.
    if (!HaveNobody()) GTEST_SKIP() << "no user nobody";
    kelo::testing::TempDir dir;
    const std::string script =
        dir.Write("whoami", "#!/bin/sh\nid -u\nexit $(( $(id -u) % 256 ))\n");
    KELO_RUN_ISOLATED([&]() -> std::string {
        kelo::testing::ChildChecks check;
        // The directory and script must be 0755 so that nobody can reach and run the script after
        // the switch.
        if (::chmod(dir.path().c_str(), 0755) != 0 || ::chmod(script.c_str(), 0755) != 0 ||
            ::chown(script.c_str(), kNobody, kNobody) != 0) {
            return "cannot prepare the script";
        }
        check.Eq(KLIBCExecl(script.c_str(), KLIBC_EXEC_AS_OWNER | KLIBC_FORK_NULL_IO,
                            static_cast<char *>(nullptr)),
                 static_cast<int>(kNobody % 256), "execl exit status");
        check.Eq(KLIBCExecl(script.c_str(), KLIBC_FORK_NULL_IO, static_cast<char *>(nullptr)), 0,
                 "as root");
        // The "p" in "rp" runs the program as its owner while we read its stdout. line starts
        // zeroed, so a failed open compares as an empty string below.
        FILE *f = KLIBCPopen(script.c_str(), "rp", static_cast<char *>(nullptr));
        char line[32] = {};
        if (f != nullptr) {
            check.True(KLIBCProcFgets(line, sizeof line, f) != nullptr, "popen output");
            (void)KLIBCPclose(f);
        }
        check.Eq(std::string(line), std::string("65534\n"), "popen child's uid");
        // The switches happen only in the children, so this process keeps effective uid 0.
        check.Eq(::geteuid(), 0u, "caller unchanged");
        return check.Failures();
    });
}

}  // namespace
