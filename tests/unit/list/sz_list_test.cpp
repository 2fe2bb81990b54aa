/*
 * Tests the string list held in one allocated block. The header comes first, the item pointers
 * grow upward after it, the string bytes are packed downward from the end, and the final byte is a
 * shared empty string that gap items point to. Insert and Push take the address of the list
 * pointer because growth may move the block, so ListOwner hands out that address and frees
 * whatever block is current. ExpectLayout checks the block's invariants after each change. The
 * tests cover allocation, gaps, growth with compaction, removal and lookup, sorted modes, argument
 * checks, overflow refusal and joining into a bounded buffer.
 */
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "kelo/err.h"
#include "kelo/list.h"

namespace {

// The offset of the pointer array is the header size, so a fresh block has cbSize - kHeader free
// bytes; the slot arithmetic below counts 8 bytes per pointer.
constexpr int kHeader = static_cast<int>(offsetof(KLIBSZLIST, pszItem));

// Owns a list for one test; insertions go through Ref().
class ListOwner {
  public:
    // The size goes to KLIBCSzListAlloc unchanged; zero or a negative size still yields a 512-byte
    // block.
    explicit ListOwner(int size = 0) : list_(KLIBCSzListAlloc(size)) {}
    ~ListOwner() { KLIBCSzListFree(list_); }
    // Copying is deleted, so only one owner frees the block.
    ListOwner(const ListOwner &) = delete;
    ListOwner &operator=(const ListOwner &) = delete;
    // Pass this to any call that may grow the list; afterwards read through get() or ->, because a
    // pointer saved earlier may refer to the freed block.
    PKLIBSZLIST *Ref() { return &list_; }
    PKLIBSZLIST get() const { return list_; }
    PKLIBSZLIST operator->() const { return list_; }

    std::vector<std::string> Items() const {
        std::vector<std::string> out;
        for (int i = 0; i < list_->nItem; ++i) out.emplace_back(list_->pszItem[i]);
        return out;
    }

  private:
    PKLIBSZLIST list_;
};

// The layout rules every list must keep: one block, pointers up from the header,
// strings down from the end, the last byte the shared empty string.
void ExpectLayout(const KLIBSZLIST *l) {
    const char *base = reinterpret_cast<const char *>(l);
    const char *end = base + l->cbSize;
    EXPECT_EQ(l->szEmpty, end - 1);
    EXPECT_EQ(*l->szEmpty, '\0');
    // cbFree is exactly the gap between the first unused slot and the lowest string byte.
    EXPECT_EQ(l->cbFree, l->pszStrTop - reinterpret_cast<const char *>(&l->pszItem[l->nItem]));
    EXPECT_GE(l->cbFree, 0);
    for (int i = 0; i < l->nItem; ++i) {
        const char *item = l->pszItem[i];
        // Gap items point at the shared last byte rather than into the string area, so the range
        // check skips them.
        if (item == l->szEmpty) continue;
        EXPECT_GE(item, l->pszStrTop) << "item " << i;
        EXPECT_LT(item + std::strlen(item), end) << "item " << i;
    }
}

TEST(SzList, AllocGivesAtLeast512EmptyBytes) {
    // Sizes 0, -5 and 100 are all raised to 512, and 1024 is kept as asked.
    for (int size : {0, -5, 100, 512}) {
        ListOwner l(size);
        ASSERT_NE(l.get(), nullptr);
        EXPECT_EQ(l->cbSize, 512);
        EXPECT_EQ(l->nItem, 0);
        EXPECT_EQ(l->nSortMode, KLIBC_SZLIST_SORT_NONE);
        EXPECT_EQ(l->cbFree, 512 - kHeader);
        ExpectLayout(l.get());
    }
    ListOwner big(1024);
    EXPECT_EQ(big->cbSize, 1024);
}

TEST(SzList, InsertBeyondTheEndFillsGapItems) {
    ListOwner l;
    // Index 3 on an empty list makes items 0 to 2 gaps and returns 3.
    ASSERT_EQ(KLIBCSzListInsert(l.Ref(), 3, "x"), 3);
    ASSERT_EQ(l->nItem, 4);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(l->pszItem[i], l->szEmpty);
        EXPECT_STREQ(KLIBCSzListGet(l.get(), i), "");
    }
    EXPECT_STREQ(KLIBCSzListGet(l.get(), 3), "x");
    // Header, four slots and "x" with its terminator.
    EXPECT_EQ(l->cbFree, 512 - kHeader - 4 * 8 - 2);
    // The four slots and "x" take 34 bytes beyond the header.
    ExpectLayout(l.get());

