#include "sim/package/package_check.h"

#include <fcntl.h>
#include <regex.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "internal/base/fd_io.h"
#include "internal/base/log.h"
#include "internal/base/owners.h"
#include "internal/base/sys_paths.h"
#include "internal/files/run_scratch.h"
#include "internal/files/safe_open.h"
#include "internal/proc/spawn.h"
#include "kelo/checksum.h"
#include "kelo/conf.h"
#include "kelo/err.h"
#include "kelo/file.h"
#include "sim/appliance/appliance.h"
#include "sim/appliance/exit_meaning.h"
#include "sim/devices/host_tools.h"
#include "sim/package/check_scratch.h"
#include "sim/package/package_walk.h"
#include "updater/admission/space_rules.h"
#include "updater/admission/version_rules.h"
#include "updater/boot_device/boot_patch.h"
#include "updater/common/version_info.h"

namespace sim {
namespace {

namespace fs = std::filesystem;

// The boot partition of the models this tool knows, when the author gives no size.
constexpr int64_t kUsualBootPartitionKiB = 16 * 1024;
// The updater's list of the recovery copy's files: rows of 64 bytes in 2048.
constexpr size_t kRecoveryNameRow = 64;
constexpr size_t kRecoveryFiles = 2048 / kRecoveryNameRow;

// The library's operations read their fixed paths (the system's files, /usr/bin/cksum,
// /var/packages, the message file, the verifier's scratch file) under a private root
// made for this check, so nothing of the machine it runs on is read or written.
class CheckRoot {
  public:
    explicit CheckRoot(std::string *error) : scratch_(error) {
        if (!scratch_.ok()) return;
        dir_ = scratch_.dir();
        std::error_code ec;
        for (const char *sub : {"tmp", "etc.defaults", "usr/bin", "var/packages", "var/log", "dev"})
            fs::create_directories(fs::path(dir_) / sub, ec);
        // Children get the machine's own null device for their unused streams.
        fs::create_symlink("/dev/null", fs::path(dir_) / "dev/null", ec);
        kelo::test::SetSysPathRoot(dir_.c_str());
        // The verifier's scratch names go in this root's /tmp and go with it.
        kelo::test::SetScratchDir(nullptr);
        kelo::test::SetLogSink([this](int, const std::string &text) { log_.push_back(text); });
    }
    ~CheckRoot() {
        kelo::test::SetLogSink({});
        kelo::test::SetScratchDir(nullptr);
        kelo::test::SetSysPathRoot(nullptr);
    }
    CheckRoot(const CheckRoot &) = delete;
    CheckRoot &operator=(const CheckRoot &) = delete;

    [[nodiscard]] bool ok() const { return !dir_.empty(); }
    [[nodiscard]] std::string Path(const std::string &rel) const { return dir_ + "/" + rel; }
    // The library's log lines since the last call, without their "file:line " prefix.
    std::vector<std::string> TakeLog() {
        std::vector<std::string> lines;
        for (auto &l : log_) {
            size_t sp = l.find(' ');
            lines.push_back(sp == std::string::npos ? l : l.substr(sp + 1));
        }
        log_.clear();
        return lines;
    }

  private:
    CheckScratch scratch_;
    std::string dir_;
    std::vector<std::string> log_;
};

const char *TypeName(mode_t mode) {
    if (S_ISLNK(mode)) return "a symbolic link";
    if (S_ISFIFO(mode)) return "a FIFO";
    if (S_ISCHR(mode)) return "a character device";
    if (S_ISBLK(mode)) return "a block device";
    if (S_ISSOCK(mode)) return "a socket";
    if (S_ISDIR(mode)) return "a directory";
    return "not a regular file";
}

// Copies the operator's file into the scratch root: "" or what is wrong with it.
std::string CopyInto(const std::string &from, const std::string &to) {
    struct stat st {};
    if (::stat(from.c_str(), &st) != 0)
        return std::string("cannot be read: ") + std::strerror(errno);
    if (!S_ISREG(st.st_mode))
        return std::string("not a regular file (") + TypeName(st.st_mode) + ")";
    std::error_code ec;
    fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec);
    return ec ? "cannot be read: " + ec.message() : "";
}

// The package's VERSION through the updater's own reader.
bool CheckVersionRecord(const std::string &dir, CheckRoot &root, UPDT_PATCH_INFO *info,
                        std::vector<PackageProblem> *problems) {
    int err = 0;
    (void)root.TakeLog();
    if (UPDTGetPatchInfo(dir.c_str(), info, &err) == 0) return true;
    std::string why;
    if (err == 9) {
        why = "no usable model identity (key \"unique\" missing or over 128 characters)";
    } else {
        for (const auto &line : root.TakeLog()) why += (why.empty() ? "" : "; ") + line;
        if (why.rfind("the file [", 0) == 0)
            why = "missing, empty, or not a regular file its owner may read";
        if (why.empty()) why = "unreadable";
    }
    problems->push_back({"VERSION", why + "; the updater stops with error " + std::to_string(err) +
                                        " (" + ExitMeaning(err, 'A') + ")"});
    return false;
}

// The package directory, opened once: every later look goes through this descriptor,
// by name beneath it, without following a link or blocking on a FIFO or device.
struct Package {
    kelo::UniqueFd fd;
    std::string path;  // "/proc/self/fd/N": the library's readers see this very directory
    PackageTree tree;
    std::map<std::string, struct stat> top;  // the entries at the top, by name

