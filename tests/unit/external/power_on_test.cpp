/*
 * Checks the hardware-command paths of the external API. A power-on schedule goes to the BIOS
 * device as two requests: the schedule, then a switch command. A single command goes either to
 * that device or, when the configuration file enables the second serial port, to the port as a few
 * bytes. RecordingBios stands in for the device and records each request with its argument bytes,
 * while the Uart fixture links the port's device name under the test root to a pseudo-terminal and
 * reads back what arrives. Each test builds its SysRoot first, since the device file and the
 * configuration file are written under it.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "internal/base/log.h"
#include "kelo/err.h"
#include "kelo/external.h"
#include "unit/external/recording_bios.h"
#include "unit/log_capture.h"
#include "unit/sys_root.h"

using kelo::testing::LogCapture;
using kelo::testing::RecordingBios;
using kelo::testing::ScopedTz;
using kelo::testing::SysRoot;

namespace {

// One time zone: the TZ string in force while the schedule is set, an entry in local time, and the
// UTC entry the BIOS must receive for it.
struct ZoneCase {
    const char *name;
    const char *tz;
    KELOPowerOnEntry local;
    KELOPowerOnEntry utc;
};

class AutoPowerOnZone : public ::testing::TestWithParam<ZoneCase> {};

TEST_P(AutoPowerOnZone, EntriesMoveFromLocalTimeToUtc) {
    // For QuarterEastBorrowsAnHour, 00:30 on Monday less 5:45 borrows an hour for the minutes and
    // crosses midnight, giving 18:45 on Sunday (0x02 becomes 0x01).
    const ZoneCase &c = GetParam();
    SysRoot root;
    RecordingBios bios(root);
    ScopedTz tz(c.tz);
    KELOPowerOnSchedule s{};
    s.count = 2;
    s.enabled = 1;
    s.entries[0] = c.local;
    s.entries[1] = c.local;
    s.entries[2] = c.local;  // beyond the count: passed as it is
    // Success means exactly two requests: first the schedule, made on a device opened read-write,
    // then the switch command.
    ASSERT_EQ(KELOAutoPowerOnHwSet(&s), 0);

    ASSERT_EQ(bios.requests.size(), 2u);
    EXPECT_EQ(bios.requests[0].number, 0xC1344B13u);
    EXPECT_TRUE(bios.requests[0].readWrite);
    KELOPowerOnSchedule sent = bios.ScheduleAt(0);
    // DaylightSaving keeps summer time from day 0 to the end of day 365, so its offset is two
    // hours west all year: 23:30 Saturday plus 2 hours is 01:30 Sunday.
    EXPECT_EQ(sent.count, 2);
    EXPECT_EQ(sent.enabled, 1);
    // For HalfHourEast, 02:10 less 5:30 is 20:40 of the day before, so Sunday's bit 0x01 becomes
    // Saturday's 0x40. For WestIntoNextDay, 20:15 plus 7 hours is 03:15 the next day, and each day
    // bit moves up one with wrap: 0x49 (bits 0, 3, 6) becomes 0x13 (bits 1, 4, 0).
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(sent.entries[i].hour, c.utc.hour) << i;
        EXPECT_EQ(sent.entries[i].minute, c.utc.minute) << i;
        EXPECT_EQ(sent.entries[i].weekdayMask, c.utc.weekdayMask) << i;
    }
    EXPECT_EQ(sent.entries[2].hour, c.local.hour);
    EXPECT_EQ(sent.entries[2].minute, c.local.minute);
    EXPECT_EQ(sent.entries[2].weekdayMask, c.local.weekdayMask);
    EXPECT_EQ(bios.requests[1].number, 0xC0904B01u);
    // An enabled schedule is followed by command 0x5700.
    EXPECT_EQ(bios.CommandAt(1).command, 0x5700);
}

// Entries are {minute, hour, weekday mask}.
INSTANTIATE_TEST_SUITE_P(
    Zones, AutoPowerOnZone,
    ::testing::Values(
        ZoneCase{"Utc", "UTC0", {10, 2, 0x01}, {10, 2, 0x01}},
        // 5:30 east: back across midnight, Sunday's bit wraps to Saturday's.
        ZoneCase{"HalfHourEast", "IST-5:30", {10, 2, 0x01}, {40, 20, 0x40}},
        ZoneCase{"QuarterEastBorrowsAnHour", "NPT-5:45", {30, 0, 0x02}, {45, 18, 0x01}},
        ZoneCase{"WestIntoNextDay", "XYZ7", {15, 20, 0x49}, {15, 3, 0x13}},
        ZoneCase{"HalfHourWestCarriesTheMinute", "NST3:30", {45, 23, 0x40}, {15, 3, 0x01}},
        // In daylight saving all year: three hours west, less the hour of summer time.
        ZoneCase{"DaylightSaving", "ABC3DEF2,0/0,J365/25", {30, 23, 0x40}, {30, 1, 0x01}}),
    [](const auto &info) { return std::string(info.param.name); });

// With enabled left at zero, the schedule reaches the BIOS byte for byte as passed, even in a zone
// with an offset, and the switch command is 0x5701 instead of 0x5700.
TEST(AutoPowerOn, DisabledScheduleIsPassedUnconverted) {
    SysRoot root;
    RecordingBios bios(root);
    ScopedTz tz("IST-5:30");
    KELOPowerOnSchedule s{};
    s.count = 1;
    s.entries[0] = {10, 2, 0x01};
    ASSERT_EQ(KELOAutoPowerOnHwSet(&s), 0);
    ASSERT_EQ(bios.requests.size(), 2u);
    EXPECT_EQ(bios.requests[0].arg, std::string(reinterpret_cast<const char *>(&s), sizeof s));
    EXPECT_EQ(bios.CommandAt(1).command, 0x5701);
}

TEST(AutoPowerOn, Failures) {
    SysRoot root;
    // A null schedule is refused before any device is touched.
    EXPECT_EQ(KELOAutoPowerOnHwSet(nullptr), -1);
    EXPECT_EQ(KLIBCErrGet(), ERR_BAD_PARAMETERS);
    KELOPowerOnSchedule s{};
    s.enabled = 1;
    // RecordingBios is not built yet, so there is no device file under the root and the call
    // fails.
    EXPECT_EQ(KELOAutoPowerOnHwSet(&s), -1) << "no BIOS device";

    RecordingBios bios(root);
    // The refused schedule request stops the call before the switch command is sent.
    bios.failing = 0xC1344B13;
    EXPECT_EQ(KELOAutoPowerOnHwSet(&s), -1);
    EXPECT_EQ(bios.requests.size(), 1u) << "no switch command after a refused schedule";
}

// Without the serial port enabled, each command goes to the BIOS as a 144-byte record. The length
// field keeps the caller's value, while the data field takes at most 127 bytes and a zero byte. So
// 200 bytes of data arrive as 127 'x' and a 0, with length still 200.
TEST(HwCommand, BiosRequestLayout) {
    SysRoot root;
    RecordingBios bios(root);
    std::string longData(200, 'x');
    ASSERT_EQ(KELOHwCommandSend(0x5205, 200, longData.data()), 0);
    ASSERT_EQ(KELOHwCommandSend(0x4002, 3, "abc"), 0);
    ASSERT_EQ(bios.requests.size(), 2u);
    EXPECT_EQ(bios.requests[0].number, 0xC0904B01u);
    EXPECT_EQ(bios.requests[0].arg.size(), 144u);
    kelo::BiosHwCommand first = bios.CommandAt(0);
    EXPECT_EQ(first.command, 0x5205);
    EXPECT_EQ(first.length, 200);
    EXPECT_EQ(std::string(first.data, 128), std::string(127, 'x') + '\0')
        << "127 bytes at most, the last always 0";
    kelo::BiosHwCommand second = bios.CommandAt(1);
    // Shorter data is padded with zero bytes.
    EXPECT_EQ(std::string(second.data, 5), std::string("abc\0\0", 5));

    // A negative length returns success without any request, and null data with a nonzero length
    // is an error. Null data with length 0 is accepted and does reach the device, which the
    // failing request at the end shows.
    EXPECT_EQ(KELOHwCommandSend(0x5205, -1, "x"), 0);
    EXPECT_EQ(KELOHwCommandSend(0x5205, 4, nullptr), -1);
    EXPECT_EQ(bios.requests.size(), 2u) << "neither reaches the device";
    bios.failing = 0xC0904B01;
    EXPECT_EQ(KELOHwCommandSend(0x5205, 0, nullptr), -1);
}

// A pseudo-terminal standing in for the second serial port, on a platform that has one.
class Uart : public ::testing::Test {
  protected:
    void SetUp() override {
        // Enabling the second serial port sends commands to the port instead of the BIOS.
        root.Write("etc.defaults/keloinfo.conf", "supportuart2=\"yes\"\n");
        // The pseudo-terminal must be granted and unlocked before its slave side can be opened.
        master = ::posix_openpt(O_RDWR | O_NOCTTY);
        ASSERT_GE(master, 0);
        ASSERT_EQ(::grantpt(master), 0);
        ASSERT_EQ(::unlockpt(master), 0);
        std::string slave = ::ptsname(master);
        // Held open so that nothing written is lost when the sender closes its end.
        slaveHold = ::open(slave.c_str(), O_RDWR | O_NOCTTY);
        ASSERT_GE(slaveHold, 0);
        // The library reaches the pseudo-terminal through /dev/ttyS1 under the test root.
        std::filesystem::create_symlink(slave, root.At("/dev/ttyS1"));
    }
    void TearDown() override {
        ::close(slaveHold);
        ::close(master);
    }
    // Collects every byte written so far, stopping once nothing arrives for 200 ms, so a call's
    // output is read only after the sender has fallen quiet.
    std::string Received() {
        std::string got;
        pollfd p{master, POLLIN, 0};
        char buf[64];
        while (::poll(&p, 1, 200) > 0) {
            ssize_t n = ::read(master, buf, sizeof buf);
            if (n <= 0) break;
            got.append(buf, static_cast<size_t>(n));
        }
        return got;
    }
    SysRoot root;
    int master = -1;
    int slaveHold = -1;
};

// Each command is sent with three bytes of data, yet only the command's own bytes reach the port.
// Commands missing from the table send a single zero byte, and some numbers from other ranges
// share the bytes of 0x52xx commands.
TEST_F(Uart, CommandBytes) {
    struct {
        int command;
        std::string bytes;
    } cases[] = {
        {0x4002, "4"},
        {0x4003, "5"},
        {0x5100, "B"},
        {0x5101, "@"},
        {0x5102, "A"},
        {0x5200, "8"},
        {0x5201, ":"},
        {0x5202, ";"},
        {0x5203, "7"},
        {0x5204, "9"},
        {0x5205, "LA1"},
        {0x5206, "LA2"},
        {0x5207, "LA3"},
        {0x5208, std::string(1, '\0')},  // unknown
        {0x5400, "1"},
        {0x5500, "q"},
        {0x5600, "p"},
        {0x5700, "s"},
        {0x5701, "r"},
        {0x5800, "u"},
        {0x5801, "t"},
        {0x0812, "8"},
        {0x1000, "8"},
        {0x0977, ";"},
        {0x1101, ";"},
        {0x1201, std::string(1, '\0')},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(KELOHwCommandSend(c.command, 3, "xyz"), 0) << std::hex << c.command;
        EXPECT_EQ(Received(), c.bytes) << std::hex << c.command << ": data is never sent";
    }
}

// These two commands take at least 1200 ms and 600 ms, so the time is measured around the whole
// call.
TEST_F(Uart, PausesBeforeSomeCommands) {
    for (auto [command, bytes, pause] :
         {std::tuple{0x5301, "3", 1200}, std::tuple{0x5302, "2", 600}}) {
        auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(KELOHwCommandSend(command, 0, nullptr), 0);
        auto took = std::chrono::steady_clock::now() - start;
        EXPECT_GE(took, std::chrono::milliseconds(pause));
        EXPECT_EQ(Received(), bytes);
    }
}

// After any command the port is raw: 9600 baud, eight data bits, no parity, one stop bit, no
// hardware or software flow control, modem lines ignored, and no local modes such as echo or line
// editing.
TEST_F(Uart, PortIsSetUpRaw) {
    EXPECT_EQ(KELOHwCommandSend(0x5400, 0, nullptr), 0);
    struct termios tio;
    ASSERT_EQ(::tcgetattr(slaveHold, &tio), 0);
    EXPECT_EQ(::cfgetospeed(&tio), static_cast<speed_t>(B9600));
    EXPECT_EQ(tio.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
    EXPECT_EQ(tio.c_cflag & (PARENB | CSTOPB | CRTSCTS), 0u);
    EXPECT_NE(tio.c_cflag & CLOCAL, 0u);
    EXPECT_EQ(tio.c_iflag & (IXON | IXOFF), 0u);
    EXPECT_EQ(tio.c_lflag, 0u);
    // An invalid descriptor is refused.
    EXPECT_EQ(KELOUart2Setup(-1), -1);
}

// A disabled schedule still goes to the BIOS, but its switch command leaves on the port as 'r', so
// the BIOS sees a single request.
TEST_F(Uart, DisabledScheduleEndsWithR) {
    RecordingBios bios(root);
    KELOPowerOnSchedule s{};
    ASSERT_EQ(KELOAutoPowerOnHwSet(&s), 0);
    EXPECT_EQ(bios.requests.size(), 1u) << "the schedule on the BIOS, the switch on the port";
    EXPECT_EQ(Received(), "r");
}

TEST_F(Uart, MissingPortIsReported) {
    LogCapture log;
    // Removing the link makes opening the port fail with ENOENT, which the log reports as error 2,
    // and the command fails.
    std::filesystem::remove(root.At("/dev/ttyS1"));
    EXPECT_EQ(KELOHwCommandSend(0x5205, 0, nullptr), -1);
    EXPECT_NE(log.text.find("open uart2 error, error=(2)"), std::string::npos) << log.text;
}

// Only the value yes, with or without double quotes, enables the port. The comparison is
// case-sensitive, and a missing file or key means no.
TEST(Uart2Supported, ExactlyYesAndReadOnce) {
    struct {
        const char *conf;
        int expected;
    } cases[] = {
        {"supportuart2=\"yes\"\n", 1}, {"supportuart2=yes\n", 1}, {"supportuart2=\"YES\"\n", 0},
        {"supportuart2=\"no\"\n", 0},  {"other=\"yes\"\n", 0},    {nullptr, 0},
    };
    for (const auto &c : cases) {
        SysRoot root;
        if (c.conf != nullptr) root.Write("etc.defaults/keloinfo.conf", c.conf);
        EXPECT_EQ(KELOUart2Supported(), c.expected) << (c.conf ? c.conf : "no file");
        // Rewrites the file so it gives the opposite answer. The second call must still return the
        // first answer, since the value is read only once.
        root.Write("etc.defaults/keloinfo.conf", c.expected ? "" : "supportuart2=yes\n");
        EXPECT_EQ(KELOUart2Supported(), c.expected) << "kept for the life of the process";
    }
}

}  // namespace
