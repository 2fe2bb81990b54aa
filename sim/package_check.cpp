/*
 * Runs the updater library's own readers and verifier on an unpacked package inside a scratch root
 * (CheckRoot), to which the library's fixed paths and log are redirected while it lives.
 * CheckPackage first confirms the directory and a cksum, links that cksum into the root, reads
 * VERSION, and then copies the given system files and add-on markers in. Each later check appends
 * to the same problem list. The admission judgement runs last, and only when a system VERSION was
 * given and the package VERSION was readable. The CheckRoot must outlive every library call, since
 * its destructor resets the path root and log sink and deletes the tree.
 */
#include "sim/package_check.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>

#include "internal/base/log.h"
#include "internal/base/sys_paths.h"
#include "internal/proc/spawn.h"
#include "kelo/checksum.h"
#include "kelo/conf.h"
#include "kelo/err.h"
#include "kelo/file.h"
#include "sim/appliance.h"
#include "sim/exit_meaning.h"
#include "sim/host_tools.h"
#include "updater/boot_patch.h"
#include "updater/space_rules.h"
#include "updater/version_info.h"
#include "updater/version_rules.h"

namespace sim {
namespace {

namespace fs = std::filesystem;

// The library's operations read their fixed paths (the system's files, /usr/bin/cksum,
// /var/packages, the message file) under a private root made for this check, so nothing
// of the machine it runs on is read or written. Removed when the check ends.
class CheckRoot {
  public:
    // mkdtemp replaces the X's in place, hence the writable pattern. On failure dir_ stays empty,
    // ok() is false, and neither the path root nor the sink is set.
    CheckRoot() {
        std::string pattern = (fs::temp_directory_path() / "kelo-check.XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) return;
        dir_ = pattern;
        std::error_code ec;
        for (const char *sub : {"tmp", "etc.defaults", "usr/bin", "var/packages", "var/log", "dev"})
            fs::create_directories(fs::path(dir_) / sub, ec);
        // Children get the machine's own null device for their unused streams.
        fs::create_symlink("/dev/null", fs::path(dir_) / "dev/null", ec);
        // From here on the library's fixed paths resolve under dir_ and its log lines collect in
        // log_. The destructor sets both back to null and empty, not to any earlier setting.
        kelo::test::SetSysPathRoot(dir_.c_str());
        kelo::test::SetLogSink([this](int, const std::string &text) { log_.push_back(text); });
    }
    ~CheckRoot() {
        kelo::test::SetLogSink({});
        kelo::test::SetSysPathRoot(nullptr);
        std::error_code ec;
        if (!dir_.empty()) fs::remove_all(dir_, ec);
    }
    CheckRoot(const CheckRoot &) = delete;
    CheckRoot &operator=(const CheckRoot &) = delete;

    [[nodiscard]] bool ok() const { return !dir_.empty(); }
    [[nodiscard]] std::string Path(const std::string &rel) const { return dir_ + "/" + rel; }
    // The library's log lines since the last call, without their "file:line " prefix.
    std::vector<std::string> TakeLog() {
        std::vector<std::string> lines;
        for (auto &l : log_) {
            // The prefix ends at the first space, and a line without one is kept whole; for
            // example, "x.c:12 bad key" becomes "bad key".
            size_t sp = l.find(' ');
            lines.push_back(sp == std::string::npos ? l : l.substr(sp + 1));
        }
        log_.clear();
        return lines;
    }

  private:
    std::string dir_;
    std::vector<std::string> log_;
};

bool CopyInto(const std::string &from, const std::string &to) {
    std::error_code ec;
    fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec);
    return !ec;
}

const char *TypeName(mode_t mode) {
    if (S_ISLNK(mode)) return "a symbolic link";
    if (S_ISFIFO(mode)) return "a FIFO";
    if (S_ISCHR(mode)) return "a character device";
    if (S_ISBLK(mode)) return "a block device";
    if (S_ISSOCK(mode)) return "a socket";
    if (S_ISDIR(mode)) return "a directory";
    return "not a regular file";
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
        // A log that starts with "the file [" is replaced by a summary of the conditions the
        // reader puts on the file.
        if (why.rfind("the file [", 0) == 0)
            why = "missing, empty, or not a regular file its owner may read";
        if (why.empty()) why = "unreadable";
    }
    // The message also gives the error number the updater would stop with, followed by the meaning
    // ExitMeaning gives for it.
    problems->push_back({"VERSION", why + "; the updater stops with error " + std::to_string(err) +
                                        " (" + ExitMeaning(err, 'A') + ")"});
    return false;
}

void CheckChecksumList(const std::string &dir, std::vector<PackageProblem> *problems) {
    struct stat st;
    // lstat counts a link as present here; CheckFileTypes reports its type.
    if (::lstat((dir + "/" + KELO_CHECKSUM_LIST_NAME).c_str(), &st) != 0) {
        problems->push_back({KELO_CHECKSUM_LIST_NAME,
                             "missing; the updater cannot select or verify the boot files"});
        return;
    }
    // The verifier reaches cksum through the root's usr/bin, where CheckPackage linked the chosen
    // program.
    int code = KELOChecksumVerify(dir.c_str());
    if (code == 0) return;
    char hex[16];
    // Four hex digits, so for example 258 prints as 0x0102.
    std::snprintf(hex, sizeof hex, "0x%04X", static_cast<unsigned>(code));
    problems->push_back({KELO_CHECKSUM_LIST_NAME, "does not verify against the files (code " +
                                                      std::string(hex) + ": " +
                                                      ChecksumCodeMeaning(code) + ")"});
}

// True when the install's selection of the file's lines (grep -i NAME on the list, the
// name read as a pattern) finds one.
bool Listed(const std::string &listPath, const char *name) {
    kelo::Command grep;
    // The name goes to grep as a pattern, just as it does in the install, so regex characters in
    // it keep their meaning. An empty tool path means grep was not found, and the file then counts
    // as unlisted.
    grep.argv = {FindHostTool("grep"), "-i", name, listPath};
    return !grep.argv[0].empty() && kelo::RunCommand(grep).Succeeded();
}

// The boot files the updater will install on this model: present where required and
// selectable from the list.
void CheckBootFiles(const std::string &dir, std::vector<PackageProblem> *problems) {
    // Read through the library under the scratch root, so it depends on the system files
    // PrepareSystem placed there; this is why the boot checks run after PrepareSystem.
    const bool emmc = KLIBCConfIsYes("support_emmc_boot") == 1;
    const std::string listPath = dir + "/" + KELO_CHECKSUM_LIST_NAME;
    // Without a list the selection check is skipped, because CheckChecksumList already names the
    // missing list.
    const bool haveList = ::access(listPath.c_str(), F_OK) == 0;
    for (const KELOBootPatchEntry &e : g_rgKELOBootPatch) {
        std::string name = e.szPackageName;
        // Never installed: the list itself, and the names the install removes instead.
        if (name == KELO_CHECKSUM_LIST_NAME || name == "updater" || name == "VERSION" ||
            (name == "hda1.tgz" && !emmc))
            continue;
        struct stat st;
        if (::lstat((dir + "/" + name).c_str(), &st) != 0) {
            // Only a required file that is absent is a problem; an optional one may be left out.
            if (e.fRequired)
                problems->push_back(
                    {name, "missing; every model needs it (the updater stops with \"Lake of " +
                               name + " for upgrade\")"});
            continue;
        }
        if (S_ISDIR(st.st_mode)) {
            problems->push_back({name, "a directory; a boot file must be a regular file"});
            continue;
        }
        // Links, FIFOs, devices and sockets are skipped here because CheckFileTypes names each of
        // them.
        if (!S_ISREG(st.st_mode)) continue;  // named by the file type check
        if (haveList && !Listed(listPath, e.szBootName))
            problems->push_back({name, std::string("not listed in ") + KELO_CHECKSUM_LIST_NAME +
                                           "; the install finds no line for it"});
    }
}

// Models that boot from the boot partition end the boot device stage with the BIOS flash:
// the flash tool, its configuration and the image must be there, and a build of each
// kernel module the tool needs (a system that has none installed takes the package's).
// Without them every upgrade fails there and is rolled back.
void CheckBiosFiles(const std::string &dir, std::vector<PackageProblem> *problems) {
    // Skipped on eMMC-boot models and when the package carries a noflashupdate file.
    if (KLIBCConfIsYes("support_emmc_boot") == 1 ||
        ::access((dir + "/noflashupdate").c_str(), F_OK) == 0)
        return;
    const std::string failing =
        "; the BIOS flash of the boot device stage fails (error 21, rolled back)";
    for (const char *name : {"H2OFFT-Lx64", "platform.ini", "bios.ROM"}) {
        struct stat st;
        if (::lstat((dir + "/" + name).c_str(), &st) != 0)
            problems->push_back({name, "missing" + failing});
        else if (S_ISDIR(st.st_mode))
            problems->push_back({name, "a directory" + failing});
    }
    const std::pair<const char *, const char *> modules[] = {
        {"isfl_drv_x64.ko", "isfl_drv_x64_3_2_40.ko"}, {"lfdd_drv.ko", "lfdd_drv_3_2_40.ko"}};
    // Either build of a module satisfies the check; the generic name is reported only when both
    // are absent.
    for (const auto &[generic, build3240] : modules) {
        if (::access((dir + "/" + generic).c_str(), F_OK) == 0 ||
            ::access((dir + "/" + build3240).c_str(), F_OK) == 0)
            continue;
        problems->push_back({generic, std::string("missing, and so is ") + build3240 +
                                          "; on a system without the module installed" + failing});
    }
}

// Everything the updater copies or moves must be a regular file or a directory.
void CheckFileTypes(const std::string &dir, std::vector<PackageProblem> *problems) {
    std::error_code ec;
    // Errors are reported through ec, so an unreadable directory ends the walk quietly.
    // directory_options::none never descends through a link to a directory.
    fs::recursive_directory_iterator it(dir, fs::directory_options::none, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
        struct stat st;
        // lstat rather than the iterator's cached status, so a link is judged as itself.
        if (::lstat(it->path().c_str(), &st) != 0) continue;
        if (S_ISREG(st.st_mode) || S_ISDIR(st.st_mode)) continue;
        std::string rel = it->path().lexically_relative(dir).string();
        problems->push_back(
            {rel, std::string(TypeName(st.st_mode)) + "; the updater copies only regular files"});
    }
}

void CheckArchive(const std::string &dir, const UPDT_PATCH_INFO *info,
                  std::vector<PackageProblem> *problems) {
    const std::string path = dir + "/hda1.tgz";
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) {
        // A missing archive is a problem only when VERSION declares a nonzero extract size.
        if (info != nullptr && info->extractSize > 0)
            problems->push_back({"hda1.tgz", "missing, but VERSION declares extractsize " +
                                                 std::to_string(info->extractSize) + " KiB"});
        return;
    }
    if (!S_ISREG(st.st_mode)) return;  // named by the file type check
    std::string xz = FindHostTool("xz");
    if (xz.empty()) {
        problems->push_back({"hda1.tgz", "cannot be tested: xz is not installed here"});
        return;
    }
    kelo::Command test;
    // xz -t reads the whole archive without writing anything, and "--" stops a path starting with
    // "-" from being taken as an option.
    test.argv = {xz, "-t", "--", path};
    test.err = kelo::Redirect::ToStdout();
    std::string out;
    if (kelo::RunCapture(test, &out).Succeeded()) return;
    // Only the first line of output is kept, and only the text after its last ": ", which drops
    // the prefix that names the program and file.
    std::string first = out.substr(0, out.find('\n'));
    size_t colon = first.rfind(": ");
    problems->push_back(
        {"hda1.tgz", "does not unpack (xz -t: " +
                         (colon == std::string::npos ? first : first.substr(colon + 2)) + ")"});
}

