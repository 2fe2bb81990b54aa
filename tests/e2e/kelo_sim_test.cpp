// kelo-sim, the command users rehearse an upgrade with: its description format, its
// report, and its teardown when it is interrupted.
#include <gtest/gtest.h>
#include <json-c/json.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "internal/proc/spawn.h"
#include "sim/devices/loop_device.h"
#include "sim/rehearsal/cut_report.h"
#include "sim/rehearsal/description.h"
#include "sim/rehearsal/json_report.h"
#include "unit/temp_dir.h"

namespace {

using kelo::testing::TempDir;

// Each description line is checked through the parsed result: sizes such as 256M come back as 256
// * kMiB, the "\n" written in a boot_file value becomes a real newline, and relative host paths
// (files/x, pkg) are joined to the base directory passed in, giving /host/files/x.
TEST(KeloSimDescription, EachLineSetsItsPart) {
    const char *text = R"(# a KS1621+ on build 7135
root_size = 256M
boot_size = 8M
boot_file zImage = kernel\nline two
factory_copy EFI/boot/x = files/x
disk /dev/md0 = 64M
volume /volume1 = 128M
volume /volumeUSB1 = 8M ro tmpfs
version buildnumber = 7200
keloinfo support_emmc_boot = yes
installer = yes
hw_version = QN480+
sfdisk = /dev/sda4 1 2 3 83 Linux
fail insmod = 2,3 status 4
fail rmmod = always
package /volume1/upd@te = pkg
run = updater -v /volume2
cwd = /volume1
boot_check = e2fsck -p
)";
    sim::Description d;
    std::string error;
    // ParseDescription fills d and returns false with a message in error; streaming error keeps
    // that message in the failure output.
    ASSERT_TRUE(sim::ParseDescription(text, "/host", &d, &error)) << error;
    const sim::ApplianceConfig &c = d.config;
    EXPECT_EQ(c.rootSizeBytes, 256 * sim::kMiB);
    EXPECT_EQ(c.boot.sizeBytes, 8 * sim::kMiB);
    ASSERT_EQ(c.boot.files.size(), 1u);
    EXPECT_EQ(c.boot.files[0].content, "kernel\nline two");
    ASSERT_EQ(c.factory.copies.size(), 1u);
    EXPECT_EQ(c.factory.copies[0].hostPath, "/host/files/x");
    ASSERT_EQ(c.disks.size(), 1u);
    EXPECT_EQ(c.disks[0].device, "/dev/md0");
    ASSERT_EQ(c.volumes.size(), 2u) << "the default /volume1 is replaced, not doubled";
    EXPECT_EQ(c.volumes[0].sizeBytes, 128 * sim::kMiB);
    EXPECT_EQ(c.volumes[0].fs, sim::VolumeFs::Ext4);
    EXPECT_TRUE(c.volumes[1].readOnly);
    EXPECT_EQ(c.volumes[1].fs, sim::VolumeFs::Tmpfs);
    // The version entries are walked as key/value pairs and "buildnumber" is counted, so a value
    // that was appended next to a default instead of replacing it shows up as a count of 2.
    int buildKeys = 0;
    for (const auto &[k, v] : c.version) {
        if (k == "buildnumber") {
            ++buildKeys;
            EXPECT_EQ(v, "7200");
        }
    }
    EXPECT_EQ(buildKeys, 1);
    EXPECT_TRUE(c.installerEnvironment);
    EXPECT_EQ(c.hwVersion, "QN480+");
    EXPECT_EQ(c.sfdiskOutput, "/dev/sda4 1 2 3 83 Linux");
    // The two fail lines become two plans in the order they were written: "2,3 status 4" gives the
    // call set {2, 3} with status 4, and "always" sets failAlways.
    ASSERT_EQ(c.plans.size(), 2u);
    EXPECT_EQ(c.plans[0].failOnCalls, (std::set<int>{2, 3}));
    EXPECT_EQ(c.plans[0].failStatus, 4);
    EXPECT_TRUE(c.plans[1].failAlways);
    ASSERT_EQ(c.copies.size(), 1u);
    EXPECT_EQ(c.copies[0].hostPath, "/host/pkg");
    EXPECT_EQ(c.copies[0].path, "/volume1/upd@te");
    // The run value is split on spaces into the argument vector, program first.
    EXPECT_EQ(d.args, (std::vector<std::string>{"updater", "-v", "/volume2"}));
    EXPECT_EQ(d.cwd, "/volume1");
    // "e2fsck -p" is accepted as the preen check; the rejection table below refuses "e2fsck -fy"
    // and "yes".
    EXPECT_EQ(c.bootCheck, sim::BootCheck::Preen);
    // A description with only cwd shows what boot_check defaults to when it is absent.
    sim::Description plain;
    ASSERT_TRUE(sim::ParseDescription("cwd = /\n", "/host", &plain, &error)) << error;
    EXPECT_EQ(plain.config.bootCheck, sim::BootCheck::None) << "a real unit's boot checks nothing";
}

