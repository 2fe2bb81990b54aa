#include "sim/package/check_lists.h"

#include <fcntl.h>
#include <regex.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <sstream>

#include "internal/base/fd_io.h"
#include "internal/files/safe_open.h"
#include "internal/text/checksum_entry.h"
#include "kelo/checksum.h"
#include "kelo/conf.h"
#include "updater/boot_device/boot_patch.h"

namespace sim {
namespace {

namespace fs = std::filesystem;

// The boot partition of the models this tool knows, when the author gives no size.
constexpr int64_t kUsualBootPartitionKiB = 16 * 1024;
// The updater's list of the recovery copy's files: rows of 64 bytes in 2048.
constexpr size_t kRecoveryNameRow = 64;
constexpr size_t kRecoveryFiles = 2048 / kRecoveryNameRow;
// The largest file verified against its line: each is copied aside first (the verifier
// reads a file by its name in a directory), and the author's TMPDIR need not hold a disk
// image.
constexpr off_t kMaxVerifiedBytes = off_t{256} << 20;

// The largest list read: a package has a few dozen files and a line holds 511 characters.
constexpr off_t kMaxListBytes = 1 << 20;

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

// Each line of the list against the file it names, with the updater's verifier on that
// line alone and a copy of the file beside it (the package directory is never written).
// A file is copied aside and summed once, when its first line is asked for, and every
// line of the list that names it is judged then; the size is compared first, so a file
// far larger than its line says, than the check verifies, or than the room left for the
// copy is never read.
class LineVerifier {
  public:
    LineVerifier(const Package &pkg, const PackageList &list, CheckRoot &root)
        : pkg_(pkg), view_(root.Path("view")) {
        for (const auto &line : list.lines) {
            const std::string name = NameOf(line);
            if (!name.empty()) linesOf_[name].insert(line);
        }
    }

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
        if (it != cache_.end()) return it->second;
        const std::string name = NameOf(line);
        if (name.empty()) return cache_.emplace(line, Malformed(line)).first->second;
        std::set<std::string> lines = linesOf_[name];
        lines.insert(line);
        JudgeFile(name, lines);
        return cache_.at(line);
    }

  private:
    static LineVerdict Fails(std::string text) { return {false, true, std::move(text)}; }
    static LineVerdict Unknown(std::string text) { return {true, false, std::move(text)}; }
    static bool EndsInCr(const std::string &line) { return !line.empty() && line.back() == '\r'; }
    static LineVerdict Crlf() {
        return Fails("its line ends in a carriage return (the list has CRLF line ends)");
    }
    static LineVerdict Malformed(const std::string &line) {
        return EndsInCr(line) ? Crlf() : Fails("its line in checksum.kelo is malformed");
    }

    // Judges the lines, all naming the file name, against one copy and one sum of it.
    void JudgeFile(const std::string &name, const std::set<std::string> &lines) {
        struct stat st {};
        kelo::UniqueFd f;
        if (name.find('/') == std::string::npos) f = pkg_.Open(name, &st);
        const std::string copy = view_ + "/" + name;
        std::optional<LineVerdict> unverified;  // why the copy could not be made
        bool copied = false;
        std::string sum;
        int sumCode = 0;
        bool summed = false;
        const kelo::CksumOutput once = [&](const std::string &path, const struct stat &at,
                                           std::string *out) {
            if (!summed) {
                sumCode = kelo::CksumOutputOf(path, at, &sum);
                summed = true;
            }
            *out = sum;
            return sumCode;
        };
        for (const auto &line : lines) {
            if (!f.valid()) {
                cache_.emplace(
                    line, Fails("its line names " + name + ", which is not a regular file here"));
                continue;
            }
            const std::string size = Words(line)[1];
            if (size != std::to_string(st.st_size)) {
                cache_.emplace(line,
                               Fails("its line in checksum.kelo gives the size " + size +
                                     ", the file has " + std::to_string(st.st_size) + " bytes"));
                continue;
            }
            if (!copied && !unverified) {
                unverified = CopyAside(f.get(), st, copy);
                copied = !unverified;
            }
            if (!copied) {
                cache_.emplace(line, *unverified);
                continue;
            }
            cache_.emplace(line, Judged(line, kelo::ChecksumVerifyLine(view_.c_str(), line, once)));
        }
        std::error_code ec;
        fs::remove_all(view_, ec);
    }

    // Copies the file aside for the verifier: nothing when it is copied, else why not. Its
    // size is held against the check's limit and the room left first.
    std::optional<LineVerdict> CopyAside(int fd, const struct stat &st, const std::string &to) {
        if (st.st_size > kMaxVerifiedBytes)
            return Unknown("not compared with its line: " + std::to_string(st.st_size) +
                           " bytes, more than the check copies aside to verify");
        std::error_code ec;
        fs::remove_all(view_, ec);
        fs::create_directories(view_, ec);
        struct statvfs room {};
        if (::statvfs(view_.c_str(), &room) == 0 &&
            static_cast<uint64_t>(st.st_size) >
                static_cast<uint64_t>(room.f_bavail) * room.f_frsize)
            return Unknown("not compared with its line: " + std::to_string(st.st_size) +
                           " bytes, more than the room left in the check's scratch directory "
                           "(TMPDIR)");
        if (!CopyOut(fd, to, st.st_size)) {
            fs::remove_all(view_, ec);
            return Unknown(
                "not compared with its line: no room to copy it aside in the check's scratch "
                "directory (TMPDIR)");
        }
        return std::nullopt;
    }

    static LineVerdict Judged(const std::string &line, int code) {
        if (code == 0) return {};
        if (EndsInCr(line)) return Crlf();
        if (code == KELO_CHECKSUM_ERR_MISMATCH)
            return Fails(
                "its CRC or sample sum in checksum.kelo differs from the file (changed "
                "after the list was written)");
        return Fails("does not match its line in checksum.kelo (code " + Hex(code) + ": " +
                     ChecksumCodeMeaning(code) + ")");
    }

    const Package &pkg_;
    std::string view_;
    std::map<std::string, std::set<std::string>> linesOf_;  // the list's lines by file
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
    // Without the unit's own size, the usual partition: a kernel that fits no known
    // model's boot partition is a problem unless the author says the unit's is larger.
    const int64_t room = o.bootPartitionKiB.value_or(kUsualBootPartitionKiB);
    if (kib > room) {
        problems->push_back(
            {copied.empty() ? "zImage" : copied.front()->szPackageName,
             need + ", more than " +
                 (o.bootPartitionKiB ? "the boot partition's " + std::to_string(room) + " KiB"
                                     : "the usual boot partition of " + std::to_string(room) +
                                           " KiB (give the unit's own with --boot-size)") +
                 ": installing them fails: error 16, the old boot files are put back"});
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

}  // namespace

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

void CheckListedFiles(const Package &pkg, const PackageList &list, CheckRoot &root,
                      const PackageCheckOptions &o, PackageCheckResult *result) {
    LineVerifier verifier(pkg, list, root);
    std::set<std::string> named;
    CheckBootFiles(pkg, list, verifier, o, &named, result);
    CheckLoader(pkg, list, verifier, &named, result);
    CheckRecoveryCopy(pkg, list, verifier, &named, result);
}

}  // namespace sim
