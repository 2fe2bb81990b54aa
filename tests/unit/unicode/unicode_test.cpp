#include <gtest/gtest.h>
#include <unicode/ustring.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "kelo/err.h"
#include "kelo/list.h"

namespace {

struct CaseCmpCase {
    const char *a;
    const char *b;
    int want;
    const char *why;
};

// Upper-casing folds the case (including expansions such as ß to SS); the root
// collator then orders the rest, so accents still count.
TEST(UnicodeCaseCmp, RootCollatorOnUpperCasedText) {
    const CaseCmpCase cases[] = {
        {"straße", "STRASSE", 0, "ß upper-cases to SS"},
        {"ΟΔΟΣ", "οδος", 0, "Greek final sigma"},
        {"ς", "σ", 0, "both sigmas upper-case to Σ"},
        {"ı", "i", 0, "dotless i upper-cases to I, like i"},
        {"i", "İ", -1, "dotted capital I stays apart in the root locale"},
        {"İ", "I", 1, "dotted capital I sorts after I"},
        {"ﬁ", "FI", 0, "ligature expands"},
        {"Ä", "ä", 0, "plain case difference"},
        {"e", "É", -1, "accents still count"},
        {"é", "E", 1, "accents still count"},
        {"abc", "ABD", -1, "ASCII"},
        {"b", "A", 1, "ASCII"},
        {"", "", 0, "empty"},
    };
    for (const CaseCmpCase &c : cases) {
        EXPECT_EQ(KLIBCUnicodeUTF8StrCaseCmp(c.a, c.b), c.want)
            << c.a << " / " << c.b << ": " << c.why;
    }
}

TEST(UnicodeCaseCmp, Failures) {
    KLIBCErrSet(0, nullptr, 0);
    EXPECT_EQ(KLIBCUnicodeUTF8StrCaseCmp(nullptr, "a"), -2);
    EXPECT_EQ(KLIBCErrGet(), ERR_BAD_PARAMETERS);
    EXPECT_EQ(KLIBCUnicodeUTF8StrCaseCmp("a", "\xc3("), -2);  // broken UTF-8
    EXPECT_EQ(KLIBCErrGet(), ERR_UNICODE_FAILED);
}

TEST(UnicodeCollator, OneSharedRootCollator) {
    UCollator *first = KLIBCUnicodeOpenCollator();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(KLIBCUnicodeOpenCollator(), first);
}

TEST(UnicodeUTF8Upper, ReportsLengthAndCopiesOnlyWhatFits) {
    char buf[16];
    std::memset(buf, 'Z', sizeof buf);
    EXPECT_EQ(KLIBCUnicodeUTF8StrUpper("straße", buf, sizeof buf), 7);
    EXPECT_STREQ(buf, "STRASSE");

    // Exactly the length: no room for the terminator, so nothing but an empty text.
    EXPECT_EQ(KLIBCUnicodeUTF8StrUpper("straße", buf, 7), 7);
    EXPECT_STREQ(buf, "");
    EXPECT_EQ(KLIBCUnicodeUTF8StrUpper("straße", buf, 8), 7);
    EXPECT_STREQ(buf, "STRASSE");

    // Size 0 only asks for the length.
    EXPECT_EQ(KLIBCUnicodeUTF8StrUpper("ΐ", nullptr, 0), 6);

    std::strcpy(buf, "old");
    EXPECT_EQ(KLIBCUnicodeUTF8StrUpper("", buf, sizeof buf), 0);
    EXPECT_STREQ(buf, "");
}

TEST(UnicodeUTF8Upper, Failures) {
    char buf[8];
    EXPECT_EQ(KLIBCUnicodeUTF8StrUpper(nullptr, buf, 8), -1);
    EXPECT_EQ(KLIBCErrGet(), ERR_BAD_PARAMETERS);
    EXPECT_EQ(KLIBCUnicodeUTF8StrUpper("a", buf, -1), -1);
    EXPECT_EQ(KLIBCUnicodeUTF8StrUpper("a", nullptr, 8), -1);
    EXPECT_EQ(KLIBCUnicodeUTF8StrUpper("\xff", buf, 8), -1);
    EXPECT_EQ(KLIBCErrGet(), ERR_UNICODE_FAILED);
}

// U+0390 upper-cases to three UTF-16 units: the buffer must be replaced, and the
// result must stay terminated even when it would exactly fill the old buffer.
TEST(UnicodeUTF16Upper, GrowsTheBufferWhenTheResultDoesNotFit) {
    const UChar source[] = {0x0390, 0};
    const UChar want[] = {0x0399, 0x0308, 0x0301, 0};
    for (int capacity : {1, 3, 8}) {
        auto *buffer = static_cast<UChar *>(std::malloc(sizeof(UChar) * capacity));
        ASSERT_NE(buffer, nullptr);
        EXPECT_EQ(KLIBCUnicodeUTF16StrUpper(source, &buffer, capacity), 3) << capacity;
        EXPECT_EQ(u_strcmp(buffer, want), 0) << capacity;
        std::free(buffer);
    }
}

TEST(UnicodeUTF16Upper, BadArguments) {
    const UChar source[] = {'a', 0};
    auto *buffer = static_cast<UChar *>(std::malloc(sizeof(UChar) * 4));
    EXPECT_EQ(KLIBCUnicodeUTF16StrUpper(nullptr, &buffer, 4), -1);
    EXPECT_EQ(KLIBCUnicodeUTF16StrUpper(source, nullptr, 4), -1);
    EXPECT_EQ(KLIBCUnicodeUTF16StrUpper(source, &buffer, 0), -1);
    EXPECT_EQ(KLIBCErrGet(), ERR_BAD_PARAMETERS);
    std::free(buffer);
}

}  // namespace