TEST(KeloSimDescription, RejectsWhatItDoesNotUnderstand) {
    for (const char *bad :
         {"boot_size = lots", "frobnicate = 1", "volume = 1M", "volume /volume2 = 1M rw",
          "just words", "fail insmod = ", "boot_check = e2fsck -fy", "boot_check = yes"}) {
        sim::Description d;
        std::string error;
        // "." is passed as the host base because none of these lines should get far enough to
        // resolve a path.
        EXPECT_FALSE(sim::ParseDescription(std::string("# ok\n") + bad + "\n", ".", &d, &error))
            << bad;
        // rfind with position 0 only matches at the start, so this is a prefix test on the
        // message.
        EXPECT_EQ(error.rfind("line 2:", 0), 0u) << error;
    }
}

// Result of one kelo-sim run: status is the exit status, or -1 when the process did not exit
// normally or the pipe could not be made.
struct CliRun {
    int status = -1;
    std::string out;  // standard output and standard error
};

// Runs kelo-sim with these arguments. With a signal, sends it once the output holds
// signalAfter. A kelo-sim that is still there after two minutes is killed (status -1).
CliRun RunCli(std::vector<std::string> args, int signal = 0, const std::string &signalAfter = "") {
    // One pipe carries both output streams, so the text arrives in the order kelo-sim wrote it.
    int fds[2];
    if (::pipe(fds) != 0) return {};
    kelo::Command cmd;
    cmd.argv = {KELO_SIM_CLI};
    cmd.argv.insert(cmd.argv.end(), args.begin(), args.end());
    cmd.out = kelo::Redirect::Fd(fds[1]);
    cmd.err = kelo::Redirect::Fd(fds[1]);
    // The parent closes its write end at once; otherwise read would never see end of file, because
    // the parent would still hold a writer.
    pid_t pid = kelo::SpawnCommand(cmd);
    ::close(fds[1]);
    CliRun run;
    bool sent = false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    for (;;) {
        // The one-second poll timeout keeps the signal and deadline checks running even while
        // kelo-sim writes nothing.
        pollfd p{fds[0], POLLIN, 0};
        if (::poll(&p, 1, 1000) > 0) {
            char buf[4096];
            ssize_t n = ::read(fds[0], buf, sizeof buf);
            // A read of 0 is end of file: every writer, kelo-sim and anything it started with that
            // descriptor, has closed the pipe.
            if (n <= 0) break;
            run.out.append(buf, static_cast<size_t>(n));
        }
        // The whole output so far is searched, so the marker counts even when it is split across
        // two reads; sent makes sure the signal goes out only once.
        if (signal != 0 && !sent && run.out.find(signalAfter) != std::string::npos) {
            ::kill(pid, signal);
            sent = true;
        }
        // After SIGKILL the loop stops reading, and WaitChild below collects the killed process,
        // which then reports status -1.
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(pid, SIGKILL);
            break;
        }
    }
    ::close(fds[0]);
    kelo::ChildStatus st = kelo::WaitChild(pid);
    // Death by a signal is folded into -1, so tests can only expect exit statuses that kelo-sim
    // chose itself.
    run.status = st.state == kelo::ChildStatus::State::Exited ? st.exitStatus : -1;
    return run;
}

// Shorthand for a single description argument; with interrupt set, SIGINT goes out once "Running
// as root" has been printed.
CliRun RunCli(const std::string &description, bool interrupt) {
    return RunCli({description}, interrupt ? SIGINT : 0, "Running as root");
}

