// Operations that use standard containers inside keep their C contract when memory runs
// out: the operation's own failure result and ERR_OUT_OF_MEMORY, never an exception or
// an abort, and nothing changed.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

#include "kelo/err.h"
#include "kelo/file.h"
#include "kelo/list.h"
#include "unit/memory_cap.h"
#include "unit/temp_dir.h"

using kelo::testing::ReadFile;
using kelo::testing::TempDir;

namespace {

constexpr size_t kHeadroom = 8u << 20;  // less than any case below needs
constexpr size_t kBig = 64u << 20;

// Made before the cap is set: the operations' own copies of it are what must fail.
std::string g_hugeText;

struct OomCase {
    const char *name;
    // Runs the operation in the capped child; returns what did not hold.
    std::function<std::string(const TempDir &)> run;
};

std::string Expect(bool ok, const std::string &what) {
    return ok ? "" : what + "\n";
}

const OomCase kCases[] = {
    {"LineMatchOfAHugeText",
     [](const TempDir &) {
         std::string fail;
         int ret = KLIBCFileLineMatch(g_hugeText.c_str(), "needle", 0);
         fail += Expect(ret == 0, "result " + std::to_string(ret));
         fail +=
             Expect(KLIBCErrGet() == ERR_OUT_OF_MEMORY, "status " + std::to_string(KLIBCErrGet()));
         return fail;
     }},
    {"KeyValueLookupOfALargeFile",
     [](const TempDir &dir) {
         int ret = KLIBCFileGetKeyValue((dir / "big").c_str(), "k", nullptr, 0, 0);
         return Expect(ret == -1, "result " + std::to_string(ret)) +
                Expect(KLIBCErrGet() == ERR_OUT_OF_MEMORY, "status");
     }},
    {"KeyValueRewriteOfALargeFile",
     [](const TempDir &dir) {
         int ret = KLIBCFileSetKeyValue((dir / "big").c_str(), "k", "v", nullptr);
         return Expect(ret == -1, "result " + std::to_string(ret)) +
                Expect(KLIBCErrGet() == ERR_OUT_OF_MEMORY, "status");
     }},
    {"ListInsertOfAHugeText",
     [](const TempDir &) {
         PKLIBSZLIST list = KLIBCSzListAlloc(512);
         if (list == nullptr) return std::string("alloc");
         PKLIBSZLIST original = list;
         if (KLIBCSzListPush(&list, "first") != 0) return std::string("push");
         // The doublings a text this long needs go far beyond what the child may map.
         int ret = KLIBCSzListPush(&list, g_hugeText.c_str());
         std::string fail = Expect(ret == -1, "result " + std::to_string(ret));
         fail += Expect(KLIBCErrGet() == ERR_OUT_OF_MEMORY, "status");
         fail += Expect(list == original, "the caller's pointer moved");
         fail += Expect(list->nItem == 1 && std::strcmp(KLIBCSzListGet(list, 0), "first") == 0,
                        "the items changed");
         KLIBCSzListFree(list);
         return fail;
     }},
};

class OutOfMemory : public ::testing::TestWithParam<OomCase> {};

void PrintTo(const OomCase &c, std::ostream *os) {
    *os << c.name;
}

TEST_P(OutOfMemory, GivesTheErrorResultNeverAnAbort) {
    if (!kelo::testing::kCanCapMemory) GTEST_SKIP() << "no address-space cap under a sanitizer";
    TempDir dir;
    // Within the size the reader accepts, yet larger than the child may allocate twice.
    std::string value(7u << 20, 'v');
    dir.Write("big", "k=" + value + "\n");
    std::string before = ReadFile(dir / "big");
    g_hugeText.assign(kBig, 'a');
    kelo::testing::CappedOutcome out =
        kelo::testing::RunWithMemoryCap(kHeadroom, [&] { return GetParam().run(dir); });
    EXPECT_TRUE(out.exited) << "killed by signal " << out.signal;
    EXPECT_EQ(out.failures, "");
    EXPECT_TRUE(ReadFile(dir / "big") == before) << "the file is unchanged";
    g_hugeText = std::string();
}

INSTANTIATE_TEST_SUITE_P(Operations, OutOfMemory, ::testing::ValuesIn(kCases),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
