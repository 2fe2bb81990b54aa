/*
 * Builds a package directory from a PackageRecipe in a fixed order: the VERSION record, texts,
 * host copies, GRUB_VER, hda1.tgz from a host tree or from in-memory files, and last the checksum
 * list. The list is made by scanning the directory, so it covers whatever regular files are there,
 * including any left from an earlier build into the same directory. hda1.tgz is made by running
 * the host's tar and then xz as separate commands. SamplePackage and CompleteSamplePackage only
 * fill in recipes; nothing is written until BuildPackage runs.
 */
#include "sim/package/package_builder.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "internal/proc/spawn.h"
#include "internal/text/checksum_entry.h"
#include "kelo/checksum.h"
#include "sim/appliance/appliance.h"
#include "sim/devices/host_tools.h"

namespace sim {
namespace {

namespace fs = std::filesystem;

// When present, these names head checksum.kelo in exactly this order, and ChecksumOrder sorts
// every other name after them.
constexpr const char *kBootFileOrder[] = {"zImage",   "rd.gz",   "vender", "grub_cksum.kelo",
                                          "hda1.tgz", "updater", "VERSION"};

// Sets the message and returns false, so "ok || Fail(...)" yields true or false with the reason.
bool Fail(std::string *error, const std::string &what) {
    *error = what;
    return false;
}

// Truncates any existing file. A path that cannot be opened also leaves the stream not good, so
// both failures give the same "cannot write" message.
bool WriteText(const fs::path &path, const std::string &content, std::string *error) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
    return out.good() || Fail(error, "cannot write " + path.string());
}

// tar of the tree, then xz of the tar, each run directly with its arguments.
bool PackTree(const std::string &tree, const fs::path &target, std::string *error) {
    // An empty path means the tool was not found; both are checked before anything is written.
    std::string tar = FindHostTool("tar");
    std::string xz = FindHostTool("xz");
    if (tar.empty() || xz.empty()) return Fail(error, "tar and xz are needed for hda1.tgz");
    // The plain tar sits next to the target and is removed once xz has run, whatever xz's result.
    fs::path plain = target.string() + ".tar";
    kelo::Command pack;
    // Numeric owner and group 0 keep the builder's users out of the archive; "-C tree ." makes
    // every entry relative to the tree's top.
    pack.argv = {tar,   "--numeric-owner", "--owner=0", "--group=0", "-C", tree,
                 "-cf", plain.string(),    "."};
    if (!kelo::RunCommand(pack).Succeeded()) return Fail(error, "tar failed for " + tree);
    kelo::Command compress;
    // -c sends the compressed stream to stdout, which the redirect turns into the target file.
    compress.argv = {xz, "-c", "-T1", plain.string()};
    compress.out = kelo::Redirect::To(target.string());
    bool ok = kelo::RunCommand(compress).Succeeded();
    fs::remove(plain);
    return ok || Fail(error, "xz failed for " + plain.string());
}

// A tree of the given files in a private directory made for it, packed, then removed.
bool PackTexts(const std::map<std::string, std::string> &texts, const fs::path &target,
               std::string *error) {
    // An unset or empty TMPDIR falls back to /tmp.
    const char *env = std::getenv("TMPDIR");
    std::string pattern =
        std::string(env != nullptr && env[0] != '\0' ? env : "/tmp") + "/kelo-mkpkg.XXXXXX";
    // mkdtemp replaces the XXXXXX in place, so from here on pattern is the path of the directory
    // it made.
    if (::mkdtemp(pattern.data()) == nullptr)
        return Fail(error, "cannot make a directory for the hda1.tgz tree in " + pattern);
    bool ok = true;
    std::error_code ec;
    for (const auto &[name, content] : texts) {
        // Names may hold '/': "etc.defaults/VERSION" becomes tree/etc.defaults/VERSION, with its
        // parents created first.
        fs::path file = fs::path(pattern) / "tree" / name;
        fs::create_directories(file.parent_path(), ec);
        // After the first failure no more files are written, and that first error message is kept.
        ok = ok && WriteText(file, content, error);
    }
    ok = ok && PackTree(pattern + "/tree", target, error);
    // The directory is removed whether or not packing succeeded.
    fs::remove_all(pattern, ec);
    return ok;
}

}  // namespace

// Example: {"b", "zImage", "a", "VERSION"} gives zImage, VERSION, a, b. A boot name appears once
// however often it is given; a repeated other name stays repeated.
std::vector<std::string> ChecksumOrder(const std::vector<std::string> &names) {
    std::vector<std::string> ordered;
    for (const char *boot : kBootFileOrder) {
        if (std::find(names.begin(), names.end(), boot) != names.end()) ordered.push_back(boot);
    }
    std::vector<std::string> rest;
    for (const auto &n : names) {
        if (std::find(ordered.begin(), ordered.end(), n) == ordered.end()) rest.push_back(n);
    }
    std::sort(rest.begin(), rest.end());
    ordered.insert(ordered.end(), rest.begin(), rest.end());
    return ordered;
}