// Returns the rest of the line after "Appliance built in ", or empty when that line is missing; if
// no newline follows, end is npos and substr takes everything to the end of the output.
std::string BaseOf(const std::string &out) {
    const std::string mark = "Appliance built in ";
    size_t at = out.find(mark);
    if (at == std::string::npos) return {};
    size_t end = out.find('\n', at);
    return out.substr(at + mark.size(), end - at - mark.size());
}

// An empty base fails here, so a run that never printed where it built the appliance cannot pass
// the teardown check by accident.
void ExpectNothingLeft(const std::string &base) {
    ASSERT_FALSE(base.empty());
    EXPECT_FALSE(std::filesystem::exists(base));
    // Neither boot image under base may still be reported by sim::LoopBackedBy.
    EXPECT_FALSE(sim::LoopBackedBy(base + "/images/keloboot2.img"));
    EXPECT_FALSE(sim::LoopBackedBy(base + "/images/keloboot1.img"));
    // Any line in this process's mount table that contains base is a mount left behind under the
    // appliance directory.
    std::ifstream mounts("/proc/self/mountinfo");
    std::string line;
    while (std::getline(mounts, line)) EXPECT_EQ(line.find(base), std::string::npos) << line;
}

TEST(KeloSim, ReportsTheOutcome) {
    // Building the appliance needs root, so without it the test is skipped rather than failed.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    TempDir tmp;
    std::string desc =
        tmp.Write("a.desc", "boot_file zImage = old\nrun = /usr/kelo/sbin/updater -z\n");
    CliRun run = RunCli(desc, false);
    // Exit status 2 without the "Appliance built" line is taken to mean this machine cannot build
    // an appliance, and the test skips.
    if (run.status == 2 && run.out.find("Appliance built") == std::string::npos)
        GTEST_SKIP() << "no simulated appliance on this machine";
    EXPECT_EQ(run.status, 255) << run.out;
    EXPECT_NE(run.out.find("Exit status: 255"), std::string::npos) << run.out;
    // The live progress bar line, with its empty bar, record A and value -21, is expected in the
    // report.
    EXPECT_NE(run.out.find("[....................] A  -21  failed in the preparation stage"),
              std::string::npos)
        << run.out;
    // The record listing indents each record by two spaces and ends it with a newline, which tells
    // it apart from the bar line above.
    EXPECT_NE(run.out.find("  A -21\n"), std::string::npos) << "every record listed";
    EXPECT_NE(run.out.find("Start of the update..."), std::string::npos) << "the update log";
    EXPECT_NE(run.out.find("updater: invalid option [?]"), std::string::npos) << "syslog";
    EXPECT_NE(run.out.find("no change (1 files)"), std::string::npos) << "the boot partition";
    ExpectNothingLeft(BaseOf(run.out));

    // Without the live bar the report still lists the record, and claims no missing one.
    CliRun quiet = RunCli({"--quiet", desc});
    // With --quiet no bar is drawn, yet the report must not take that to mean no record was
    // written.
    EXPECT_EQ(quiet.out.find("[....................]"), std::string::npos) << quiet.out;
    EXPECT_EQ(quiet.out.find("no progress record was written"), std::string::npos) << quiet.out;
    EXPECT_NE(quiet.out.find("  A -21\n"), std::string::npos) << quiet.out;
}