    // Inserting inside shifts the rest up, gaps included.
    EXPECT_EQ(KLIBCSzListInsert(l.Ref(), 1, "y"), 1);
    EXPECT_EQ(l.Items(), (std::vector<std::string>{"", "y", "", "", "x"}));
    // InsertFirst returns index 0, and Push returns the new last index, 6 of seven items.
    EXPECT_EQ(KLIBCSzListInsertFirst(l.Ref(), "first"), 0);
    EXPECT_EQ(KLIBCSzListPush(l.Ref(), "last"), 6);
    EXPECT_EQ(l.Items(), (std::vector<std::string>{"first", "", "y", "", "", "x", "last"}));
    ExpectLayout(l.get());
}

TEST(SzList, LongStringsDoubleTheBlockAndKeepEarlierItems) {
    ListOwner l;
    PKLIBSZLIST before = l.get();
    ASSERT_EQ(KLIBCSzListPush(l.Ref(), "one"), 0);
    ASSERT_EQ(KLIBCSzListInsert(l.Ref(), 2, "three"), 2);
    std::string longText(3000, 'L');
    ASSERT_EQ(KLIBCSzListInsert(l.Ref(), 1, longText.c_str()), 1);
    // "one" and "three" fit, but the 3001 bytes of the long string force reallocation, so the
    // block address changes.
    EXPECT_NE(l.get(), before);
    EXPECT_EQ(l->cbSize, 4096);  // 512 -> 1024 -> 2048 -> 4096
    EXPECT_EQ(l.Items(), (std::vector<std::string>{"one", longText, "", "three"}));
    // After the move, the gap item points to the new block's last byte, not the old one.
    EXPECT_EQ(l->pszItem[2], l->szEmpty);
    ExpectLayout(l.get());

    // Many short items grow the block too.
    for (int i = 0; i < 500; ++i)
        ASSERT_EQ(KLIBCSzListPush(l.Ref(), std::to_string(i).c_str()), i + 4);
    // With four items already present, the 500 pushes fill indexes 4 to 503.
    EXPECT_STREQ(KLIBCSzListGet(l.get(), 503), "499");
    ExpectLayout(l.get());
}

TEST(SzList, GrowthCompactsRemovedStrings) {
    ListOwner l;
    std::string filler(100, 'f');
    for (int i = 0; i < 4; ++i) ASSERT_GE(KLIBCSzListPush(l.Ref(), filler.c_str()), 0);
    // Removing gives back only the slots; the strings' bytes stay used.
    for (int i = 0; i < 3; ++i) ASSERT_NE(KLIBCSzListRemoveFirst(l.get()), nullptr);
    EXPECT_EQ(l->cbFree, 512 - kHeader - 8 - 4 * 101);
    // The remaining free space is 100 - kHeader bytes, less than the 8 + 101 a fifth filler needs,
    // so this push doubles the block.
    ASSERT_EQ(KLIBCSzListPush(l.Ref(), filler.c_str()), 1);  // needs growth
    EXPECT_EQ(l->cbSize, 1024);
    // After growth only the two live strings are counted; the bytes of the three removed strings
    // are not carried over.
    EXPECT_EQ(l->cbFree, 1024 - kHeader - 2 * 8 - 2 * 101);
    ExpectLayout(l.get());
}

TEST(SzList, RemoveAndFind) {
    ListOwner l;
    for (const char *s : {"a", "b", "c", "b"}) ASSERT_GE(KLIBCSzListPush(l.Ref(), s), 0);
    // Find returns the first match: "b" sits at 1 and 3, and 1 is returned.
    EXPECT_EQ(KLIBCSzListFind(l.get(), "b"), 1);
    const char *removed = KLIBCSzListRemove(l.get(), 1);
    ASSERT_NE(removed, nullptr);
    EXPECT_STREQ(removed, "b");  // still readable: the list has not grown
    // Removing index 1 shifts later items down, so the second "b" moves from 3 to 2.
    EXPECT_EQ(KLIBCSzListFind(l.get(), "b"), 2);
    EXPECT_STREQ(KLIBCSzListRemoveLast(l.get()), "b");
    EXPECT_EQ(KLIBCSzListFind(l.get(), "b"), -1);
    EXPECT_STREQ(KLIBCSzListRemoveFirst(l.get()), "a");
    EXPECT_EQ(l.Items(), (std::vector<std::string>{"c"}));
    ExpectLayout(l.get());

    // Gap items are never found, not even by the empty text.
    ASSERT_EQ(KLIBCSzListInsert(l.Ref(), 2, "z"), 2);
    // The list now holds "c", a gap and "z".
    EXPECT_EQ(KLIBCSzListFind(l.get(), ""), -1);
    EXPECT_EQ(KLIBCSzListFind(l.get(), "z"), 2);
}