    [[nodiscard]] const struct stat *Top(const std::string &name) const {
        auto it = top.find(name);
        return it == top.end() ? nullptr : &it->second;
    }
    [[nodiscard]] bool Regular(const std::string &name) const {
        const struct stat *st = Top(name);
        return st != nullptr && S_ISREG(st->st_mode);
    }
    // The file opened for reading, or an invalid descriptor when it is not a regular file.
    [[nodiscard]] kelo::UniqueFd Open(const std::string &name, struct stat *st) const {
        kelo::UniqueFd f(
            ::openat(fd.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        if (!f.valid() || ::fstat(f.get(), st) != 0 || !S_ISREG(st->st_mode)) return {};
        return f;
    }
};

// The largest file verified against its line: each is copied aside first (the verifier
// reads a directory's own list), and the author's TMPDIR need not hold a disk image.
constexpr off_t kMaxVerifiedBytes = off_t{256} << 20;

// The largest list read: a package has a few dozen files and a line holds 511 characters.
constexpr off_t kMaxListBytes = 1 << 20;

// The package's checksum.kelo, read once through a descriptor; the updater never reads
// it whole, it picks lines out of it by name.
struct PackageList {
    bool usable = false;
    std::vector<std::string> lines;  // without their line feeds
};

PackageList ReadList(const Package &pkg, std::vector<PackageProblem> *problems) {
    PackageList list;
    const struct stat *st = pkg.Top(KELO_CHECKSUM_LIST_NAME);
    if (st == nullptr) {
        problems->push_back({KELO_CHECKSUM_LIST_NAME,
                             "missing; the install finds no line for any boot file: error 16, "
                             "the old boot files are put back"});
        return list;
    }
    struct stat now;
    kelo::UniqueFd f = pkg.Open(KELO_CHECKSUM_LIST_NAME, &now);
    if (!f.valid()) return list;  // named by the file type check
    if (now.st_size > kMaxListBytes) {
        problems->push_back({KELO_CHECKSUM_LIST_NAME, std::to_string(now.st_size) +
                                                          " bytes, far more than a list holds; "
                                                          "not read"});
        return list;
    }
    std::string text;
    if (!kelo::ReadBounded(f.get(), static_cast<size_t>(kMaxListBytes), &text)) {
        problems->push_back({KELO_CHECKSUM_LIST_NAME, "cannot be read"});
        return list;
    }
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        list.lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    list.usable = true;
    return list;
}

// The lines the updater's case-insensitive line search ("grep -i NAME checksum.kelo")
// takes for a name. grep reads the name as basic regular expressions, one per line of
// it: a line is taken when any of them matches (one that does not compile takes none).
std::vector<std::string> Select(const PackageList &list, const std::string &name) {
    std::vector<regex_t> patterns;
    std::istringstream parts(name);
    for (std::string part; std::getline(parts, part);) {
        regex_t re;
        if (::regcomp(&re, part.c_str(), REG_ICASE | REG_NOSUB) == 0) patterns.push_back(re);
    }
    std::vector<std::string> taken;
    for (const auto &line : list.lines) {
        for (const regex_t &re : patterns) {
            if (::regexec(&re, line.c_str(), 0, nullptr, 0) == 0) {
                taken.push_back(line);
                break;
            }
        }
    }
    for (regex_t &re : patterns) ::regfree(&re);
    return taken;
}

std::vector<std::string> Words(const std::string &line) {
    std::vector<std::string> words;
    std::istringstream in(line);
    for (std::string w; in >> w;) words.push_back(w);
    return words;
}

std::string Hex(int code) {
    char hex[16];
    std::snprintf(hex, sizeof hex, "0x%04X", static_cast<unsigned>(code));
    return hex;
}

// Each line of the list against the file it names, with the updater's verifier on a
// list of that line alone beside a copy of the file (the verifier reads a directory's
// checksum.kelo; the package directory is never written). The size is compared first,
// so a file that is far larger than its line says is never read.
class LineVerifier {
  public:
    LineVerifier(const Package &pkg, CheckRoot &root) : pkg_(pkg), view_(root.Path("view")) {}

    // The file a line names; "" when the line has too few fields.
    static std::string NameOf(const std::string &line) {
        auto w = Words(line);
        return w.size() >= 5 ? w[2] : std::string();
    }

    // What the line says of its file: it holds, it does not (and why), or the check
    // could not tell (and why).
    struct LineVerdict {
        bool holds = true;
        bool known = true;
        std::string text;
    };
    const LineVerdict &Verdict(const std::string &line) {
        auto it = cache_.find(line);
        if (it == cache_.end()) it = cache_.emplace(line, Judge(line)).first;
        return it->second;
    }

  private:
    static LineVerdict Fails(std::string text) { return {false, true, std::move(text)}; }

    LineVerdict Judge(const std::string &line) {
        const bool crlf = !line.empty() && line.back() == '\r';
        const std::string crlfText =
            "its line ends in a carriage return (the list has CRLF line ends)";
        auto w = Words(line);
        if (w.size() < 5) return Fails(crlf ? crlfText : "its line in checksum.kelo is malformed");
        const std::string &name = w[2];
        struct stat st;
        kelo::UniqueFd f;
        if (name.find('/') == std::string::npos) f = pkg_.Open(name, &st);
        if (!f.valid())
            return Fails("its line names " + name + ", which is not a regular file here");
        if (w[1] != std::to_string(st.st_size))
            return Fails("its line in checksum.kelo gives the size " + w[1] + ", the file has " +
                         std::to_string(st.st_size) + " bytes");
        if (st.st_size > kMaxVerifiedBytes)
            return {true, false,
                    "not compared with its line: " + std::to_string(st.st_size) +
                        " bytes, more than the check copies aside to verify"};
        std::error_code ec;
        fs::remove_all(view_, ec);
        fs::create_directories(view_, ec);
        if (!CopyOut(f.get(), view_ + "/" + name, st.st_size) ||
            !WriteText(view_ + "/" KELO_CHECKSUM_LIST_NAME, line + "\n")) {
            fs::remove_all(view_, ec);
            return {true, false,
                    "not compared with its line: no room to copy it aside in the check's scratch "
                    "directory (TMPDIR)"};
        }
        const int code = KELOChecksumVerify(view_.c_str());
        fs::remove_all(view_, ec);
        if (code == 0) return {};
        if (crlf) return Fails(crlfText);
        if (code == KELO_CHECKSUM_ERR_MISMATCH)
            return Fails(
                "its CRC or sample sum in checksum.kelo differs from the file (changed "
                "after the list was written)");
        return Fails("does not match its line in checksum.kelo (code " + Hex(code) + ": " +
                     ChecksumCodeMeaning(code) + ")");
    }

    static bool CopyOut(int from, const std::string &to, off_t size) {
        kelo::UniqueFd out(::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
        if (!out.valid()) return false;
        char buf[65536];
        for (off_t done = 0; done < size;) {
            ssize_t n = ::pread(from, buf, sizeof buf, done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            if (!kelo::WriteAll(out.get(), buf, static_cast<size_t>(n))) return false;
            done += n;
        }
        return true;
    }
    static bool WriteText(const std::string &path, const std::string &text) {
        kelo::UniqueFd out(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
        return out.valid() && kelo::WriteAll(out.get(), text);
    }

    const Package &pkg_;
    std::string view_;
    std::map<std::string, LineVerdict> cache_;
};

// What the updater does when the lines it takes for a file fail it, by the place the
// lines go to.
struct LineUse {
    const char *where;    // "the install", ...
    const char *noLine;   // the outcome when the search takes no line
    const char *badLine;  // the outcome when a taken line does not hold
};

constexpr LineUse kBootInstall = {
    "the install", "installing the boot files fails: error 16, the old boot files are put back",
    "the boot partition does not verify after the install: error 21 after five tries, the old "
    "boot files are put back"};
constexpr LineUse kLoaderInstall = {
    "the factory partition update",
    "when the loader is replaced (a system below build 5566, or a GRUB_VER newer than the "
    "partition's), that fails five times: error 21, the old boot files are put back",
    "when the loader is replaced (a system below build 5566, or a GRUB_VER newer than the "
    "partition's), it does not verify five times: error 21, the old boot files are put back"};
constexpr LineUse kRecoveryCopy = {
    "the recovery copy",
    "the upgrade completes, but no recovery copy of this release is made in /.kelo/patch",
    "the upgrade completes, but the recovery copy in /.kelo/patch does not verify "
    "(updater -a fails)"};

// The lines the updater takes for one file by the search name, checked as the place
// they go to will check them: one line at least, each naming a file that goes there too,
// each holding for its file. False when a problem was named.
bool CheckLinesOf(const std::string &file, const std::string &search,
                  const std::set<std::string> &goingThere, const LineUse &use,
                  const PackageList &list, LineVerifier &verifier, PackageCheckResult *result) {
    auto *problems = &result->problems;
    const std::string grep = "grep -i " + search;
    auto lines = Select(list, search);
    if (lines.empty()) {
        std::string why = "not listed in checksum.kelo; " + std::string(use.where) +
                          " finds no line for it (" + grep + ")";
        if (search != file) {
            why =
                "the install takes its lines from checksum.kelo by the name it has on the "
                "boot partition, \"" +
                search + "\", and no line holds that name (" + grep + ")";
        }
        problems->push_back({file, why + ": " + use.noLine});
        return false;
    }
    for (const auto &line : lines) {
        const std::string named = LineVerifier::NameOf(line);
        if (!named.empty() && goingThere.count(named) == 0) {
            problems->push_back({file, "the line search for it (" + grep +
                                           ") also takes the line of " + named + ", which " +
                                           use.where + " does not put in place: " + use.badLine});
            return false;
        }
        const auto &verdict = verifier.Verdict(line);
        if (!verdict.known) {
            auto &w = result->warnings;
            if (std::none_of(w.begin(), w.end(), [&](const PackageProblem &p) {
                    return p.file == named && p.problem == verdict.text;
                }))
                w.push_back({named, verdict.text});
        } else if (!verdict.holds) {
            problems->push_back({named.empty() ? file : named, verdict.text + ": " + use.badLine});
            return false;
        }
    }
    return true;
}

// The boot files the updater installs on this model: present where required, within the
// boot partition, and with lines in the list that the install and its verification take.
void CheckBootFiles(const Package &pkg, const PackageList &list, LineVerifier &verifier,
                    const PackageCheckOptions &o, std::set<std::string> *named,
                    PackageCheckResult *result) {
    auto *problems = &result->problems;
    const bool emmc = KLIBCConfIsYes("support_emmc_boot") == 1;
    std::vector<const KELOBootPatchEntry *> copied;
    std::set<std::string> installed;
    int64_t bytes = 0;
    for (const KELOBootPatchEntry &e : g_rgKELOBootPatch) {
        std::string name = e.szPackageName;
        // Never installed: the list itself, and the names the install removes instead.
        if (name == KELO_CHECKSUM_LIST_NAME || name == "updater" || name == "VERSION" ||
            (name == "hda1.tgz" && !emmc))
            continue;
        const struct stat *st = pkg.Top(name);
        if (st == nullptr) {
            if (e.fRequired)
                problems->push_back(
                    {name, "missing; every model needs it (the updater stops with \"Lake of " +
                               name + " for upgrade\", error 19)"});
            continue;
        }
        if (S_ISDIR(st->st_mode)) {
            problems->push_back({name, "a directory; a boot file must be a regular file"});
            named->insert(name);
            continue;
        }
        if (!S_ISREG(st->st_mode)) continue;  // named by the file type check
        copied.push_back(&e);
        installed.insert(name);
        bytes += (st->st_size + 4095) / 4096 * 4096;
    }
    const int64_t kib = (bytes + 1023) / 1024;
    const std::string need = "the boot files take " + std::to_string(kib) + " KiB";
    if (o.bootPartitionKiB && kib > *o.bootPartitionKiB) {
        problems->push_back({copied.empty() ? "zImage" : copied.front()->szPackageName,
                             need + ", more than the boot partition's " +
                                 std::to_string(*o.bootPartitionKiB) +
                                 " KiB: installing them fails: error 16, the old boot files "
                                 "are put back"});
    } else if (!o.bootPartitionKiB && kib > kUsualBootPartitionKiB) {
        result->warnings.push_back(
            {copied.empty() ? "zImage" : copied.front()->szPackageName,
             need + ", more than the usual boot partition of " +
                 std::to_string(kUsualBootPartitionKiB) +
                 " KiB; on such a unit installing them fails with error 16 (give the real size "
                 "with --boot-size)"});
    }
    if (!list.usable) return;
    for (const KELOBootPatchEntry *e : copied) {
        if (!CheckLinesOf(e->szPackageName, e->szBootName, installed, kBootInstall, list, verifier,
                          result))
            named->insert(e->szPackageName);
    }
}

// A new EFI loader goes to the factory partition with the lines the search takes for it.
void CheckLoader(const Package &pkg, const PackageList &list, LineVerifier &verifier,
                 std::set<std::string> *named, PackageCheckResult *result) {
    const std::string loader = "KeloBootLoader.efi";
    if (!list.usable || !pkg.Regular(loader)) return;
    if (!CheckLinesOf(loader, loader, {loader}, kLoaderInstall, list, verifier, result))
        named->insert(loader);
}

// Files the recovery copy leaves out, as the updater lists them.
bool LeftOutOfRecoveryCopy(const std::string &name) {
    for (const char *n : {"hda1.tgz", "indexdb.txz", "kelohdpack_img.txz", KELO_CHECKSUM_LIST_NAME,
                          "RedBoot.msys"}) {
        if (name == n) return true;
    }
    return false;
}

// The recovery copy takes every other regular file at the top with its lines: at most
// 32 files, each name shorter than 64 characters.
void CheckRecoveryCopy(const Package &pkg, const PackageList &list, LineVerifier &verifier,
                       std::set<std::string> *named, PackageCheckResult *result) {
    auto *problems = &result->problems;
    std::set<std::string> copied;
    for (const auto &[name, st] : pkg.top) {
        if (!S_ISREG(st.st_mode) || LeftOutOfRecoveryCopy(name)) continue;
        if (name.size() >= kRecoveryNameRow) {
            result->warnings.push_back(
                {name,
                 "left out of the recovery copy in /.kelo/patch: the updater lists only "
                 "names shorter than " +
                     std::to_string(kRecoveryNameRow) + " characters"});
            continue;
        }
        copied.insert(name);
    }
    if (copied.size() > kRecoveryFiles) {
        problems->push_back(
            {".", std::to_string(copied.size()) + " files for the recovery copy, more than the " +
                      std::to_string(kRecoveryFiles) +
                      " the updater lists: the upgrade completes, but no recovery copy of this "
                      "release is made in /.kelo/patch"});
    }
    if (!list.usable) return;
    for (const auto &name : copied) {
        if (named->count(name) != 0) continue;
        if (!CheckLinesOf(name, name, copied, kRecoveryCopy, list, verifier, result))
            named->insert(name);
    }
}

// Blank lines: the updater never reads the list whole, so they do no harm.
void CheckListLines(const PackageList &list, std::vector<PackageProblem> *warnings) {
    for (size_t i = 0; i < list.lines.size(); ++i) {
        if (!list.lines[i].empty()) continue;
        warnings->push_back({KELO_CHECKSUM_LIST_NAME,
                             "line " + std::to_string(i + 1) +
                                 " is blank; the updater only takes lines by file name and "
                                 "never reads the list whole, so it does no harm (a check of "
                                 "the whole list refuses it)"});
    }
}

// The package's own updater is what the upgrade framework runs.
void CheckUpdater(const Package &pkg, std::vector<PackageProblem> *problems) {
    const struct stat *st = pkg.Top("updater");
    if (st == nullptr) {
        problems->push_back({"updater",
                             "missing; the upgrade framework runs the package's "
                             "updater, so no upgrade starts (exit 127)"});
    } else if (S_ISREG(st->st_mode) && (st->st_mode & S_IXUSR) == 0) {
        problems->push_back({"updater", "not executable; no upgrade starts (exit 126)"});
    }
}

// Models that boot from the boot partition end the boot device stage with the BIOS flash:
// the flash tool, its configuration and the image must be there, and a build of each
// kernel module the tool needs (a system that has none installed takes the package's).
// Without them every upgrade fails there and is rolled back.
void CheckBiosFiles(const Package &pkg, std::vector<PackageProblem> *problems) {
    if (KLIBCConfIsYes("support_emmc_boot") == 1 || pkg.Top("noflashupdate") != nullptr) return;
    const std::string failing =
        "; the BIOS flash of the boot device stage fails (error 21, rolled back)";
    for (const char *name : {"H2OFFT-Lx64", "platform.ini", "bios.ROM"}) {
        const struct stat *st = pkg.Top(name);
        if (st == nullptr)
            problems->push_back({name, "missing" + failing});
        else if (S_ISDIR(st->st_mode))
            problems->push_back({name, "a directory" + failing});
    }
    const std::pair<const char *, const char *> modules[] = {
        {"isfl_drv_x64.ko", "isfl_drv_x64_3_2_40.ko"}, {"lfdd_drv.ko", "lfdd_drv_3_2_40.ko"}};
    for (const auto &[generic, build3240] : modules) {
        if (pkg.Top(generic) != nullptr || pkg.Top(build3240) != nullptr) continue;
        problems->push_back({generic, std::string("missing, and so is ") + build3240 +
                                          "; on a system without the module installed" + failing});
    }
}

// Everything the updater copies or moves must be a regular file or a directory, and
// every directory must have been walked.
void CheckFileTypes(const Package &pkg, std::vector<PackageProblem> *problems) {
    for (const auto &e : pkg.tree.entries) {
        if (S_ISREG(e.st.st_mode) || S_ISDIR(e.st.st_mode)) continue;
        std::string why = TypeName(e.st.st_mode);
        if (e.rel == KELO_CHECKSUM_LIST_NAME)
            why +=
                "; the updater's line search opens it as the list, where a FIFO waits for "
                "a writer and a device may never end: the package cannot be installed";
        else
            why += "; the updater copies only regular files";
        problems->push_back({e.rel, why});
    }
    for (const auto &f : pkg.tree.failures)
        problems->push_back({f.rel, f.why + "; what it holds was not checked"});
}

// A program run on a package file reads it through our descriptor (its standard input,
// or /proc/self/fd/N), never by a name that could be swapped in between.
std::string Run(kelo::Command cmd, bool *ok) {
    cmd.err = kelo::Redirect::ToStdout();
    std::string out;
    *ok = kelo::RunCapture(cmd, &out).Succeeded();
    return out;
}

void CheckArchive(const Package &pkg, const UPDT_PATCH_INFO *info,
                  std::vector<PackageProblem> *problems) {
    const struct stat *top = pkg.Top("hda1.tgz");
    if (top == nullptr) {
        if (info != nullptr && info->extractSize > 0)
            problems->push_back({"hda1.tgz", "missing, but VERSION declares extractsize " +
                                                 std::to_string(info->extractSize) +
                                                 " KiB; the updater hands no system archive to "
                                                 "the next boot"});
        return;
    }
    struct stat st;
    kelo::UniqueFd f = pkg.Open("hda1.tgz", &st);
    if (!f.valid()) return;  // named by the file type check
    std::string xz = FindHostTool("xz");
    if (xz.empty()) {
        problems->push_back({"hda1.tgz", "cannot be tested: xz is not installed here"});
        return;
    }
    bool ok = false;
    kelo::Command test;
    test.argv = {xz, "-t"};
    test.in = kelo::Redirect::Fd(f.get());
    std::string out = Run(test, &ok);
    if (!ok) {
        std::string first = out.substr(0, out.find('\n'));
        size_t colon = first.rfind(": ");
        problems->push_back(
            {"hda1.tgz", "does not unpack (xz -t: " +
                             (colon == std::string::npos ? first : first.substr(colon + 2)) + ")"});
        return;
    }
    if (info == nullptr) return;
    // What it unpacks to, from the stream's index: "totals" ... uncompressed bytes.
    kelo::Command list;
    const std::string self = "/proc/self/fd/" + std::to_string(f.get());
    list.argv = {xz, "--robot", "--list", "--", self};
    list.passFds = {f.get()};
    out = Run(list, &ok);
    std::istringstream in(out);
    for (std::string line; ok && std::getline(in, line);) {
        if (line.rfind("totals\t", 0) != 0) continue;
        std::vector<std::string> fields;
        std::istringstream t(line);
        for (std::string field; std::getline(t, field, '\t');) fields.push_back(field);
        if (fields.size() < 5) break;
        const int64_t kib = (std::stoll(fields[4]) + 1023) / 1024;
        if (kib > info->extractSize)
            problems->push_back(
                {"hda1.tgz", "unpacks to " + std::to_string(kib) +
                                 " KiB, more than the extractsize " +
                                 std::to_string(info->extractSize) +
                                 " KiB in VERSION; the updater judges the room it needs by "
                                 "extractsize, and a data volume with less room fills while "
                                 "unpacking: error 26, rolled back"});
        break;
    }
}

std::string ExtraMsg(CheckRoot &root) {
    char text[4096] = {};
    std::string path = root.Path("tmp/update.message");
    if (KLIBCFileGetKeyValue(path.c_str(), "extramsg", text, sizeof text, 0) <= 0) return {};
    ::unlink(path.c_str());
    return text;
}

// The analysis's steps in its order, on the system described by the options.
void JudgeAdmission(const PackageCheckOptions &o, CheckRoot &root, const UPDT_PATCH_INFO &pkg,
                    PackageCheckResult *result) {
    auto refuse = [&](int err, std::string text) {
        result->admission = err;
        result->admissionText = text.empty() ? ExitMeaning(err, 'A') : text;
    };
    if (o.systemPartitionKiB && *o.systemPartitionKiB < updt::SystemPartitionNeed(pkg.extractSize))
        return refuse(16, updt::kSystemVolumeShortText);

    UPDT_SYS_INFO sys{};
    int err = 0;
    (void)root.TakeLog();
    if (UPDTGetSysInfo(root.Path("").c_str(), &sys, &err) != 0) {
        std::string why;
        for (const auto &line : root.TakeLog()) why += (why.empty() ? "" : "; ") + line;
        // The reader names the copy in the scratch directory; the operator knows the file
        // by the name they gave.
        const std::string top = root.Path("");
        const std::pair<std::string, std::string> names[] = {
            {"etc.defaults/VERSION", o.systemVersion},
            {"etc.defaults/keloinfo.conf",
             o.systemKeloinfo.empty() ? "the model's platform file" : o.systemKeloinfo}};
        for (const auto &[inside, given] : names) {
            for (const std::string &copy : {top + "/" + inside, top + inside}) {
                for (size_t at; (at = why.find(copy)) != std::string::npos;)
                    why.replace(at, copy.size(), given);
            }
        }
        result->usageError = (err == 8 ? o.systemKeloinfo : o.systemVersion) +
                             ": not a usable system record (" + why + ")";
        return;
    }
    if (UPDTCheckVersion(&sys, &pkg, 0, 0, &err) != 0) return refuse(err, ExtraMsg(root));
    if (std::strncmp(sys.unique, pkg.unique, 128) != 0)
        return refuse(12, std::string("the package is built for ") + pkg.unique +
                              ", the system is " + sys.unique);
    if (sys.buildNumber <= updt::kLastOldPackageBuild && o.volumeFreeKiB) {
        int64_t needed = updt::DataVolumeNeed(pkg.packageExtractSize);
        if (!(*o.volumeFreeKiB > needed)) return refuse(16, updt::DataVolumeShortText(needed));
    }
    result->admission = 0;
    result->admissionText = "admitted";
}

bool PrepareSystem(const PackageCheckOptions &o, CheckRoot &root, const UPDT_PATCH_INFO *pkg,
                   std::string *error) {
    std::string conf = root.Path("etc.defaults/keloinfo.conf");
    if (!o.systemKeloinfo.empty()) {
        if (std::string wrong = CopyInto(o.systemKeloinfo, conf); !wrong.empty()) {
            *error = o.systemKeloinfo + ": " + wrong;
            return false;
        }
    } else if (pkg != nullptr) {
        // Without a platform file the system is taken to be of the package's model.
        std::ofstream(conf) << "unique=\"" << pkg->unique << "\"\n";
    }
    if (!o.systemVersion.empty()) {
        if (std::string wrong = CopyInto(o.systemVersion, root.Path("etc.defaults/VERSION"));
            !wrong.empty()) {
            *error = o.systemVersion + ": " + wrong;
            return false;
        }
    }
    for (const auto &name : o.enabled) {
        if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..") {
            *error = "bad add-on package name \"" + name + "\"";
            return false;
        }
        fs::path d = fs::path(root.Path("var/packages")) / name;
        std::error_code ec;
        fs::create_directories(d, ec);
        std::ofstream(d / "enabled") << "";
    }
    return true;
}

}  // namespace

std::string ChecksumCodeMeaning(int code) {
    switch (code) {
        case 0:
            return "every entry matches";
        case ERR_OPEN_FAILED:
            return "the list, a listed file or the scratch file for cksum cannot be opened";
        case ERR_READ_FAILED:
            return "fewer sample bytes could be read than the list expects";
        case ERR_WRITE_FAILED:
            return "cksum's output could not be kept";
        case KELO_CHECKSUM_ERR_SEEK:
            return "seeking to a sample position failed";
        case ERR_STAT_FAILED:
            return "a listed file does not exist";
        case KELO_CHECKSUM_ERR_NO_DIR:
            return "no directory given";
        case KELO_CHECKSUM_ERR_BAD_POS:
            return "a position (fourth field) is smaller than its file's size";
        case KELO_CHECKSUM_ERR_MISMATCH:
            return "a line is malformed or empty, or a CRC, size, sample sum or trailer total "
                   "differs from the file";
        case ERR_SYSCALL_FAILED:
            return "cksum could not be run or failed";
        case ERR_OUT_OF_MEMORY:
            return "out of memory";
        default:
            return "unknown result";
    }
}

PackageCheckResult CheckPackage(const PackageCheckOptions &o) {
    PackageCheckResult result;
    Package pkg;
    pkg.fd.reset(::open(o.dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!pkg.fd.valid()) {
        result.usageError = o.dir + ": not a directory";
        return result;
    }
    pkg.path = "/proc/self/fd/" + std::to_string(pkg.fd.get());
    CheckRoot root(&result.usageError);
    if (!root.ok()) return result;
    std::string cksum = o.cksumProgram.empty() ? DefaultCksumProgram() : o.cksumProgram;
    std::error_code ec;
    fs::create_symlink(fs::absolute(cksum, ec), root.Path("usr/bin/cksum"), ec);
    if (ec || ::access(cksum.c_str(), X_OK) != 0) {
        result.usageError = "no cksum that takes \"-o 3\" at " + cksum;
        return result;
    }
    pkg.tree = WalkPackage(pkg.fd.get());
    for (const auto &e : pkg.tree.entries) {
        if (e.rel.find('/') == std::string::npos) pkg.top.emplace(e.rel, e.st);
    }
    auto *problems = &result.problems;
    UPDT_PATCH_INFO info{};
    const bool haveRecord = CheckVersionRecord(pkg.path, root, &info, problems);
    if (!PrepareSystem(o, root, haveRecord ? &info : nullptr, &result.usageError)) return result;
    CheckFileTypes(pkg, problems);
    CheckUpdater(pkg, problems);
    const PackageList list = ReadList(pkg, problems);
    CheckListLines(list, &result.warnings);
    LineVerifier verifier(pkg, root);
    std::set<std::string> named;
    CheckBootFiles(pkg, list, verifier, o, &named, &result);
    CheckLoader(pkg, list, verifier, &named, &result);
    CheckRecoveryCopy(pkg, list, verifier, &named, &result);
    CheckBiosFiles(pkg, problems);
    CheckArchive(pkg, haveRecord ? &info : nullptr, problems);
    if (!o.systemVersion.empty() && haveRecord) {
        JudgeAdmission(o, root, info, &result);
        if (result.admission > 0)
            result.problems.push_back({"VERSION", "not admitted on that system: error " +
                                                      std::to_string(result.admission) + ": " +
                                                      result.admissionText});
    }
    return result;
}

}  // namespace sim