// Asked to stop while the program inside runs (with a plain kill too), or while a
// power-cut rehearsal's or a sweep's uncut run runs: it stops, and the appliance is torn
// down.
TEST(KeloSim, InterruptTearsEverythingDown) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    TempDir tmp;
    // The probe is copied into the appliance and started with "pause", so it keeps running until a
    // signal arrives.
    std::string desc = tmp.Write(
        "a.desc", std::string("copy /probe = ") + KELO_SIM_PROBE + "\nrun = /probe pause\n");
    // Each row pairs a signal with an argument list, covering a plain run, --json, power-cut
    // rehearsals and disk-error sweeps.
    struct Row {
        int signal;
        std::vector<std::string> args;
    } rows[] = {{SIGINT, {desc}},
                {SIGTERM, {desc}},
                {SIGHUP, {desc}},
                {SIGTERM, {"--power-cut", "progress:5", desc}},
                {SIGINT, {"--json", desc}},
                {SIGTERM, {"--power-cut", "all", desc}},
                {SIGTERM, {"--disk-error", "all", desc}},
                {SIGTERM, {"--disk-error", "fsync:1:EIO", desc}}};
    for (const Row &row : rows) {
        // The signal's name and the first argument tell the rows apart in a failure message.
        SCOPED_TRACE(std::string(strsignal(row.signal)) + " " + row.args.front());
        // The signal is sent once the output contains "kelo-sim.", and each row must then end with
        // status 130 and leave nothing behind.
        CliRun run = RunCli(row.args, row.signal, "kelo-sim.");
        // As above, status 2 with no "kelo-sim." in the output is treated as a machine without a
        // simulated appliance.
        if (run.status == 2 && run.out.find("kelo-sim.") == std::string::npos)
            GTEST_SKIP() << "no simulated appliance on this machine";
        EXPECT_EQ(run.status, 130) << run.out;
        ExpectNothingLeft(BaseOf(run.out));
    }
}

// A FIFO or a device in what is copied in is refused before anything is built: reading
// one would block the build for ever, or never end.
TEST(KeloSim, SpecialFilesInThePackageAreRefused) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    TempDir tmp;
    // Each package gets an ordinary VERSION file next to its one special file, so the refusal is
    // caused by the special file alone.
    tmp.Write("fifo/pkg/VERSION", "buildnumber=\"7300\"\n");
    ASSERT_EQ(::mkfifo((tmp / "fifo/pkg/notes").c_str(), 0644), 0);
    tmp.Write("dev/pkg/VERSION", "buildnumber=\"7300\"\n");
    // Creating a character device needs root, which the skip above makes sure of.
    ASSERT_EQ(::mknod((tmp / "dev/pkg/bios.ROM").c_str(), S_IFCHR | 0600, makedev(1, 5)), 0);
    for (const char *kind : {"fifo", "dev"}) {
        // Each description is written into its kind's own directory, so pkg means the package
        // beside it.
        std::string desc =
            tmp.Write(std::string(kind) + "/a.desc",
                      "package /volume1/upd@te = pkg\nrun = /volume1/upd@te/updater\n");
        CliRun run = RunCli({desc});
        // Status 2 together with the missing "Appliance built" line shows the refusal came before
        // anything was built.
        EXPECT_EQ(run.status, 2) << run.out;
        EXPECT_NE(run.out.find(kind == std::string("fifo") ? "pkg/notes: a FIFO"
                                                           : "pkg/bios.ROM: a character device"),
                  std::string::npos)
            << run.out;
        EXPECT_EQ(run.out.find("Appliance built"), std::string::npos) << run.out;
    }
}

// A package's program runs as root inside the appliance. The old way out of a chroot
// (chroot into a subdirectory, climb with "..", chroot there) must lead back to the
// appliance's own root, never to this machine's files.
TEST(KeloSim, PackageProgramCannotClimbOutOfTheRoot) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    TempDir tmp;
    // The target path lies on the host, outside the appliance; if it exists after the run, the
    // probe got out of the chroot.
    const std::string outside = tmp / "written-from-inside";
    std::string script = tmp.Write("pkg/updater", "#!/bin/sh\nexec /probe climb " + outside + "\n");
    // The script is made executable so the appliance can start it as the updater.
    std::filesystem::permissions(script, std::filesystem::perms(0755));
    std::string desc = tmp.Write("a.desc", std::string("copy /probe = ") + KELO_SIM_PROBE +
                                               "\npackage /volume1/upd@te = pkg\n"
                                               "run = /volume1/upd@te/updater\n");
    CliRun run = RunCli(desc, false);
    if (run.status == 2 && run.out.find("Appliance built") == std::string::npos)
        GTEST_SKIP() << "no simulated appliance on this machine";
    // The probe's "climb" must land back inside the appliance, and its "inside" line on the
    // updater's standard output shows that it ran to the end.
    EXPECT_FALSE(std::filesystem::exists(outside)) << "the package wrote on the host";
    EXPECT_NE(run.out.find("Standard output of the updater:\ninside\n"), std::string::npos)
        << run.out;
    ExpectNothingLeft(BaseOf(run.out));
}