std::string ExtraMsg(CheckRoot &root) {
    char text[4096] = {};
    std::string path = root.Path("tmp/update.message");
    // Reads the extramsg key left in the root's tmp/update.message, then removes the file so the
    // same text cannot be shown for a later refusal.
    if (KLIBCFileGetKeyValue(path.c_str(), "extramsg", text, sizeof text, 0) <= 0) return {};
    ::unlink(path.c_str());
    return text;
}

// The analysis's steps in its order, on the system described by the options.
void JudgeAdmission(const PackageCheckOptions &o, CheckRoot &root, const UPDT_PATCH_INFO &pkg,
                    PackageCheckResult *result) {
    // An empty text falls back to ExitMeaning for the error number.
    auto refuse = [&](int err, std::string text) {
        result->admission = err;
        result->admissionText = text.empty() ? ExitMeaning(err, 'A') : text;
    };
    // Checked only when a capacity was given. The steps follow the analysis's order: system
    // partition, system record, version rules, model, then data volume.
    if (o.systemPartitionKiB && *o.systemPartitionKiB < updt::SystemPartitionNeed(pkg.extractSize))
        return refuse(16, updt::kSystemVolumeShortText);

    UPDT_SYS_INFO sys{};
    int err = 0;
    (void)root.TakeLog();
    // The record is read from the scratch root that PrepareSystem filled. On failure admission
    // stays -1, and usageError names keloinfo.conf when the error is 8 and the system VERSION
    // otherwise.
    if (UPDTGetSysInfo(root.Path("").c_str(), &sys, &err) != 0) {
        std::string why;
        for (const auto &line : root.TakeLog()) why += (why.empty() ? "" : "; ") + line;
        result->usageError = (err == 8 ? o.systemKeloinfo : o.systemVersion) +
                             ": not a usable system record (" + why + ")";
        return;
    }
    if (UPDTCheckVersion(&sys, &pkg, 0, 0, &err) != 0) return refuse(err, ExtraMsg(root));
    // At most 128 characters are compared, the longest identity the VERSION reader accepts.
    if (std::strncmp(sys.unique, pkg.unique, 128) != 0)
        return refuse(12, std::string("the package is built for ") + pkg.unique +
                              ", the system is " + sys.unique);
    // Applies only to systems at or below kLastOldPackageBuild, and only when free space was
    // given. Free space must exceed the need strictly, so an equal amount is refused.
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
    // A given keloinfo.conf is copied whole. Otherwise, when the package VERSION was read, one
    // holding just the package's unique key is written, so the model comparison matches. With
    // neither, no keloinfo.conf is written.
    if (!o.systemKeloinfo.empty()) {
        if (!CopyInto(o.systemKeloinfo, conf)) {
            *error = o.systemKeloinfo + ": cannot be read";
            return false;
        }
    } else if (pkg != nullptr) {
        // Without a platform file the system is taken to be of the package's model.
        std::ofstream(conf) << "unique=\"" << pkg->unique << "\"\n";
    }
    if (!o.systemVersion.empty() && !CopyInto(o.systemVersion, root.Path("etc.defaults/VERSION"))) {
        *error = o.systemVersion + ": cannot be read";
        return false;
    }
    for (const auto &name : o.enabled) {
        // Each name becomes a directory under var/packages, so an empty name, one with a slash,
        // "." and ".." are refused before anything is made.
        if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..") {
            *error = "bad add-on package name \"" + name + "\"";
            return false;
        }
        fs::path d = fs::path(root.Path("var/packages")) / name;
        std::error_code ec;
        fs::create_directories(d, ec);
        // Each named add-on gets an empty file called enabled in its directory.
        std::ofstream(d / "enabled") << "";
    }
    return true;
}

}  // namespace

