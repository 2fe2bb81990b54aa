// The mount-table queries against a mount table of our own (under the test root):
// selection, union mounts, file-system codes by type name, and the slot rules.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "internal/base/sys_paths.h"
#include "kelo/err.h"
#include "kelo/fs.h"
#include "unit/temp_dir.h"

namespace {

// Every test gets a fresh temp root, and the library's system paths are pointed at it. Tests then
// write proc/mounts there and see exactly the table they wrote. TearDown clears the root before it
// frees list_.
class FakeMountTable : public ::testing::Test {
  protected:
    void SetUp() override {
        list_ = KLIBCSzListAlloc(512);
        kelo::test::SetSysPathRoot(root_.path().c_str());
    }
    void TearDown() override {
        kelo::test::SetSysPathRoot(nullptr);
        KLIBCSzListFree(list_);
    }
    // Each line takes the /proc/mounts form: device, mount point, type, options and two numbers.
    // Options that start with "ro" or "rw" decide the access filters below.
    void WriteMounts(const std::string &text) { root_.Write("proc/mounts", text); }
    // Copies the list in its order, so the EXPECT_EQ comparisons check the order as well as the
    // contents.
    std::vector<std::string> Items() const {
        std::vector<std::string> out;
        for (int i = 0; i < list_->nItem; ++i) out.emplace_back(list_->pszItem[i]);
        return out;
    }

