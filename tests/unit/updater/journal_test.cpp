// The upgrade's journal: only what the tool wrote reads back as a journal, and a journal
// planted or changed by someone else is none.
#include "updater/common/journal.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "unit/root_test.h"

namespace {

namespace fs = std::filesystem;

// Fixture over RootTest. SetUp drops any hold an earlier test in the same process left, because
// AdvanceJournal writes only while a hold exists, and a leftover hold would make the no-hold
// checks below write a file.
class JournalTest : public kelo::testing::RootTest {
  protected:
    void SetUp() override {
        RootTest::SetUp();
        (void)updt::ReleaseJournal();  // no hold left by an earlier test
    }
};

// Follows one journal through its life: absent, ignored while nothing holds it, written by an
// advance under a hold, read back, and removed on release.
TEST_F(JournalTest, WhatIsWrittenReadsBackAndReleasingRemovesIt) {
    fs::create_directories(dir.path() / "volume1");
    updt::UpgradeJournal none;
    std::string why;
    EXPECT_FALSE(updt::ReadJournal(&none, &why));
    EXPECT_EQ(why, "") << "no journal is not an error";

    EXPECT_EQ(updt::AdvanceJournal(updt::UpgradePhase::BootSwap), 0);
    EXPECT_FALSE(Exists("volume1/kelo-upgrade.journal")) << "a run without a hold writes nothing";

    // The hold supplies the backup directory and the factory flag. The advance replaces only the
    // phase, so the read gives Factory together with the held values.
    updt::HoldJournal({updt::UpgradePhase::BackupMade, "/volume2/kelob@ckup", false});
    ASSERT_EQ(updt::AdvanceJournal(updt::UpgradePhase::Factory), 0);
    updt::UpgradeJournal j;
    ASSERT_TRUE(updt::ReadJournal(&j, &why)) << why;
    EXPECT_EQ(j.phase, updt::UpgradePhase::Factory);
    EXPECT_EQ(j.backupDir, "/volume2/kelob@ckup");
    EXPECT_FALSE(j.factoryCopy);

    ASSERT_EQ(updt::ReleaseJournal(), 0);
    EXPECT_FALSE(updt::JournalHeld());
    EXPECT_FALSE(Exists("volume1/kelo-upgrade.journal"));
}

// ParseJournal takes only the exact three-line text. Every line ends in a newline, the phase is a
// known name, and the backup path is absolute with no .. component. Each key appears once and no
// other key is allowed.
TEST_F(JournalTest, AnythingButAWholeJournalOfTheToolIsNone) {
    struct Case {
        const char *name;
        std::string text;
        bool valid;
    };
    // Cutting 4 bytes from this text leaves a bare factory= line with no value.
    const std::string whole = "phase=boot-swap\nbackup=/volume1/kelob@ckup\nfactory=yes\n";
    const Case cases[] = {
        {"whole", whole, true},
        {"cut short", whole.substr(0, whole.size() - 4), false},
        {"without its last line end", whole.substr(0, whole.size() - 1), false},
        {"empty", "", false},
        {"an unknown phase", "phase=done\nbackup=/volume1/kelob@ckup\nfactory=no\n", false},
        {"a relative backup", "phase=boot-swap\nbackup=kelob@ckup\nfactory=no\n", false},
        {"a backup climbing out", "phase=boot-swap\nbackup=/volume1/../etc\nfactory=no\n", false},
        {"a backup ending in ..", "phase=boot-swap\nbackup=/volume1/..\nfactory=no\n", false},
        {"a repeated key", whole + "phase=factory\n", false},
        {"an unknown key", whole + "extra=1\n", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        updt::UpgradeJournal j;
        std::string why;
        EXPECT_EQ(updt::ParseJournal(c.text, &j, &why), c.valid) << why;
    }
    updt::UpgradeJournal j;
    std::string why;
    // Parsing then printing gives back whole byte for byte, so JournalText keeps this key order
    // and these line ends.
    ASSERT_TRUE(updt::ParseJournal(whole, &j, &why));
    EXPECT_EQ(updt::JournalText(j), whole);
}

// The file holds a valid journal at all three steps, so only its mode, its owner or its being a
// link makes ReadJournal refuse it.
TEST_F(JournalTest, APlantedJournalIsNone) {
    const std::string path = dir.Write("volume1/kelo-upgrade.journal",
                                       "phase=boot-swap\nbackup=/volume1/kelob@ckup\nfactory=no\n");
    updt::UpgradeJournal j;
    std::string why;
    ::chmod(path.c_str(), 0666);
    EXPECT_FALSE(updt::ReadJournal(&j, &why)) << "others may write it";
    ::chmod(path.c_str(), 0644);
    ASSERT_EQ(::chown(path.c_str(), 1000, 1000), 0);
    EXPECT_FALSE(updt::ReadJournal(&j, &why)) << "not root's";
    fs::remove(path);
    dir.Write("elsewhere", "phase=boot-swap\nbackup=/volume1/kelob@ckup\nfactory=no\n");
    fs::create_symlink(dir.path() / "elsewhere", path);
    EXPECT_FALSE(updt::ReadJournal(&j, &why)) << "a link";
}

}  // namespace
