// The hardware model as the kernel reports it, with the cut rules the model table
// relies on.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "kelo/boot.h"
#include "unit/sys_root.h"

namespace {

// With size 32, at most 31 characters are stored plus the NUL. Only the first line is kept, with
// its line end, and it is cut at the first "-j". In "-j beyond the buffer", 31 x's fill the
// buffer, so the "-j" is never seen.
TEST(HwVersionGet, KeepsTheLineEndAndCutsAtTheFirstDashJ) {
    struct Case {
        const char *fault;
        std::string file;  // the kernel file's content
        int size;
        int result;
        std::string model;
    } cases[] = {
        {"plain model", "QN480+", 32, 0, "QN480+"},
        {"line end is kept", "QN480+\n", 32, 0, "QN480+\n"},
        {"suffix after -j is cut", "QN480+-j2\n", 32, 0, "QN480+"},
        {"first -j wins", "A-jB-jC", 32, 0, "A"},
        {"only the first line", "KS1621+\nsecond\n", 32, 0, "KS1621+\n"},
        {"cut to the buffer", std::string(40, 'x'), 32, 0, std::string(31, 'x')},
        {"-j beyond the buffer stays", std::string(31, 'x') + "-j", 32, 0, std::string(31, 'x')},
        {"empty file", "", 32, -1, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.fault);
        kelo::testing::SysRoot root;
        root.Write("proc/sys/kernel/kelo_hw_version", c.file);
        char buf[64];
        // Filling with 'Z' makes a missing terminator show up as trailing Zs in the string
        // compare.
        std::memset(buf, 'Z', sizeof buf);
        EXPECT_EQ(KELOHwVersionGet(buf, c.size), c.result);
        if (c.result == 0) {
            EXPECT_EQ(std::string(buf), c.model);
        }
    }
}

// Without the kernel file the call returns -1; with the file present, a null buffer still returns
// -1.
TEST(HwVersionGet, MissingFileOrBufferFails) {
    kelo::testing::SysRoot root;
    char buf[32];
    EXPECT_EQ(KELOHwVersionGet(buf, sizeof buf), -1);
    root.Write("proc/sys/kernel/kelo_hw_version", "QN480+");
    EXPECT_EQ(KELOHwVersionGet(nullptr, 32), -1);
}

}  // namespace
