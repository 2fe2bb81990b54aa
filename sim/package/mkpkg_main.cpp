// kelo-mkpkg: makes an upgrade package directory for the updater, with a checksum.kelo
// written by the system library's own list writer, and checks one (--check).
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "sim/package/package_builder.h"
#include "sim/package/package_check.h"
#include "sim/package/printable.h"

namespace {

constexpr const char *kHelp = R"(usage: kelo-mkpkg --out DIR [option...]
       kelo-mkpkg --check DIR [--system FILE] [--keloinfo FILE] [--enabled NAME]...
                  [--system-size KIB] [--volume-free KIB] [--boot-size KIB] [--cksum PATH]

  --sample BUILD UNIQUE   a complete package of that build number for that model
                          ("unique"): placeholder zImage, rd.gz and grub_cksum.kelo, a
                          VERSION, an hda1.tgz of a small tree (etc.defaults/VERSION),
                          this build's updater, and the BIOS files (the recording stand-in
                          as H2OFFT-Lx64, placeholder platform.ini, bios.ROM,
                          isfl_drv_x64.ko, lfdd_drv.ko); the options below replace any
  --version KEY=VALUE     a key of the package's VERSION (replaces the sample's)
  --file NAME=PATH        copy a file or directory of this machine in as NAME
                          (updater, KeloBootLoader.efi, packages, indexdb.txz, ...)
  --text NAME=TEXT        write TEXT as the file NAME
  --hda1-tree DIR         pack DIR as hda1.tgz (tar, then xz)
  --grub-ver N            GRUB_VER with GRUB_VERSION=N
  --unlisted NAME         leave NAME out of checksum.kelo
  --trailer               end checksum.kelo with the "# Kelocksum" totals line
  --no-checksum           write no checksum.kelo
  --cksum PATH            a cksum that takes "-o 3" (default: this build's stand-in)

checksum.kelo lists every regular file of the package: the boot files in the order
the updater installs them, then the rest by name.

--check DIR checks an unpacked package as the updater would, with its own readers and
verifier: the VERSION record; the package's updater; the lines of checksum.kelo that the
updater's search (grep -i NAME) takes for each boot file, a new EFI loader and every
file of the recovery copy, against the files; the boot files and the BIOS files for the
model; no links, FIFOs or devices (a VERSION that is not a regular file is not read);
hda1.tgz's index declares no more than extractsize and it unpacks to what its index
declares. Each problem names the file and what the updater will do. Each listed file is
copied aside and summed once however many lines name it, and hda1.tgz is never unpacked
past its index: a check costs what the package ships.
Given --system FILE, the VERSION of the system to upgrade (and --keloinfo FILE, its
keloinfo.conf; default: a system of the package's model), it also gives the analysis's
verdict: version ladder, build rule, model, the add-on packages named by --enabled, and
space when --system-size (KiB of the system partition) or --volume-free (KiB free on
the data volume) is given. --boot-size (KiB of the boot partition) judges whether the
boot files fit; without it they are held against the usual 16 MiB.
Exit status: 0 sound (and admitted; "file: warning: ..." lines for what the updater
tolerates), 1 one "file: problem" line per problem, 2 bad usage (also a TMPDIR that is
not a directory).
)";

// Parses a KiB count that must be the whole argument: empty text, trailing characters ("12k") or a
// negative number fail, and main then reports the option as a bad argument with exit 2. A given 0
// is accepted but looks unset to main's later tests, which check these fields for nonzero.
bool Kib(const char *text, int64_t *out) {
    char *end = nullptr;
    long long v = std::strtoll(text, &end, 10);
    if (end == text || *end != '\0' || v < 0) return false;
    *out = v;
    return true;
}

// Maps a check result to the exit status. A usage error returns 2 before anything is printed.
// Otherwise every problem is printed, then every warning. Exit 1 follows if there was any problem;
// otherwise a "sound" line and exit 0, with "admitted" added only when admission equals 0.
int RunCheck(const sim::PackageCheckOptions &options) {
    sim::PackageCheckResult r = sim::CheckPackage(options);
    if (!r.usageError.empty()) {
        std::fprintf(stderr, "kelo-mkpkg: %s\n", r.usageError.c_str());
        return 2;
    }
    // Names come from the package: printed with their control characters escaped, so
    // no name can forge or hide a line of the report.
    for (const auto &p : r.problems)
        std::printf("%s: %s\n", sim::Printable(p.file).c_str(), sim::Printable(p.problem).c_str());
    // Warnings are printed even when problems follow, so a failing report still shows what the
    // updater would tolerate.
    for (const auto &w : r.warnings)
        std::printf("%s: warning: %s\n", sim::Printable(w.file).c_str(),
                    sim::Printable(w.problem).c_str());
    // Warnings alone never fail the check; only a problem line gives exit 1 and suppresses the
    // "sound" line.
    if (!r.problems.empty()) return 1;
    std::printf("%s: sound%s\n", sim::Printable(options.dir).c_str(),
                r.admission == 0 ? "; admitted on that system" : "");
    return 0;
}

// Splits at the first '=', so the value may itself contain '=': "a=b=c" gives name "a" and value
// "b=c". An empty value ("a=") is accepted, but a missing '=' or an empty name fails, which main
// reports as a bad argument.
bool Split(const char *arg, std::string *name, std::string *value) {
    const char *eq = std::strchr(arg, '=');
    if (eq == nullptr || eq == arg) return false;
    name->assign(arg, static_cast<size_t>(eq - arg));
    value->assign(eq + 1);
    return true;
}

}  // namespace