TEST(SzList, RemoveAllKeepsBlockAndSortMode) {
    ListOwner l;
    l->nSortMode = KLIBC_SZLIST_SORT_BYTES;
    for (const char *s : {"x", "y"}) ASSERT_GE(KLIBCSzListPush(l.Ref(), s), 0);
    // RemoveAll gives back all string and slot space but keeps the block size and sort mode.
    KLIBCSzListRemoveAll(l.get());
    EXPECT_EQ(l->nItem, 0);
    EXPECT_EQ(l->cbFree, l->cbSize - kHeader);
    EXPECT_EQ(l->nSortMode, KLIBC_SZLIST_SORT_BYTES);
    ExpectLayout(l.get());
    // Both calls accept a null list.
    KLIBCSzListRemoveAll(nullptr);
    KLIBCSzListFree(nullptr);
}

// In a sorted mode the index argument is ignored and each item goes to its ordered place. Byte
// order puts "Apple" before "apple", and duplicates are kept.
TEST(SzList, SortedModesIgnoreTheIndex) {
    ListOwner bytes;
    bytes->nSortMode = KLIBC_SZLIST_SORT_BYTES;
    for (const char *s : {"pear", "Apple", "fig", "apple", "fig"}) {
        ASSERT_GE(KLIBCSzListInsert(bytes.Ref(), 0, s), 0);
    }
    EXPECT_EQ(bytes.Items(), (std::vector<std::string>{"Apple", "apple", "fig", "fig", "pear"}));
    EXPECT_EQ(KLIBCSzListFind(bytes.get(), "pear"), 4);
    EXPECT_EQ(KLIBCSzListFind(bytes.get(), "plum"), -1);
    // An index far beyond the end adds no gap items in a sorted list.
    EXPECT_EQ(KLIBCSzListInsert(bytes.Ref(), 100, "zz"), 5);
    // Five items plus "zz" make six, so no gaps were added.
    EXPECT_EQ(bytes->nItem, 6);

    ListOwner nocase;
    nocase->nSortMode = KLIBC_SZLIST_SORT_UNICODE_NOCASE;
    for (const char *s : {"Zebra", "äb", "ab", "Birne"}) {
        ASSERT_GE(KLIBCSzListPush(nocase.Ref(), s), 0);
    }
    // Case-insensitive Unicode order places "äb" right after "ab" and before "Birne".
    EXPECT_EQ(nocase.Items(), (std::vector<std::string>{"ab", "äb", "Birne", "Zebra"}));
    // Lookup is refused in this mode.
    EXPECT_EQ(KLIBCSzListFind(nocase.get(), "ab"), -1);
    EXPECT_EQ(KLIBCErrGet(), ERR_BAD_PARAMETERS);
}

TEST(SzList, BadArgumentsAreRejected) {
    ListOwner l;
    PKLIBSZLIST none = nullptr;
    struct Case {
        const char *name;
        int result;
    };
    // Each call runs while the table is built; the checks after it show that all of them returned
    // -1, that none added an item, and that the last one left ERR_BAD_PARAMETERS.
    const Case cases[] = {
        {"insert, null address", KLIBCSzListInsert(nullptr, 0, "a")},
        {"insert, null list", KLIBCSzListInsert(&none, 0, "a")},
        {"insert, null text", KLIBCSzListInsert(l.Ref(), 0, nullptr)},
        {"insert, negative index", KLIBCSzListInsert(l.Ref(), -1, "a")},
        {"push, null list", KLIBCSzListPush(&none, "a")},
        {"push, null text", KLIBCSzListPush(l.Ref(), nullptr)},
        {"insert first, null address", KLIBCSzListInsertFirst(nullptr, "a")},
        {"find, null text", KLIBCSzListFind(l.get(), nullptr)},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(c.result, -1) << c.name;
    }
    EXPECT_EQ(l->nItem, 0);
    EXPECT_EQ(KLIBCErrGet(), ERR_BAD_PARAMETERS);

    // The error is cleared so the next check shows that Get on an empty list set it itself.
    KLIBCErrSet(0, nullptr, 0);
    EXPECT_EQ(KLIBCSzListGet(l.get(), 0), nullptr);
    EXPECT_EQ(KLIBCErrGet(), ERR_BAD_PARAMETERS);
    EXPECT_EQ(KLIBCSzListGet(nullptr, 0), nullptr);
    EXPECT_EQ(KLIBCSzListRemove(l.get(), 0), nullptr);
    EXPECT_EQ(KLIBCSzListRemoveFirst(l.get()), nullptr);
    EXPECT_EQ(KLIBCSzListRemoveLast(nullptr), nullptr);
    ASSERT_EQ(KLIBCSzListPush(l.Ref(), "a"), 0);
    // With one item, indexes -1 and 1 are both out of range.
    EXPECT_EQ(KLIBCSzListGet(l.get(), -1), nullptr);
    EXPECT_EQ(KLIBCSzListRemove(l.get(), 1), nullptr);
}

