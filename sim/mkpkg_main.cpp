// kelo-mkpkg: makes an upgrade package directory for the updater, with a checksum.kelo
// written by the system library's own list writer.
#include <cstdio>
#include <cstring>
#include <string>

#include "sim/package_builder.h"

namespace {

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

bool Split(const char *arg, std::string *name, std::string *value) {
    const char *eq = std::strchr(arg, '=');
    if (eq == nullptr || eq == arg) return false;
    name->assign(arg, static_cast<size_t>(eq - arg));
    value->assign(eq + 1);
    return true;
}

}  // namespace

int main(int argc, char **argv) {
    sim::PackageSpec spec;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        std::string name;
        std::string value;
        auto next = [&]() -> const char * { return i + 1 < argc ? argv[++i] : nullptr; };
        const char *v = nullptr;
        if (a == "-h" || a == "--help") {
            std::printf("%s", kHelp);
            return 0;
        } else if (a == "--out" && (v = next()) != nullptr) {
            spec.dir = v;
        } else if (a == "--sample" && i + 2 < argc) {
            // The sample's placeholders, under whatever was given before it.
            std::string build = argv[++i];
            sim::PackageSpec sample = sim::SamplePackage(spec.dir, build, argv[++i]);
            for (const auto &kv : spec.version) {
                for (auto &s : sample.version) {
                    if (s.first == kv.first) s.second = kv.second;
                }
            }
            for (const auto &t : spec.texts) sample.texts[t.first] = t.second;
            sample.copies = spec.copies;
            sample.hda1Tree = spec.hda1Tree;
            sample.grubVersion = spec.grubVersion;
            sample.unlisted = spec.unlisted;
            sample.trailer = spec.trailer;
            sample.checksumList = spec.checksumList;
            sample.cksumProgram = spec.cksumProgram;
            spec = sample;
        } else if (a == "--version" && (v = next()) != nullptr && Split(v, &name, &value)) {
            bool replaced = false;
            for (auto &kv : spec.version) {
                if (kv.first == name) {
                    kv.second = value;
                    replaced = true;
                }
            }
            if (!replaced) spec.version.emplace_back(name, value);
        } else if (a == "--file" && (v = next()) != nullptr && Split(v, &name, &value)) {
            spec.copies[name] = value;
        } else if (a == "--text" && (v = next()) != nullptr && Split(v, &name, &value)) {
            spec.texts[name] = value;
        } else if (a == "--hda1-tree" && (v = next()) != nullptr) {
            spec.hda1Tree = v;
        } else if (a == "--grub-ver" && (v = next()) != nullptr) {
            spec.grubVersion = v;
        } else if (a == "--unlisted" && (v = next()) != nullptr) {
            spec.unlisted.insert(v);
        } else if (a == "--trailer") {
            spec.trailer = true;
        } else if (a == "--no-checksum") {
            spec.checksumList = false;
        } else if (a == "--cksum" && (v = next()) != nullptr) {
            spec.cksumProgram = v;
        } else {
            std::fprintf(stderr, "kelo-mkpkg: bad argument %s (see --help)\n", a.c_str());
            return 2;
        }
    }
    if (spec.dir.empty()) {
        std::fprintf(stderr, "kelo-mkpkg: --out DIR is required (see --help)\n");
        return 2;
    }
    std::string error;
    if (!sim::BuildPackage(spec, &error)) {
        std::fprintf(stderr, "kelo-mkpkg: %s\n", error.c_str());
        return 1;
    }
    std::printf("package written to %s\n", spec.dir.c_str());
    return 0;
}
