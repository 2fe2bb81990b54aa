/*
 * Runs the package check. It opens the directory, prepares a scratch root with the chosen cksum
 * linked in at usr/bin/cksum, walks the package once and indexes its top-level entries, then runs
 * each check in a fixed order, collecting problems and warnings into one PackageCheckResult. Setup
 * failures go to usageError and end the check early; faults of the package go to problems. The
 * VERSION record is read before PrepareSystem because, without --keloinfo, the system it prepares
 * takes the package's model from that record. The verdict is asked for only when a system VERSION
 * was given and the package's own record was read.
 */
#include "sim/package/package_check.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "kelo/checksum.h"
#include "kelo/conf.h"
#include "kelo/err.h"
#include "sim/appliance/appliance.h"
#include "sim/package/check_archive.h"
#include "sim/package/check_context.h"
#include "sim/package/check_lists.h"
#include "sim/package/check_version.h"

namespace sim {
namespace {

namespace fs = std::filesystem;

// The package's own updater is what the upgrade framework runs.
void CheckUpdater(const Package &pkg, std::vector<PackageProblem> *problems) {
    // Top looks only among the top-level entries that CheckPackage indexes, so an updater inside a
    // subdirectory counts as missing.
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
    // Skipped when the configuration answers yes (1) for support_emmc_boot, or when the package
    // has any top-level entry named noflashupdate, whatever its type.
    if (KLIBCConfIsYes("support_emmc_boot") == 1 || pkg.Top("noflashupdate") != nullptr) return;
    const std::string failing =
        "; the BIOS flash of the boot device stage fails (error 21, rolled back)";
    // A present name is flagged only when it is a directory; links, FIFOs and devices under these
    // names are left to CheckFileTypes.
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
        // Either build of a module satisfies the check; when both are absent, the problem is filed
        // under the generic name.
        if (pkg.Top(generic) != nullptr || pkg.Top(build3240) != nullptr) continue;
        problems->push_back({generic, std::string("missing, and so is ") + build3240 +
                                          "; on a system without the module installed" + failing});
    }
}

// Everything the updater copies or moves must be a regular file or a directory, and
// every directory must have been walked.
void CheckFileTypes(const Package &pkg, std::vector<PackageProblem> *problems) {
    // Every walked entry at any depth is tested; rel is the full relative path, so the wording for
    // the list and for VERSION applies only to those names at the top level.
    for (const auto &e : pkg.tree.entries) {
        if (S_ISREG(e.st.st_mode) || S_ISDIR(e.st.st_mode)) continue;
        std::string why = TypeName(e.st.st_mode);
        if (e.rel == KELO_CHECKSUM_LIST_NAME)
            why +=
                "; the updater's line search opens it as the list, where a FIFO waits for "
                "a writer and a device may never end: the package cannot be installed";
        else if (e.rel == "VERSION")
            why +=
                "; not read (a link may lead to any file): the precheck takes the record only "
                "as a regular file of the package and stops the upgrade (can_continue=no)";
        else
            why += "; the updater copies only regular files";
        problems->push_back({e.rel, why});
    }
    // Directories the walk could not enter are problems too, since nothing under them was seen.
    for (const auto &f : pkg.tree.failures)
        problems->push_back({f.rel, f.why + "; what it holds was not checked"});
}

}  // namespace

// Turns a result code of the checksum verifier into a sentence for the report; any code not listed
// here reads "unknown result".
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
    // O_DIRECTORY makes a regular file fail here as well as a missing path, and every open failure
    // is reported as "not a directory" (exit 2).
    pkg.fd.reset(::open(o.dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!pkg.fd.valid()) {
        result.usageError = o.dir + ": not a directory";
        return result;
    }
    // CheckRoot writes its own failure into usageError, so returning here is enough to end with
    // exit 2.
    CheckRoot root(&result.usageError);
    if (!root.ok()) return result;
    std::string cksum = o.cksumProgram.empty() ? DefaultCksumProgram() : o.cksumProgram;
    std::error_code ec;
    // Linking the absolute path puts this cksum where the updater's reader runs it inside the
    // root; the access test still rejects a link that was made but points at nothing executable.
    fs::create_symlink(fs::absolute(cksum, ec), root.Path("usr/bin/cksum"), ec);
    if (ec || ::access(cksum.c_str(), X_OK) != 0) {
        result.usageError = "no cksum that takes \"-o 3\" at " + cksum;
        return result;
    }
    // The walk starts from the descriptor already opened, so it covers the same directory that the
    // open just accepted.
    pkg.tree = WalkPackage(pkg.fd.get());
    for (const auto &e : pkg.tree.entries) {
        // Only names without '/' are top-level; emplace keeps the first entry if a name repeats.
        if (e.rel.find('/') == std::string::npos) pkg.top.emplace(e.rel, e.st);
    }
    auto *problems = &result.problems;
    // Zeroed so that nothing stale is read, but its fields are passed on only when haveRecord is
    // true.
    UPDT_PATCH_INFO info{};
    const bool haveRecord = CheckVersionRecord(pkg, root, &info, problems);
    // If the operator's system files cannot be used, the check stops here; problems found so far
    // stay in the result, but RunCheck prints only the usage error.
    if (!PrepareSystem(o, root, haveRecord ? &info : nullptr, &result.usageError)) return result;
    CheckFileTypes(pkg, problems);
    CheckUpdater(pkg, problems);
    // The list is read once and shared by the line check and the listed-file check.
    const PackageList list = ReadList(pkg, problems);
    CheckListLines(list, &result.warnings);
    CheckListedFiles(pkg, list, root, o, &result);
    CheckBiosFiles(pkg, problems);
    CheckArchive(pkg, root, haveRecord ? &info : nullptr, problems);
    if (!o.systemVersion.empty() && haveRecord) {
        JudgeAdmission(o, root, info, &result);
        // Only a positive admission code becomes a problem, so a refusal makes the whole check
        // fail with exit 1.
        if (result.admission > 0)
            result.problems.push_back({"VERSION", "not admitted on that system: error " +
                                                      std::to_string(result.admission) + ": " +
                                                      result.admissionText});
    }
    return result;
}

}  // namespace sim
