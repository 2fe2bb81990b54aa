// kelo-mkpkg: makes an upgrade package directory for the updater, with a checksum.kelo
// written by the system library's own list writer.
#include <cstdio>
#include <cstring>
#include <string>

#include "sim/package_builder.h"

namespace {

// Printed verbatim by -h and --help, which exit with 0 before anything is built.
constexpr const char *kHelp = R"(usage: kelo-mkpkg --out DIR [option...]

  --sample BUILD UNIQUE   placeholder zImage, rd.gz, grub_cksum.kelo and a VERSION
                          for that build number and model ("unique")
  --version KEY=VALUE     a key of the package's VERSION (replaces the sample's)
  --file NAME=PATH        copy a file or directory of this machine in as NAME
                          (vender, updater, KeloBootLoader.efi, packages, indexdb.txz, ...)
  --text NAME=TEXT        write TEXT as the file NAME
  --hda1-tree DIR         pack DIR as hda1.tgz (tar, then xz)
  --grub-ver N            GRUB_VER with GRUB_VERSION=N
  --unlisted NAME         leave NAME out of checksum.kelo
  --trailer               end checksum.kelo with the "# Kelocksum" totals line
  --no-checksum           write no checksum.kelo
  --cksum PATH            a cksum that takes "-o 3" (default: this build's stand-in)

checksum.kelo lists every regular file of the package: the boot files in the order
the updater installs them, then the rest by name.
)";

// Splits at the first '=': "KEY=a=b" gives KEY and "a=b", and "KEY=" gives an empty value. A
// missing '=' or an empty name is rejected, so the option counts as a bad argument.
bool Split(const char *arg, std::string *name, std::string *value) {
    const char *eq = std::strchr(arg, '=');
    if (eq == nullptr || eq == arg) return false;
    name->assign(arg, static_cast<size_t>(eq - arg));
    value->assign(eq + 1);
    return true;
}

}  // namespace

int main(int argc, char **argv) {
    sim::PackageRecipe recipe;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        std::string name;
        std::string value;
        // Advances i past the value only when one exists. An option whose value is missing, or
        // fails Split, falls through to the bad-argument branch and exit status 2.
        auto next = [&]() -> const char * { return i + 1 < argc ? argv[++i] : nullptr; };
        const char *v = nullptr;
        if (a == "-h" || a == "--help") {
            std::printf("%s", kHelp);
            return 0;
        } else if (a == "--out" && (v = next()) != nullptr) {
            recipe.dir = v;
        } else if (a == "--sample" && i + 2 < argc) {
            // The sample's placeholders, under whatever was given before it.
            std::string build = argv[++i];
            // SamplePackage is given recipe.dir as set by any earlier --out. The merged sample
            // then replaces the whole recipe, and options after --sample apply on top of it.
            sim::PackageRecipe sample = sim::SamplePackage(recipe.dir, build, argv[++i]);
            // An earlier --version value overrides a key the sample already has; an earlier key
            // the sample lacks is dropped.
            for (const auto &kv : recipe.version) {
                for (auto &s : sample.version) {
                    if (s.first == kv.first) s.second = kv.second;
                }
            }
            for (const auto &t : recipe.texts) sample.texts[t.first] = t.second;
            // The files, tree, GRUB version, unlisted names, trailer, checksum switch and cksum
            // path come from the options given so far, defaults included, and replace the sample's
            // own.
            sample.copies = recipe.copies;
            sample.hda1Tree = recipe.hda1Tree;
            sample.grubVersion = recipe.grubVersion;
            sample.unlisted = recipe.unlisted;
            sample.trailer = recipe.trailer;
            sample.checksumList = recipe.checksumList;
            sample.cksumProgram = recipe.cksumProgram;
            recipe = sample;
        } else if (a == "--version" && (v = next()) != nullptr && Split(v, &name, &value)) {
            // Every entry with this key gets the new value, and a new key is appended, so VERSION
            // keeps the order in which keys were first given.
            bool replaced = false;
            for (auto &kv : recipe.version) {
                if (kv.first == name) {
                    kv.second = value;
                    replaced = true;
                }
            }
            if (!replaced) recipe.version.emplace_back(name, value);
        } else if (a == "--file" && (v = next()) != nullptr && Split(v, &name, &value)) {
            // Repeating a NAME replaces its earlier path, as it does for --text.
            recipe.copies[name] = value;
        } else if (a == "--text" && (v = next()) != nullptr && Split(v, &name, &value)) {
            recipe.texts[name] = value;
        } else if (a == "--hda1-tree" && (v = next()) != nullptr) {
            recipe.hda1Tree = v;
        } else if (a == "--grub-ver" && (v = next()) != nullptr) {
            recipe.grubVersion = v;
        } else if (a == "--unlisted" && (v = next()) != nullptr) {
            recipe.unlisted.insert(v);
        } else if (a == "--trailer") {
            recipe.trailer = true;
        } else if (a == "--no-checksum") {
            recipe.checksumList = false;
        } else if (a == "--cksum" && (v = next()) != nullptr) {
            recipe.cksumProgram = v;
        } else {
            std::fprintf(stderr, "kelo-mkpkg: bad argument %s (see --help)\n", a.c_str());
            return 2;
        }
    }
    // Checked only after all arguments are read, so --out may appear anywhere on the line.
    if (recipe.dir.empty()) {
        std::fprintf(stderr, "kelo-mkpkg: --out DIR is required (see --help)\n");
        return 2;
    }
    std::string error;
    // Exit status 1 marks a failed build, kept apart from 2 for a bad command line.
    if (!sim::BuildPackage(recipe, &error)) {
        std::fprintf(stderr, "kelo-mkpkg: %s\n", error.c_str());
        return 1;
    }
    std::printf("package written to %s\n", recipe.dir.c_str());
    return 0;
}