// A description that leaves out the boot files gets a boot partition that carries its
// list, and the list vouches for exactly those files.
TEST(KeloSimDescription, DefaultBootPartitionCarriesAListThatVerifies) {
    sim::Description d;
    std::string error;
    // A description with only a version line leaves every boot file to the defaults.
    ASSERT_TRUE(sim::ParseDescription("version buildnumber = 7135\n", "/", &d, &error)) << error;
    // ApplyDefaults fills in the boot files and records the lines it added in d.defaults.
    sim::ApplyDefaults(&d);
    sim::FileMap boot;
    // The boot files are collected into a path-to-content map, which is the form ListProblem
    // checks.
    for (const auto &f : d.config.boot.files) boot[f.path] = f.content;
    ASSERT_EQ(boot.count("checksum.kelo"), 1u);
    // An empty string from ListProblem means the list matches the files it names.
    EXPECT_EQ(sim::ListProblem(boot, "checksum.kelo"), "");
    // Each name must appear with a space on both sides, so a longer name that merely contains it
    // does not count.
    for (const char *name : {"zImage", "rd.gz", "grub_cksum.kelo"})
        EXPECT_NE(boot["checksum.kelo"].find(std::string(" ") + name + " "), std::string::npos)
            << name;
    bool listed = false;
    // The checksum list has to be announced among the defaults, just like the files it vouches
    // for.
    for (const auto &line : d.defaults)
        listed = listed || line.rfind("boot_file checksum.kelo = ", 0) == 0;
    EXPECT_TRUE(listed) << "the list is a default like the files";
}

// The document a JSON run printed on standard output, parsed as a strict reader does
// (UTF-8 checked); null when it is not one.
struct JsonDoc {
    int status = -1;
    std::string text;
    // Owns one json-c reference, released in the destructor; it stays null when the output was not
    // a single strict JSON document.
    json_object *doc = nullptr;
    ~JsonDoc() {
        if (doc != nullptr) json_object_put(doc);
    }
};

void RunJson(const std::vector<std::string> &args, JsonDoc *out) {
    kelo::Command cmd;
    cmd.argv = {KELO_SIM_CLI, "--json"};
    cmd.argv.insert(cmd.argv.end(), args.begin(), args.end());
    // stdout is captured into text, and the exit status is -1 if the process did not exit
    // normally.
    out->status = kelo::RunCapture(cmd, &out->text).ExitStatusOrMinus1();
    json_tokener *tok = json_tokener_new();
    // Strict mode together with UTF-8 validation makes the parser refuse any byte sequence that a
    // strict reader would refuse.
    json_tokener_set_flags(tok, JSON_TOKENER_STRICT | JSON_TOKENER_VALIDATE_UTF8);
    out->doc = json_tokener_parse_ex(tok, out->text.c_str(), static_cast<int>(out->text.size()));
    // On a parse error any partly built object is released, so doc is either a complete document
    // or null.
    if (json_tokener_get_error(tok) != json_tokener_success && out->doc != nullptr) {
        json_object_put(out->doc);
        out->doc = nullptr;
    }
    json_tokener_free(tok);
}

// Returns null when the key is missing, so a missing field reads as empty through TextAt.
json_object *At(json_object *o, const char *key) {
    json_object *v = nullptr;
    return json_object_object_get_ex(o, key, &v) ? v : nullptr;
}

std::string TextAt(json_object *o, const char *key) {
    // A null string from json-c becomes an empty std::string, which keeps comparisons and find
    // from crashing.
    const char *s = json_object_get_string(At(o, key));
    return s != nullptr ? s : "";
}