    kelo::testing::TempDir root_;
    // Real directories for InfoSlotsFollowTheList to mount-point, kept apart from root_ so they
    // can be statfs'd.
    kelo::testing::TempDir data_;
    PKLIBSZLIST list_ = nullptr;
};

// The cases show several rules. The aufs union line under /volume1 is never listed. "\040" comes
// out as a space. Results keep mount-table order. The prefix matches characters, not path parts,
// so "/volume" also takes "/volumeUSB1" and "/volume space".
TEST_F(FakeMountTable, EnumerationSelectsByPrefixAndAccess) {
    WriteMounts(
        "/dev/md0 / ext4 rw,relatime 0 0\n"
        "/dev/md2 /volume1 ext4 rw,relatime 0 0\n"
        "/dev/sdq1 /volumeUSB1 vfat rw,noatime 0 0\n"
        "/dev/md3 /volume2 btrfs ro,relatime 0 0\n"
        "/dev/md2 /volume1/share ext4 rw 0 0\n"
        "none /volume1/@union aufs rw,si=1 0 0\n"
        "/dev/md4 /volume\\040space ext4 rw 0 0\n");
    struct Case {
        const char *name;
        const char *prefix;
        int flags;
        bool noFilter;
        std::vector<std::string> want;
    };
    // "read-write" drops only /volume2, whose options begin with ro. "both" gives the same list as
    // no flags. The last case shows that flags filter even when the prefix is null.
    const Case cases[] = {
        {"no filter",
         nullptr,
         0,
         true,
         {"/", "/volume1", "/volumeUSB1", "/volume2", "/volume1/share", "/volume space"}},
        {"prefix, every mount",
         "/volume",
         0,
         false,
         {"/volume1", "/volumeUSB1", "/volume2", "/volume1/share", "/volume space"}},
        {"read-write",
         "/volume",
         FS_PATH_FILTER_RW,
         false,
         {"/volume1", "/volumeUSB1", "/volume1/share", "/volume space"}},
        {"read-only", "/volume", FS_PATH_FILTER_RO, false, {"/volume2"}},
        {"both",
         "/volume",
         FS_PATH_FILTER_RW | FS_PATH_FILTER_RO,
         false,
         {"/volume1", "/volumeUSB1", "/volume2", "/volume1/share", "/volume space"}},
        {"narrow prefix", "/volume1", 0, false, {"/volume1", "/volume1/share"}},
        {"flags without prefix", nullptr, FS_PATH_FILTER_RO, false, {"/volume2"}},
    };
    for (const Case &c : cases) {
        // The same list_ is reused, so it is emptied first; otherwise one case's paths would add
        // to the next.
        KLIBCSzListRemoveAll(list_);
        FS_PATH_FILTER filter{c.prefix, c.flags};
        // For "no filter" a null filter is passed, not the zeroed one, and this is the only case
        // that also lists "/".
        EXPECT_EQ(KELOFSPathEnum(c.noFilter ? nullptr : &filter, &list_), 0) << c.name;
        EXPECT_EQ(Items(), c.want) << c.name;
    }
}

// No proc/mounts exists yet, so the first call fails. After the table is written, a null list or a
// null pointer to the list still fails.
TEST_F(FakeMountTable, EnumerationFailures) {
    FS_PATH_FILTER filter{nullptr, 0};
    EXPECT_EQ(KELOFSPathEnum(&filter, &list_), -1);  // no mount table
    WriteMounts("/dev/md2 /volume1 ext4 rw 0 0\n");
    PKLIBSZLIST none = nullptr;
    EXPECT_EQ(KELOFSPathEnum(&filter, &none), -1);
    EXPECT_EQ(KELOFSPathEnum(&filter, nullptr), -1);
}

// Paths here are real directories, so statfs works; the type names decide the codes.
TEST_F(FakeMountTable, InfoSlotsFollowTheList) {
    std::string ext4 = data_.path().string();
    // Write returns the path of the file it made, and cutting at the last '/' leaves its
    // directory. This is how the g, u and c directories are made real.
    std::string gluster = data_.Write("g/.keep", "");
    gluster = gluster.substr(0, gluster.rfind('/'));
    std::string unionDir = data_.Write("u/.keep", "");
    unionDir = unionDir.substr(0, unionDir.rfind('/'));
    std::string corrupt = data_.Write("c/.keep", "");
    corrupt = corrupt.substr(0, corrupt.rfind('/'));
    // Never created, so statfs on this mount point fails.
    std::string absent = ext4 + "/absent";
    WriteMounts("devA " + ext4 + " ext4 rw,relatime 0 0\n" +
                "devP /proc proc rw 0 0\n" +                       // unknown file system
                "devU " + unionDir + " aufs rw 0 0\n" +            // union mounts never count
                "devG1 " + gluster + " ext4 rw 0 0\n" +            //
                "devG2 " + gluster + " fuse.glusterfs ro 0 0\n" +  // hides the one above
                "devC " + corrupt + " ext4 rw,errors=corrupt 0 0\n" + "devX " + absent +
                " ext4 rw 0 0\n");  // statfs fails
    // Out of mount-table order, so the search has to wrap around.
    const std::vector<std::string> paths = {corrupt,  gluster, "/proc", "/nowhere",
                                            unionDir, absent,  ext4};
    // The order differs from the table: corrupt, the second-to-last table line, comes first.
    for (const auto &p : paths) ASSERT_GE(KLIBCSzListPush(&list_, p.c_str()), 0);

    FS_INFO **infos = nullptr;
    // Three of seven slots are filled. Skipped are /proc (a type with no code), /nowhere (not in
    // the table), the aufs dir and the absent path.
    EXPECT_EQ(FSInfoGetAll(list_, &infos), 3);
    ASSERT_NE(infos, nullptr);
    struct Want {
        const char *device;  // nullptr: empty slot
        int fsType;
        int state;
    };
    // devC is rw, but errors=corrupt makes it READONLY. For gluster the later fuse.glusterfs line,
    // which is ro, replaces devG1's ext4.
    const Want want[] = {{"devC", FS_TYPE_EXT4, FS_STATE_READONLY},
                         {"devG2", FS_TYPE_GLUSTERFS, FS_STATE_READONLY},
                         {nullptr, 0, 0},
                         {nullptr, 0, 0},
                         {nullptr, 0, 0},
                         {nullptr, 0, 0},
                         {"devA", FS_TYPE_EXT4, FS_STATE_NORMAL}};
    for (size_t i = 0; i < paths.size(); ++i) {
        if (want[i].device == nullptr) {
            EXPECT_EQ(infos[i], nullptr) << paths[i];
            continue;
        }
        ASSERT_NE(infos[i], nullptr) << paths[i];
        EXPECT_EQ(infos[i]->szPath, paths[i]);
        EXPECT_STREQ(infos[i]->szDevice, want[i].device);
        EXPECT_EQ(infos[i]->fsType, want[i].fsType) << paths[i];
        EXPECT_EQ(infos[i]->state, want[i].state) << paths[i];
        // These are nonzero only because statfs ran on real directories.
        EXPECT_GT(infos[i]->totalBytes, 0u);
        EXPECT_GT(infos[i]->totalInodes, 0u);
        // Each filled slot is freed on its own, and the slot array itself with std::free.
        KELOFSInfoFree(infos[i]);
    }
    std::free(infos);
}

// No mount table is written here. Each out-pointer is preset to 0x1 so the test can see that a
// failure writes nullptr back. Null inputs, KELOFSInfoFree(nullptr) and an unknown path all come
// back as -1, no crash, or 0 bytes.
TEST_F(FakeMountTable, InfoFailures) {
    FS_INFO **infos = reinterpret_cast<FS_INFO **>(0x1);
    EXPECT_EQ(FSInfoGetAll(list_, &infos), -1);  // no mount table
    EXPECT_EQ(infos, nullptr);
    EXPECT_EQ(FSInfoGetAll(nullptr, &infos), -1);
    EXPECT_EQ(FSInfoGetAll(list_, nullptr), -1);
    FS_INFO *info = reinterpret_cast<FS_INFO *>(0x1);
    EXPECT_EQ(KELOFSInfoGet("/", &info), -1);
    EXPECT_EQ(info, nullptr);
    EXPECT_EQ(KELOFSInfoGet(nullptr, &info), -1);
    KELOFSInfoFree(nullptr);
    EXPECT_EQ(KELOFSGetFSAvailSize(nullptr), 0u);
    EXPECT_EQ(KELOFSGetFSAvailSize("/nonexistent/path"), 0u);
}

}  // namespace