// Arguments are read in one pass, and options apply in the order given. When an option's value is
// missing or rejected by Kib or Split, control falls through to the final branch and the run ends
// with exit 2.
int main(int argc, char **argv) {
    sim::PackageRecipe recipe;
    sim::PackageCheckOptions check;
    bool checking = false;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        std::string name;
        std::string value;
        // Advances i only when a value exists; at the end of argv it returns nullptr, so a
        // trailing "--out" is reported as a bad argument.
        auto next = [&]() -> const char * { return i + 1 < argc ? argv[++i] : nullptr; };
        const char *v = nullptr;
        int64_t kib = 0;
        if (a == "-h" || a == "--help") {
            std::printf("%s", kHelp);
            return 0;
        } else if (a == "--check" && (v = next()) != nullptr) {
            check.dir = v;
            checking = true;
        } else if (a == "--system" && (v = next()) != nullptr) {
            check.systemVersion = v;
        } else if (a == "--keloinfo" && (v = next()) != nullptr) {
            check.systemKeloinfo = v;
        } else if (a == "--enabled" && (v = next()) != nullptr) {
            check.enabled.push_back(v);
        } else if (a == "--system-size" && (v = next()) != nullptr && Kib(v, &kib)) {
            check.systemPartitionKiB = kib;
        } else if (a == "--volume-free" && (v = next()) != nullptr && Kib(v, &kib)) {
            check.volumeFreeKiB = kib;
        } else if (a == "--boot-size" && (v = next()) != nullptr && Kib(v, &kib)) {
            check.bootPartitionKiB = kib;
        } else if (a == "--out" && (v = next()) != nullptr) {
            recipe.dir = v;
        } else if (a == "--sample" && i + 2 < argc) {
            // The sample's placeholders, under whatever was given before it.
            std::string build = argv[++i];
            // The sample is built for the directory of an earlier --out; a later --out still
            // replaces it, because recipe becomes the sample.
            sim::PackageRecipe sample = sim::CompleteSamplePackage(recipe.dir, build, argv[++i]);
            // An earlier --version value overwrites the sample's key of the same name, and the
            // sample's key order is kept.
            for (const auto &kv : recipe.version) {
                for (auto &s : sample.version) {
                    if (s.first == kv.first) s.second = kv.second;
                }
            }
            // Texts and copies given earlier win over the sample's entries of the same name; the
            // sample's other entries stay.
            for (const auto &t : recipe.texts) sample.texts[t.first] = t.second;
            for (const auto &c : recipe.copies) sample.copies[c.first] = c.second;
            // An earlier --hda1-tree drops the sample's small tree, as a later one does at its own
            // option.
            if (!recipe.hda1Tree.empty()) {
                sample.hda1Tree = recipe.hda1Tree;
                sample.hda1Texts.clear();
            }
            // These fields are copied as they stand, defaults included; CompleteSamplePackage sets
            // none of them, so nothing of the sample is lost.
            sample.grubVersion = recipe.grubVersion;
            sample.unlisted = recipe.unlisted;
            sample.trailer = recipe.trailer;
            sample.checksumList = recipe.checksumList;
            sample.cksumProgram = recipe.cksumProgram;
            recipe = sample;
        } else if (a == "--version" && (v = next()) != nullptr && Split(v, &name, &value)) {
            // Every entry with that key takes the new value in place; a new key is appended, so
            // VERSION lines keep the order in which keys were first given.
            bool replaced = false;
            for (auto &kv : recipe.version) {
                if (kv.first == name) {
                    kv.second = value;
                    replaced = true;
                }
            }
            if (!replaced) recipe.version.emplace_back(name, value);
        } else if (a == "--file" && (v = next()) != nullptr && Split(v, &name, &value)) {
            // A later --file or --text of the same name replaces the earlier one. If a name is
            // given both ways, BuildPackage writes the text first and then removes it to copy, so
            // the copy ends up in the package.
            recipe.copies[name] = value;
        } else if (a == "--text" && (v = next()) != nullptr && Split(v, &name, &value)) {
            recipe.texts[name] = value;
        } else if (a == "--hda1-tree" && (v = next()) != nullptr) {
            recipe.hda1Tree = v;
            recipe.hda1Texts.clear();
        } else if (a == "--grub-ver" && (v = next()) != nullptr) {
            recipe.grubVersion = v;
        } else if (a == "--unlisted" && (v = next()) != nullptr) {
            recipe.unlisted.insert(v);
        } else if (a == "--trailer") {
            recipe.trailer = true;
        } else if (a == "--no-checksum") {
            recipe.checksumList = false;
        } else if (a == "--cksum" && (v = next()) != nullptr) {
            // --cksum is the only option shared by both modes, so it sets the program for the
            // builder and for the checker alike.
            recipe.cksumProgram = v;
            check.cksumProgram = v;
        } else {
            std::fprintf(stderr, "kelo-mkpkg: bad argument %s (see --help)\n", a.c_str());
            return 2;
        }
    }
    // True when any builder field differs from its default; cksumProgram is not counted, which is
    // why --cksum passes alongside --check. --sample alone counts, since it fills texts and
    // copies.
    const bool building = !recipe.dir.empty() || !recipe.version.empty() || !recipe.texts.empty() ||
                          !recipe.copies.empty() || !recipe.hda1Tree.empty() ||
                          !recipe.grubVersion.empty() || !recipe.unlisted.empty() ||
                          recipe.trailer || !recipe.checksumList;
    // --check wins over --out: combined with any builder option, it refuses with exit 2 instead of
    // building.
    if (checking) {
        if (building) {
            std::fprintf(stderr,
                         "kelo-mkpkg: --check takes no options of the builder (see --help)\n");
            return 2;
        }
        // Options that a combination leaves without effect say so rather than vanish.
        if (check.systemVersion.empty()) {
            // Tested for nonzero, so an explicit 0 draws no note.
            if (check.systemPartitionKiB)
                std::fprintf(stderr, "kelo-mkpkg: --system-size is ignored without --system\n");
            if (check.volumeFreeKiB)
                std::fprintf(stderr, "kelo-mkpkg: --volume-free is ignored without --system\n");
        }
        return RunCheck(check);
    }
    // In build mode, any option of the checker except --cksum is refused with exit 2.
    if (!check.systemVersion.empty() || !check.systemKeloinfo.empty() || !check.enabled.empty() ||
        check.systemPartitionKiB || check.volumeFreeKiB || check.bootPartitionKiB) {
        std::fprintf(stderr, "kelo-mkpkg: --system and its companions need --check (see --help)\n");
        return 2;
    }
    // --sample without --out leaves dir empty too, so it is refused here.
    if (recipe.dir.empty()) {
        std::fprintf(stderr, "kelo-mkpkg: --out DIR is required (see --help)\n");
        return 2;
    }
    // Only a note: BuildPackage writes texts and copies first and packs the tree into hda1.tgz
    // afterwards, so the given file is replaced.
    if (!recipe.hda1Tree.empty() &&
        (recipe.copies.count("hda1.tgz") != 0 || recipe.texts.count("hda1.tgz") != 0))
        std::fprintf(stderr,
                     "kelo-mkpkg: the hda1.tgz given with --file or --text is ignored: "
                     "--hda1-tree packs it\n");
    std::string error;
    // A failed build exits 1, the same status a check gives for problems.
    if (!sim::BuildPackage(recipe, &error)) {
        std::fprintf(stderr, "kelo-mkpkg: %s\n", error.c_str());
        return 1;
    }
    std::printf("package written to %s\n", recipe.dir.c_str());
    return 0;
}