// Each byte that does not belong to a valid UTF-8 sequence becomes one U+FFFD; valid
// sequences of every length pass unchanged.
TEST(KeloSimJson, ValidUtf8ReplacesEachBadByte) {
    // The three bytes of one U+FFFD replacement in UTF-8, used to build the expected outputs.
    const std::string r = "\xEF\xBF\xBD";
    struct Row {
        std::string in, out;
        size_t replaced;
    } rows[] = {
        {"plain text", "plain text", 0},
        {"\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80 \xF4\x8F\xBF\xBF",
         "\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80 \xF4\x8F\xBF\xBF", 0},
        {"7.0\xFF", "7.0" + r, 1},
        {"a\xC3(b", "a" + r + "(b", 1},          // a lead byte without its continuation
        {"end\xE2\x82", "end" + r + r, 2},       // cut short at the end
        {"\x80", r, 1},                          // a lone continuation byte
        {"\xC0\xAF", r + r, 2},                  // overlong "/"
        {"\xED\xA0\x80", r + r + r, 3},          // a surrogate
        {"\xF4\x90\x80\x80", r + r + r + r, 4},  // above U+10FFFF
        {std::string("nul\0ok", 6), std::string("nul\0ok", 6), 0},
    };
    // Each row checks both the cleaned text and the count of replaced bytes; the last row shows
    // that an embedded NUL passes through and counts as valid.
    for (const Row &row : rows) {
        size_t replaced = 0;
        EXPECT_EQ(sim::ValidUtf8(row.in, &replaced), row.out) << row.in;
        EXPECT_EQ(replaced, row.replaced) << row.in;
    }
}

// A package whose text holds bytes that are not UTF-8 (0xFF in its VERSION, an overlong
// form and a surrogate on standard error): the document still reads as UTF-8, with each
// such byte as U+FFFD, and says how many were replaced.
TEST(KeloSimJson, InvalidUtf8InThePackageIsReplaced) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    TempDir tmp;
    // The updater prints VERSION with cat, so the bad byte written after 7.0 reaches standard
    // output.
    tmp.Write("pkg/VERSION", "productversion=\"7.0\xff\"\nbuildnumber=\"7300\"\n");
    std::string script =
        tmp.Write("pkg/updater",
                  "#!/bin/sh\ncat VERSION\nprintf '\\300\\257 \\355\\240\\200\\n' >&2\nexit 7\n");
    std::filesystem::permissions(script, std::filesystem::perms(0755));
    // The description has no run line, so the package's own updater is started.
    std::string desc = tmp.Write("a.desc", "package /volume1/upd@te = pkg\n");
    JsonDoc run;
    RunJson({desc}, &run);
    if (run.status == 2 && run.text.empty())
        GTEST_SKIP() << "no simulated appliance on this machine";
    ASSERT_NE(run.doc, nullptr) << "not strict JSON in UTF-8: " << run.text;
    // The script ends with exit 7, and kelo-sim passes that status on.
    EXPECT_EQ(run.status, 7);
    EXPECT_NE(TextAt(run.doc, "stdout").find("productversion=\"7.0\xEF\xBF\xBD\""),
              std::string::npos)
        << TextAt(run.doc, "stdout");
    // One byte comes from VERSION, two from the overlong pair and three from the surrogate on
    // standard error, which adds up to 6.
    EXPECT_EQ(json_object_get_int(At(At(run.doc, "invalid_utf8"), "replaced_bytes")), 1 + 2 + 3);
    EXPECT_EQ(TextAt(At(run.doc, "invalid_utf8"), "replacement"), "U+FFFD");
}

// A description without "run" rehearses the package's own updater in the package
// directory, and says so among its defaults; a package without one ends 127, explained.
TEST(KeloSim, MissingProgramToRunIsExplained) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    TempDir tmp;
    tmp.Write("pkg/VERSION", "buildnumber=\"7300\"\n");
    std::string desc = tmp.Write("a.desc", "package /volume1/upd@te = pkg\n");
    CliRun run = RunCli({desc});
    if (run.status == 2 && run.out.find("Appliance built") == std::string::npos)
        GTEST_SKIP() << "no simulated appliance on this machine";
    // With no updater in the package, the default run exits 127.
    EXPECT_EQ(run.status, 127) << run.out;
    // The defaults are listed with two spaces of indent, and both the explanation and the
    // annotated exit status name the missing path.
    for (const char *text :
         {"\n  run = /volume1/upd@te/updater\n", "\n  cwd = /volume1/upd@te\n",
          "\n  boot_file checksum.kelo = ",
          "The program to run, /volume1/upd@te/updater, is missing",
          "Exit status: 127  (the program to run is missing: /volume1/upd@te/updater)"})
        EXPECT_NE(run.out.find(text), std::string::npos) << text << "\n" << run.out;
    // A missing program must not be reported as a refusal by the eligibility checks.
    EXPECT_EQ(run.out.find("refused by the eligibility checks"), std::string::npos) << run.out;
}

