#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>

#include "internal/base/err_state.h"
#include "kelo/err.h"

// One process-wide record: the last failure wins and success never clears it.
TEST(ErrStatus, KeepsLastFailureUntilOverwritten) {
    KLIBCErrSet(ERR_OPEN_FAILED, "first.cpp", 10);
    KLIBCErrSet(ERR_NOT_FOUND, "second.cpp", 20);
    EXPECT_EQ(KLIBCErrGet(), ERR_NOT_FOUND);
    EXPECT_STREQ(KLIBCErrGetFile(), "second.cpp");
    EXPECT_EQ(KLIBCErrGetLine(), 20);
}

TEST(ErrStatus, MacroRecordsTheFailingStatement) {
    int line = __LINE__ + 1;
    KLIBC_ERR_SET(ERR_BAD_PARAMETERS);
    EXPECT_EQ(KLIBCErrGet(), 0x0D00);
    EXPECT_STREQ(KLIBCErrGetFile(), "err_status_test.cpp");
    EXPECT_EQ(KLIBCErrGetLine(), line);
}

// Callers print the status in their log lines whether or not a failure was recorded.
TEST(ErrStatus, UnsetStatusPrintsAnEmptyFileName) {
    kelo::ErrState saved = kelo::g_errState;
    kelo::g_errState = {0, nullptr, 0};
    char line[64];
    std::snprintf(line, sizeof line, "x " KLIBC_ERR_FMT, KLIBC_ERR_ARGS);
    kelo::g_errState = saved;
    EXPECT_STREQ(line, "x [0x0000 :0]");
}