TEST(SzList, AnImpossibleSizeFailsAndLeavesTheListAlone) {
    ListOwner l;
    ASSERT_EQ(KLIBCSzListPush(l.Ref(), "keep"), 0);
    PKLIBSZLIST before = l.get();
    // The gap items alone would need gigabytes; the size must not wrap around.
    EXPECT_EQ(KLIBCSzListInsert(l.Ref(), INT_MAX - 1, "x"), -1);
    EXPECT_EQ(KLIBCErrGet(), ERR_OUT_OF_MEMORY);
    EXPECT_EQ(l.get(), before);
    EXPECT_EQ(l.Items(), (std::vector<std::string>{"keep"}));
    ExpectLayout(l.get());
}

struct DumpCase {
    const char *name;
    std::vector<const char *> items;  // nullptr: a gap item
    const char *separator;
    int size;
    // The expected return: the joined length without the terminator, or -1 when it overflows.
    int result;
    const char *buffer;
};

// Lets gtest print only the case name when it reports a case.
void PrintTo(const DumpCase &c, std::ostream *os) {
    *os << c.name;
}

class SzListDump : public ::testing::TestWithParam<DumpCase> {};

TEST_P(SzListDump, JoinsWithinTheBuffer) {
    const DumpCase &c = GetParam();
    ListOwner l;
    for (size_t i = 0; i < c.items.size(); ++i) {
        // A nullptr entry is skipped, so the next insert at a higher index leaves a gap there.
        if (c.items[i] == nullptr) continue;
        ASSERT_GE(KLIBCSzListInsert(l.Ref(), static_cast<int>(i), c.items[i]), 0);
    }
    // The four spare 'Z' bytes past size show whether anything was written beyond the stated size.
    std::vector<char> buffer(static_cast<size_t>(c.size) + 4, 'Z');
    KLIBCErrSet(0, nullptr, 0);
    // For "a" and "b" joined by "," the result "a,b" needs 4 bytes with its terminator, so 3 is
    // returned. With size 3 only "a" is kept, -1 is returned and ERR_DUMP_OVERFLOW is set; an item
    // is written only when it fits whole.
    EXPECT_EQ(KLIBCSzListDump2Str(l.get(), c.separator, buffer.data(), c.size), c.result);
    EXPECT_STREQ(buffer.data(), c.buffer);
    EXPECT_EQ(KLIBCErrGet(), c.result < 0 ? ERR_DUMP_OVERFLOW : 0);
    // Nothing beyond size is touched.
    EXPECT_EQ(buffer[static_cast<size_t>(c.size)], 'Z');
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SzListDump,
    ::testing::Values(DumpCase{"fits", {"a", "b"}, ",", 4, 3, "a,b"},
                      DumpCase{"one byte short", {"a", "b"}, ",", 3, -1, "a"},
                      DumpCase{"first item too long", {"abc"}, ",", 3, -1, ""},
                      DumpCase{"empty list", {}, ",", 1, 0, ""},
                      DumpCase{"empty separator", {"a", "b", "c"}, "", 4, 3, "abc"},
                      DumpCase{"long separator", {"a", "b"}, " | ", 6, 5, "a | b"},
                      DumpCase{"gap items join empty", {nullptr, "b"}, ",", 3, 2, ",b"}),
    [](const auto &info) {
        std::string n = info.param.name;
        // Test names may hold only letters, digits and underscores, so "one byte short" becomes
        // "one_byte_short".
        for (char &ch : n) ch = std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
        return n;
    });

TEST(SzListDump, BadArguments) {
    ListOwner l;
    char buf[8];
    EXPECT_EQ(KLIBCSzListDump2Str(nullptr, ",", buf, 8), -1);
    EXPECT_EQ(KLIBCSzListDump2Str(l.get(), nullptr, buf, 8), -1);
    EXPECT_EQ(KLIBCSzListDump2Str(l.get(), ",", nullptr, 8), -1);
    // Size 0 is refused, while an empty list with size 1 succeeds and returns 0.
    EXPECT_EQ(KLIBCSzListDump2Str(l.get(), ",", buf, 0), -1);
    EXPECT_EQ(KLIBCErrGet(), ERR_BAD_PARAMETERS);
}

}  // namespace
