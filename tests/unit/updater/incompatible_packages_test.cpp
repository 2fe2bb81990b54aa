/*
 * Checks how enabled packages that block the upgrade are found and reported.
 * UPDTListIncompatiblePackages fills a string list with the display names of packages whose
 * var/packages/<dir>/enabled is a regular file, in the order of its own table.
 * UPDTComposeIncompatibleText joins such a list under a fixed heading. UPDTPrecheckPackageText
 * builds the precheck text with headings read from a strings file, split into an incompatible
 * group and a never supported group.
 */
#include "updater/admission/incompatible_packages.h"

#include <filesystem>
#include <string>
#include <vector>

#include "unit/updater/eligibility_fixture.h"
#include "updater/admission/sz_list_owner.h"

namespace {

// Its length is pinned below, so any edit of the heading first shows up there.
constexpr const char *kHeading =
    "<span style=\"color:red\">The following installed packages are not supported in KOS 6.0. "
    "You must uninstall/disable the packages below before upgrading to KOS 6.0.</span><br><br>";

// Each precheck item is one list entry; each group is followed by a single "<br>".
std::string Item(const std::string &name) {
    return "<li style=\"list-style-position: inside;\">" + name + "</li>";
}

class IncompatiblePackagesTest : public kelo::testing::EligibilityTest {
  protected:
    std::vector<std::string> Listed() {
        updt::SzListOwner list(512);
        UPDTListIncompatiblePackages(list.address());
        std::vector<std::string> names;
        for (int i = 0; i < list.size(); ++i) names.emplace_back(KLIBCSzListGet(list.get(), i));
        return names;
    }
    std::string AnalysisText() {
        updt::SzListOwner list(512);
        UPDTListIncompatiblePackages(list.address());
        char text[1024];
        // The heading and the names joined by "<br>", written into a 1024-byte buffer.
        UPDTComposeIncompatibleText(list.get(), text, sizeof text);
        return text;
    }
    std::string PrecheckText(int expect = 0) {
        char text[4096];
        // expect is the returned status; every case here expects 0.
        EXPECT_EQ(UPDTPrecheckPackageText(strings.c_str(), text, sizeof text), expect);
        return text;
    }
    // A default member initializer: written when the fixture is constructed, through the base's
    // dir, with both group headings.
    std::string strings = dir.Write("texts/enu/strings",
                                    "incompatible_desc=\"Incompatible:\"\n"
                                    "never_support_desc=\"Never supported:\"\n");
};

TEST_F(IncompatiblePackagesTest, AnalysisListsEveryEnabledPackageInTableOrder) {
    // Enabled in the reverse of the expected order, so the result follows the table and not the
    // order of creation.
    const char *dirs[] = {"Asterisk",       "LoadBalancer", "MinimServer",     "CloudFleet",
                          "bittorrentsync", "Zarafa",       "XunleiYuanCheng", "elephantdrive",
                          "WonderBox",      "xCloud",       "IDrive",          "Symform"};
    for (const char *d : dirs) Enable(d);
    // Display names differ from directory names: IDrive is listed as iDrive and XunleiYuanCheng as
    // Xunlei.
    EXPECT_EQ(Listed(),
              (std::vector<std::string>{"Symform", "iDrive", "xCloud", "WonderBox", "ElephantDrive",
                                        "Xunlei", "Zarafa", "BitTorrentSync", "CloudFleet",
                                        "MinimServer", "LoadBalancer", "Asterisk"}));
}

TEST_F(IncompatiblePackagesTest, OnlyARegularEnabledFileCounts) {
    // A directory named enabled is not a regular file.
    std::filesystem::create_directories(dir / "var/packages/Symform/enabled");
    dir.Write("var/packages/Zarafa/disabled", "");
    dir.Write("var/packages/idrive/enabled", "");  // the directory name is case-sensitive
    EXPECT_TRUE(Listed().empty());
    // With no package enabled, the precheck text is empty, without even a heading.
    EXPECT_EQ(PrecheckText(), "");
}

TEST_F(IncompatiblePackagesTest, AnalysisTextJoinsNamesUnderTheHeading) {
    EXPECT_EQ(std::string(kHeading).size(), 176u);
    Enable("Asterisk");
    Enable("Symform");
    EXPECT_EQ(AnalysisText(), std::string(kHeading) + "Symform<br>Asterisk");
    Enable("IDrive");
    EXPECT_EQ(AnalysisText(), std::string(kHeading) + "Symform<br>iDrive<br>Asterisk");
}

// Asterisk comes before LoadBalancer although it is enabled after it; LoadBalancer is never
// supported, while MinimServer is incompatible.
TEST_F(IncompatiblePackagesTest, PrecheckTextForms) {
    struct Case {
        const char *name;
        std::vector<const char *> enabled;
        std::string text;
    } cases[] = {
        {"incompatible only", {"IDrive"}, "Incompatible:" + Item("iDrive") + "<br>"},
        {"never supported only, Asterisk first",
         {"LoadBalancer", "Asterisk"},
         "Never supported:" + Item("Asterisk") + Item("LoadBalancer") + "<br>"},
        {"both",
         {"Symform", "MinimServer", "LoadBalancer"},
         "Incompatible:" + Item("Symform") + Item("MinimServer") +
             "<br>Never supported:" + Item("LoadBalancer") + "<br>"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Cleared so each case sees only its own enabled packages.
        std::filesystem::remove_all(dir / "var/packages");
        for (const char *d : c.enabled) Enable(d);
        EXPECT_EQ(PrecheckText(), c.text);
    }
}

TEST_F(IncompatiblePackagesTest, PrecheckHeadingMissingFromStringsIsEmpty) {
    // Rewrites the file without incompatible_desc: that group's heading is empty, while its items
    // and break stay.
    strings = dir.Write("texts/enu/strings", "never_support_desc=\"Never supported:\"\n");
    Enable("xCloud");
    EXPECT_EQ(PrecheckText(), Item("xCloud") + "<br>");
}

}  // namespace