// --json with --power-cut: one document. The uncut run's changes are listed, numbered,
// only when the cut is counted in them (write:N).
TEST(KeloSimJson, PowerCutRehearsalAsOneDocument) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    TempDir tmp;
    struct Row {
        const char *run;
        const char *cut;
        // writesListed is true only for the write:N cut, whose count is taken from the changes.
        bool writesListed;
        const char *moment;
    } rows[] = {
        {"/probe write /volume1/x hello", "write:2", true,
         "before change 2: probe write /volume1/x"},
        {"/probe progress 3", "progress:1", false, "after progress record 1"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.cut);
        // The description file is named after the cut with ":" turned into "-", so write:2 gives
        // write-2.desc.
        std::string desc = tmp.Write(
            std::string(row.cut).replace(std::string(row.cut).find(':'), 1, "-") + ".desc",
            std::string("copy /probe = ") + KELO_SIM_PROBE + "\nrun = " + row.run + "\n");
        JsonDoc run;
        RunJson({"--power-cut", row.cut, desc}, &run);
        if (run.status == 2 && run.text.empty())
            GTEST_SKIP() << "no simulated appliance on this machine";
        ASSERT_NE(run.doc, nullptr) << run.text;
        EXPECT_EQ(run.status, 0);
        json_object *cut = At(run.doc, "cut");
        EXPECT_EQ(TextAt(cut, "when"), row.cut);
        EXPECT_TRUE(json_object_get_boolean(At(cut, "happened")));
        // The moment is compared as a prefix, so whatever detail follows the expected words is
        // allowed.
        EXPECT_EQ(TextAt(cut, "moment").rfind(row.moment, 0), 0u) << TextAt(cut, "moment");
        json_object *writes = At(At(run.doc, "uncut"), "writes");
        EXPECT_EQ(writes != nullptr, row.writesListed);
        if (writes != nullptr) {
            // The uncut run listed two changes, and the second has n = 2 and call "write", which
            // matches the cut before change 2.
            ASSERT_EQ(json_object_array_length(writes), 2u);
            EXPECT_EQ(json_object_get_int(At(json_object_array_get_idx(writes, 1), "n")), 2);
            EXPECT_EQ(TextAt(json_object_array_get_idx(writes, 1), "call"), "write");
        }
        EXPECT_GE(json_object_array_length(At(run.doc, "media")), 3u) << "boot, factory, volume";
        // After the cut the appliance runs the program again, and that rerun must exit with status
        // 0.
        EXPECT_EQ(json_object_get_int(At(At(At(run.doc, "rerun"), "exit"), "status")), 0);
    }
}

// Options that a combination leaves without effect say so.
TEST(KeloSim, IgnoredOptionsSaySo) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    TempDir tmp;
    // The run writes only under /tmp, so any row that gets as far as running it ends quickly.
    std::string desc = tmp.Write("a.desc", std::string("copy /probe = ") + KELO_SIM_PROBE +
                                               "\nrun = /probe write /tmp/x y\n");
    struct Row {
        std::vector<std::string> args;
        const char *note;
    } rows[] = {
        {{"--quiet", "--json", desc}, "--quiet is ignored: --json shows no progress bar"},
        {{"--quiet", "--power-cut", "progress:9", desc},
         "--quiet is ignored: a power-cut rehearsal"},
        {{"--updater", sim::DefaultUpdaterBinary(), desc},
         "--updater is ignored: it is placed at /usr/kelo/sbin/updater, and the run starts /probe"},
        {{"--example", desc}, "--example prints the example; the other arguments are ignored"},
        {{"--json", "--help"}, "--help prints the help; the other arguments are ignored"},
    };
    // Each combination must print its own note, with no check on the exit status.
    for (const Row &row : rows) {
        CliRun run = RunCli(row.args);
        EXPECT_NE(run.out.find(row.note), std::string::npos) << row.note << "\n" << run.out;
    }
    // Run on its own, the description must not produce any "is ignored" note.
    CliRun plain = RunCli({desc});
    EXPECT_EQ(plain.out.find("is ignored"), std::string::npos) << plain.out;
}

}  // namespace
