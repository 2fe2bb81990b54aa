/*
 * Finds enabled add-on packages from a fixed table and turns them into text. The version check
 * takes a plain list of display names and a fixed English heading. The precheck builds HTML list
 * items in two groups under headings from the UI strings file. A package counts as enabled when
 * its enabled marker under the packages directory is a regular file.
 */
#include "updater/admission/incompatible_packages.h"

#include <cstdio>
#include <cstring>

#include "internal/base/log.h"
#include "internal/base/sys_paths.h"
#include "internal/base/text_copy.h"
#include "kelo/conf.h"
#include "updater/admission/sz_list_owner.h"
#include "updater/admission/ui_strings.h"

namespace {

struct Package {
    const char *dir;   // under /var/packages
    const char *name;  // shown to the user
};

// Check order of the refusal text. The precheck lists the first ten as incompatible
// and the last two, Asterisk first, as never supported.
constexpr Package kPackages[] = {
    {"Symform", "Symform"},
    {"IDrive", "iDrive"},
    {"xCloud", "xCloud"},
    {"WonderBox", "WonderBox"},
    {"elephantdrive", "ElephantDrive"},
    {"XunleiYuanCheng", "Xunlei"},
    {"Zarafa", "Zarafa"},
    {"bittorrentsync", "BitTorrentSync"},
    {"CloudFleet", "CloudFleet"},
    {"MinimServer", "MinimServer"},
    {"LoadBalancer", "LoadBalancer"},
    {"Asterisk", "Asterisk"},
};
// The first ten table entries form the incompatible group.
constexpr int kIncompatibleCount = 10;
// These point into kPackages by index, Asterisk (11) before LoadBalancer (10); reordering the
// table changes them.
constexpr const Package *kNeverSupported[] = {&kPackages[11], &kPackages[10]};

constexpr const char *kAnalysisHeading =
    "<span style=\"color:red\">The following installed packages are not supported in KOS 6.0. "
    "You must uninstall/disable the packages below before upgrading to KOS 6.0.</span><br><br>";
constexpr const char *kPrecheckItem = "<li style=\"list-style-position: inside;\">%s</li>";

// Only a regular file counts: a directory named "enabled" does not.
[[nodiscard]] bool IsEnabled(const Package &pkg) {
    char path[1024];
    // Builds the packages directory, the package's dir and the enabled marker's name; snprintf
    // cuts the path at 1023 characters.
    std::snprintf(path, sizeof path, "%s/%s/%s", kelo::SysPathGet(kelo::SysPath::VarPackages),
                  pkg.dir, kelo::kPackageEnabledName);
    return KLIBCFileIsRegular(path) != 0;
}

void PushPrecheckItem(PKLIBSZLIST *ppList, const Package &pkg) {
    char item[256];
    // The item is formatted before the check but pushed only for an enabled package; a failed push
    // is logged and the item dropped.
    std::snprintf(item, sizeof item, kPrecheckItem, pkg.name);
    if (!IsEnabled(pkg)) return;
    if (KLIBCSzListPush(ppList, item) < 0) KELO_ERR("Failed to append %s to list", item);
}

// A list's items joined without separator; a join failure keeps what was joined.
void JoinItems(const KLIBSZLIST *list, char (&text)[2048], const char *what) {
    // A failed join is only logged; whatever text it left is used.
    if (KLIBCSzListDump2Str(list, "", text, sizeof text) < 0) {
        KELO_ERR("Failed to dump %s list to string", what);
    }
}

}  // namespace

void UPDTListIncompatiblePackages(PKLIBSZLIST *ppList) {
    // All twelve entries are checked in table order, the never-supported ones included.
    for (const Package &pkg : kPackages) {
        if (!IsEnabled(pkg)) continue;
        if (KLIBCSzListPush(ppList, pkg.name) < 0)
            KELO_ERR("Failed to append %s to list", pkg.name);
    }
}

void UPDTComposeIncompatibleText(const KLIBSZLIST *list, char *text, int size) {
    // A null text or non-positive size leaves the text untouched.
    if (text == nullptr || size <= 0) return;
    size_t kept = kelo::CopyCut(text, static_cast<size_t>(size), kAnalysisHeading);
    // When the heading was cut there is no room for names, so the cut heading is all the text
    // holds.
    if (kept < std::strlen(kAnalysisHeading)) return;
    // The names go straight after the heading, in the space that remains.
    if (KLIBCSzListDump2Str(list, "<br>", text + kept, size - static_cast<int>(kept)) < 0) {
        KELO_ERR("Failed to dump list to string");
    }
}

int UPDTPrecheckPackageText(const char *stringsPath, char *text, int size) {
    updt::SzListOwner incompatible(512);
    updt::SzListOwner neverSupported(512);
    // A failed allocation returns -1 before text is touched.
    if (!incompatible || !neverSupported) {
        KELO_ERR("Failed to allocate list");
        return -1;
    }
    for (int i = 0; i < kIncompatibleCount; ++i) {
        PushPrecheckItem(incompatible.address(), kPackages[i]);
    }
    for (const Package *pkg : kNeverSupported) PushPrecheckItem(neverSupported.address(), *pkg);

    // Cleared only now, so the text is empty when no listed package is enabled.
    text[0] = '\0';
    if (incompatible.size() == 0 && neverSupported.size() == 0) return 0;

    char incompatibleDesc[updt::kUiStringSize];
    char neverSupportDesc[updt::kUiStringSize];
    // Results are ignored: a missing string leaves its heading empty, but its items are still
    // shown.
    updt::GetUiString(stringsPath, "incompatible_desc", incompatibleDesc);
    updt::GetUiString(stringsPath, "never_support_desc", neverSupportDesc);
    char incompatibleItems[2048] = {};
    char neverSupportItems[2048] = {};
    JoinItems(incompatible.get(), incompatibleItems, "incompatible");
    JoinItems(neverSupported.get(), neverSupportItems, "never_support");

    // Each group that has items appears with its heading, incompatible first, each ending in
    // "<br>".
    if (incompatible.size() != 0 && neverSupported.size() != 0) {
        std::snprintf(text, size, "%s%s<br>%s%s<br>", incompatibleDesc, incompatibleItems,
                      neverSupportDesc, neverSupportItems);
    } else if (incompatible.size() != 0) {
        std::snprintf(text, size, "%s%s<br>", incompatibleDesc, incompatibleItems);
    } else {
        std::snprintf(text, size, "%s%s<br>", neverSupportDesc, neverSupportItems);
    }
    return 0;
}