// Turns each verifier result code into one sentence; 0 and unlisted codes get fixed texts.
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
    struct stat st;
    // stat follows links, so the package directory may itself be reached through a link.
    if (::stat(o.dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        result.usageError = o.dir + ": not a directory";
        return result;
    }
    CheckRoot root;
    if (!root.ok()) {
        result.usageError = "cannot make a scratch directory";
        return result;
    }
    std::string cksum = o.cksumProgram.empty() ? DefaultCksumProgram() : o.cksumProgram;
    std::error_code ec;
    // An absolute target keeps a relative cksum path valid from inside the root.
    fs::create_symlink(fs::absolute(cksum, ec), root.Path("usr/bin/cksum"), ec);
    // A failed link or a program that is not executable stops the check before any package file is
    // read.
    if (ec || ::access(cksum.c_str(), X_OK) != 0) {
        result.usageError = "no cksum that takes \"-o 3\" at " + cksum;
        return result;
    }
    UPDT_PATCH_INFO pkg{};
    // A bad VERSION is a problem, not a stop: the other checks still run, but PrepareSystem writes
    // no model from it, CheckArchive gets no extract size, and admission is not judged.
    const bool haveRecord = CheckVersionRecord(o.dir, root, &pkg, &result.problems);
    // PrepareSystem must run before the boot and BIOS checks, which read the eMMC setting from the
    // root.
    if (!PrepareSystem(o, root, haveRecord ? &pkg : nullptr, &result.usageError)) return result;
    CheckChecksumList(o.dir, &result.problems);
    CheckBootFiles(o.dir, &result.problems);
    CheckBiosFiles(o.dir, &result.problems);
    CheckFileTypes(o.dir, &result.problems);
    CheckArchive(o.dir, haveRecord ? &pkg : nullptr, &result.problems);
    if (!o.systemVersion.empty() && haveRecord) {
        JudgeAdmission(o, root, pkg, &result);
        // Only a refusal (admission above 0) becomes a problem; an unusable system record leaves
        // usageError set and admission at -1.
        if (result.admission > 0)
            result.problems.push_back({"VERSION", "not admitted on that system: error " +
                                                      std::to_string(result.admission) + ": " +
                                                      result.admissionText});
    }
    return result;
}

}  // namespace sim