bool BuildPackage(const PackageRecipe &recipe, std::string *error) {
    std::error_code ec;
    fs::path dir(recipe.dir);
    // An existing directory is reused as it is; only names that are copied in are removed first.
    fs::create_directories(dir, ec);
    if (ec) return Fail(error, "cannot create " + recipe.dir + ": " + ec.message());

    if (!recipe.version.empty()) {
        std::string text;
        // One key="value" line per pair in recipe order, e.g. buildnumber="42".
        for (const auto &[k, v] : recipe.version) text += k + "=\"" + v + "\"\n";
        if (!WriteText(dir / "VERSION", text, error)) return false;
    }
    for (const auto &[name, content] : recipe.texts) {
        if (!WriteText(dir / name, content, error)) return false;
    }
    for (const auto &[name, host] : recipe.copies) {
        // Removing first lets a copy replace a file or tree of the same name, which fs::copy would
        // not overwrite. copy_symlinks puts links in as links rather than following them.
        fs::remove_all(dir / name, ec);
        fs::copy(host, dir / name, fs::copy_options::recursive | fs::copy_options::copy_symlinks,
                 ec);
        if (ec) return Fail(error, "cannot copy " + host + ": " + ec.message());
    }
    if (!recipe.grubVersion.empty() &&
        !WriteText(dir / "GRUB_VER", "GRUB_VERSION=\"" + recipe.grubVersion + "\"\n", error))
        return false;
    // A host tree wins over hda1Texts; the texts are packed only when there is no tree.
    if (!recipe.hda1Tree.empty() && !PackTree(recipe.hda1Tree, dir / "hda1.tgz", error))
        return false;
    if (recipe.hda1Tree.empty() && !recipe.hda1Texts.empty() &&
        !PackTexts(recipe.hda1Texts, dir / "hda1.tgz", error))
        return false;

    if (!recipe.checksumList) return true;
    std::vector<std::string> names;
    // Only top-level entries are listed. is_regular_file follows links, so the is_symlink test is
    // what keeps links to regular files out. Skipping checksum.kelo keeps a rebuild from listing
    // the previous list.
    for (const auto &e : fs::directory_iterator(dir)) {
        std::string name = e.path().filename().string();
        if (e.is_regular_file() && !e.is_symlink() && name != KELO_CHECKSUM_LIST_NAME &&
            recipe.unlisted.count(name) == 0)
            names.push_back(name);
    }
    std::string cksum = recipe.cksumProgram.empty() ? DefaultCksumProgram() : recipe.cksumProgram;
    std::vector<KELOChecksumEntry> entries;
    for (const auto &name : ChecksumOrder(names)) {
        KELOChecksumEntry e{};
        // The first file that cannot be summed stops the whole build and reports its code.
        int rc = kelo::ChecksumEntryMakeWith(cksum.c_str(), dir.c_str(), name.c_str(), &e);
        if (rc != 0)
            return Fail(error, "cannot list " + name + " (code " + std::to_string(rc) + ")");
        entries.push_back(e);
    }
    // The trailer flag goes to the library as 1 or 0.
    int rc = KELOChecksumListWrite(dir.c_str(), entries.data(), static_cast<int>(entries.size()),
                                   recipe.trailer ? 1 : 0);
    return rc == 0 ||
           Fail(error, "cannot write the checksum list (code " + std::to_string(rc) + ")");
}

PackageRecipe SamplePackage(const std::string &dir, const std::string &buildnumber,
                            const std::string &unique) {
    PackageRecipe recipe;
    recipe.dir = dir;
    // Fixed version keys; only buildnumber and unique come from the caller.
    recipe.version = {{"majorversion", "6"},        {"minorversion", "2"},
                      {"buildphase", "0"},          {"productversion", "6.2"},
                      {"buildnumber", buildnumber}, {"unique", unique},
                      {"extractsize", "64"},        {"packageextractsize", "0"},
                      {"indexdbextractsize", "0"},  {"kelohdpackimgextractsize", "0"}};
    // The build number leads each placeholder, so boot files of different builds differ in
    // content.
    recipe.texts["zImage"] = "kernel " + buildnumber + "\n" + std::string(4000, 'k');
    recipe.texts["rd.gz"] = "ramdisk " + buildnumber + "\n" + std::string(3000, 'r');
    recipe.texts["grub_cksum.kelo"] = "grub checksums " + buildnumber + "\n";
    return recipe;
}

PackageRecipe CompleteSamplePackage(const std::string &dir, const std::string &buildnumber,
                                    const std::string &unique) {
    PackageRecipe recipe = SamplePackage(dir, buildnumber, unique);
    // One file inside the tree; hda1Texts are packed only when no hda1Tree is set.
    recipe.hda1Texts["etc.defaults/VERSION"] = "buildnumber=\"" + buildnumber + "\"\n";
    recipe.copies["updater"] = DefaultUpdaterBinary();
    recipe.copies["H2OFFT-Lx64"] = DefaultStandinBinary();
    recipe.texts["platform.ini"] = "platform\n";
    recipe.texts["bios.ROM"] = "bios " + buildnumber + "\n";
    recipe.texts["isfl_drv_x64.ko"] = "isfl\n";
    recipe.texts["lfdd_drv.ko"] = "lfdd\n";
    return recipe;
}

}  // namespace sim
