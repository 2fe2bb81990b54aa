/*
 * Reads the package's VERSION and the operator's system records with the library's readers, always
 * pointed at copies in the check's root, and decides whether the updater would admit the package.
 * PrepareSystem fills the root's etc.defaults and var/packages, using the package's model when it
 * has one, so it follows CheckVersionRecord; JudgeAdmission needs both. Library log lines are
 * drained before each reader call and joined afterwards to explain a failure.
 */
#include "sim/package/check_version.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "kelo/file.h"
#include "sim/appliance/exit_meaning.h"
#include "updater/admission/space_rules.h"
#include "updater/admission/version_rules.h"

namespace sim {
namespace {

namespace fs = std::filesystem;

// Places the operator's record file in the check's root: "" or what is wrong with it.
std::string PlaceOperatorRecord(const std::string &from, const std::string &to) {
    // O_NONBLOCK keeps a FIFO given as the record from blocking the open; fstat on the descriptor
    // checks the very file that is then copied.
    kelo::UniqueFd f(::open(from.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    struct stat st {};
    if (!f.valid() || ::fstat(f.get(), &st) != 0)
        return std::string("cannot be read: ") + std::strerror(errno);
    if (!S_ISREG(st.st_mode))
        return std::string("not a regular file (") + TypeName(st.st_mode) + ")";
    return PlaceRecord(f.get(), st, to) ? ""
                                        : "cannot be copied into the check's scratch directory";
}

std::string ExtraMsg(CheckRoot &root) {
    char text[4096] = {};
    std::string path = root.Path("tmp/update.message");
    // A result of zero or less gives an empty text, and refuse then falls back to ExitMeaning; the
    // file is removed so a later judgement cannot reuse a stale message.
    if (KLIBCFileGetKeyValue(path.c_str(), "extramsg", text, sizeof text, 0) <= 0) return {};
    ::unlink(path.c_str());
    return text;
}

}  // namespace

bool CheckVersionRecord(const Package &pkg, CheckRoot &root, UPDT_PATCH_INFO *info,
                        std::vector<PackageProblem> *problems) {
    // The reader gets a copy in the check's root: it would follow a link at the name.
    const std::string view = root.Path("package");
    std::error_code ec;
    fs::create_directories(view, ec);
    // With no VERSION at the top nothing is placed and the reader finds the view empty; a VERSION
    // that is not regular returns false without a problem of its own.
    if (const struct stat *top = pkg.Top("VERSION"); top != nullptr) {
        if (!S_ISREG(top->st_mode)) return false;
        struct stat st {};
        kelo::UniqueFd f = pkg.Open("VERSION", &st);
        // The entry can change between the top listing and this open, which then yields an invalid
        // descriptor.
        if (!f.valid()) {
            problems->push_back(
                {"VERSION", "no longer a regular file when it was opened; not read"});
            return false;
        }
        if (!PlaceRecord(f.get(), st, view + "/VERSION")) {
            problems->push_back(
                {"VERSION", "cannot be copied into the check's scratch directory; not read"});
            return false;
        }
    }
    int err = 0;
    (void)root.TakeLog();
    if (UPDTGetPatchInfo(view.c_str(), info, &err) == 0) return true;
    std::string why;
    if (err == 9) {
        why = "no usable model identity (key \"unique\" missing or over 128 characters)";
    } else {
        for (const auto &line : root.TakeLog()) why += (why.empty() ? "" : "; ") + line;
        // A log starting "the file [" is replaced by the plain causes it covers; with no log at
        // all the text is "unreadable".
        if (why.rfind("the file [", 0) == 0)
            why = "missing, empty, or not a regular file its owner may read";
        if (why.empty()) why = "unreadable";
    }
    problems->push_back({"VERSION", why + "; the updater stops with error " + std::to_string(err) +
                                        " (" + ExitMeaning(err, 'A') + ")"});
    return false;
}

void JudgeAdmission(const PackageCheckOptions &o, CheckRoot &root, const UPDT_PATCH_INFO &pkg,
                    PackageCheckResult *result) {
    auto refuse = [&](int err, std::string text) {
        result->admission = err;
        result->admissionText = text.empty() ? ExitMeaning(err, 'A') : text;
    };
    // Checked before the system record is read, and only when the operator gives the partition's
    // size.
    if (o.systemPartitionKiB && *o.systemPartitionKiB < updt::SystemPartitionNeed(pkg.extractSize))
        return refuse(16, updt::kSystemVolumeShortText);

    UPDT_SYS_INFO sys{};
    int err = 0;
    (void)root.TakeLog();
    // Path("") is the root with a trailing slash, so the reader's messages may name a copy as
    // root//etc.defaults/VERSION or root/etc.defaults/VERSION; the loops below replace either
    // spelling with the operator's name.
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
        // A system that cannot be read is a usage error, not a refusal: admission is left unset.
        // Error 8 is blamed on the platform file, every other code on VERSION.
        result->usageError = (err == 8 ? o.systemKeloinfo : o.systemVersion) +
                             ": not a usable system record (" + why + ")";
        return;
    }
    if (UPDTCheckVersion(&sys, &pkg, 0, 0, &err) != 0) return refuse(err, ExtraMsg(root));
    // The model identity is compared over at most 128 characters.
    if (std::strncmp(sys.unique, pkg.unique, 128) != 0)
        return refuse(12, std::string("the package is built for ") + pkg.unique +
                              ", the system is " + sys.unique);
    // The data volume is only checked for systems at or below kLastOldPackageBuild and only when
    // free space is given; free space equal to the need is refused.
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
    // Without an operator's platform file, a one-line record naming the package's own model is
    // written so the model comparison passes; with no package info either, none is placed.
    if (!o.systemKeloinfo.empty()) {
        if (std::string wrong = PlaceOperatorRecord(o.systemKeloinfo, conf); !wrong.empty()) {
            *error = o.systemKeloinfo + ": " + wrong;
            return false;
        }
    } else if (pkg != nullptr) {
        // Without a platform file the system is taken to be of the package's model.
        std::ofstream(conf) << "unique=\"" << pkg->unique << "\"\n";
    }
    if (!o.systemVersion.empty()) {
        if (std::string wrong =
                PlaceOperatorRecord(o.systemVersion, root.Path("etc.defaults/VERSION"));
            !wrong.empty()) {
            *error = o.systemVersion + ": " + wrong;
            return false;
        }
    }
    for (const auto &name : o.enabled) {
        // Each add-on name must stay one directory below var/packages, where an empty enabled file
        // marks it enabled.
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

}  // namespace sim
