// Crash states built from a block log on plain files: which states a cut point gives,
// which of them are the same bytes, and what each one holds.
#include "sim/devices/crash_states.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "sim/devices/block_log_format.h"
#include "unit/temp_dir.h"

namespace {

using sim::BlockRecordKind;

// Model splits torn writes into sectors of this size, counted from the start of the write.
constexpr uint32_t kSector = 512;

struct Op {
    char kind;  // 'w' write, 'f' fsync, 'd' fdatasync, 'c' close
    uint64_t offset = 0;
    uint32_t length = 0;
    char fill = 0;
};
// A write of length bytes, all of them fill, at offset.
Op W(uint64_t offset, uint32_t length, char fill) {
    return {'w', offset, length, fill};
}
// Flush and close ops leave offset, length and fill at zero.
const Op F{'f'}, D{'d'}, C{'c'};

// What a state should hold: these ops' writes applied in order, one of them maybe only
// in the listed sectors.
struct Expect {
    // Must match the name the plan gives the state.
    std::string name;
    // Indices into the op list; flushes are never listed, only writes.
    std::vector<int> applied;
    // The index of the one write landed only in part, or -1 for none.
    int torn = -1;
    // Sector numbers counted from the torn write's own offset, not from the image start.
    std::vector<uint32_t> sectors;
};

// 16 sectors, each filled with its own letter, so a sector left old is told apart.
std::string Before() {
    std::string s;
    // 16 sectors of 512 make an 8192-byte image; sector 1 is all 'b'.
    for (int i = 0; i < 16; ++i) s.append(kSector, static_cast<char>('a' + i));
    return s;
}

// Starts from Before() and lays each listed write over it; the torn write lays only its listed
// sectors, so sectors {1,2} of W(4096,1536,'C') cover 4608 to 5631.
std::string Model(const std::vector<Op> &ops, const Expect &e) {
    std::string image = Before();
    for (int i : e.applied) {
        const Op &op = ops[i];
        std::string bytes(op.length, op.fill);
        if (i != e.torn) {
            image.replace(op.offset, op.length, bytes);
            continue;
        }
        for (uint32_t j : e.sectors) {
            // Sector j of the write begins j*512 bytes into it.
            uint64_t from = uint64_t{j} * kSector;
            image.replace(op.offset + from, std::min<uint64_t>(kSector, op.length - from),
                          bytes.substr(0, kSector));
        }
    }
    return image;
}

// Gives "" on success and error text otherwise, so tests can compare the result with "". The image
// size is that of Before(), 8192.
std::string WriteLog(const std::string &path, const std::vector<Op> &ops) {
    std::string error;
    auto writer = sim::BlockLogWriter::Create(path, Before().size(), &error);
    if (writer == nullptr) return error;
    for (const Op &op : ops) {
        bool ok = true;
        switch (op.kind) {
            case 'w':
                // The temporary string holds the fill bytes only until this call returns.
                ok = writer->AppendWrite(op.offset, std::string(op.length, op.fill).data(),
                                         op.length);
                break;
            case 'f':
                ok = writer->AppendFlush(BlockRecordKind::Fsync);
                break;
            case 'd':
                ok = writer->AppendFlush(BlockRecordKind::Fdatasync);
                break;
            case 'c':
                ok = writer->AppendFlush(BlockRecordKind::Close);
                break;
        }
        if (!ok) return "cannot append";
    }
    return "";
}

struct Case {
    const char *what;
    std::vector<Op> ops;
    // How many log records come before the cut, flushes included.
    size_t cut;
    // The bound handed to Plan on how many writes in flight it varies.
    size_t maxInFlight;
    // How many states the plan tried.
    size_t explored;
    // How many of them hold different bytes.
    size_t distinct;
    std::vector<Expect> states;  // in the order tried; every one when distinct is small
};

// Writes laid end to end, filled 'A', 'B' and so on; Disjoint(5, 512) puts them at 0, 512, 1024,
// 1536 and 2048.
std::vector<Op> Disjoint(int count, uint32_t length) {
    std::vector<Op> ops;
    for (int i = 0; i < count; ++i) ops.push_back(W(uint64_t(i) * length, length, char('A' + i)));
    return ops;
}

// clang-format off
const std::vector<Case> &Cases() {
    // Built once and shared with the instantiation below. Tally for the first case, K = 3 in
    // flight: 2 (all, none) + 3 single drops + 3 pair drops + 3 torn shapes = 11. The second case
    // cuts after W, C, W, F, W, so the flush makes writes 0 and 2 lasting, and the last write,
    // being one sector, torn equals all: 3 tried, 2 distinct.
    static const std::vector<Case> cases = {
        {"three in flight and no flush yet: every shape of loss",
         {W(0, 1024, 'A'), W(1024, 1024, 'B'), W(4096, 1536, 'C')}, 3, 8, 11, 11,
         {{"start + 3 in flight, all", {0, 1, 2}},
          {"start + 3 in flight, none", {}},
          {"start + 3 in flight, #1 dropped", {1, 2}},
          {"start + 3 in flight, #2 dropped", {0, 2}},
          {"start + 3 in flight, #3 dropped", {0, 1}},
          {"start + 3 in flight, #1 and #2 dropped", {2}},
          {"start + 3 in flight, #1 and #3 dropped", {1}},
          {"start + 3 in flight, #2 and #3 dropped", {0}},
          {"start + 3 in flight, last torn: sectors 0-0 of 3", {0, 1, 2}, 2, {0}},
          {"start + 3 in flight, last torn: sectors 1-2 of 3", {0, 1, 2}, 2, {1, 2}},
          {"start + 3 in flight, last torn: even sectors of 3", {0, 1, 2}, 2, {0, 2}}}},
        {"writes before a flush are on the medium; a close is no flush",
         {W(0, 512, 'A'), C, W(512, 512, 'B'), F, W(1024, 512, 'C'), W(2048, 512, 'D')}, 5, 8, 3, 2,
         {{"flush 1 + 1 in flight, all", {0, 2, 4}}, {"flush 1 + 1 in flight, none", {0, 2}}}},
        {"fdatasync is a flush; a cut right after it has nothing in flight",
         {W(0, 1024, 'A'), D, W(1024, 512, 'B')}, 2, 8, 1, 1,
         {{"flush 1 + 0 in flight, all", {0}}}},
        {"a dropped write that a later one covers leaves the same bytes",
         {W(0, 1024, 'A'), W(0, 1024, 'B')}, 2, 8, 8, 5,
         {{"start + 2 in flight, all", {0, 1}},
          {"start + 2 in flight, none", {}},
          {"start + 2 in flight, #2 dropped", {0}},
          {"start + 2 in flight, last torn: sectors 0-0 of 2", {0, 1}, 1, {0}},
          {"start + 2 in flight, last torn: sectors 1-1 of 2", {0, 1}, 1, {1}}}},
        {"a write of what was there already changes nothing", {W(512, 512, 'b')}, 1, 8, 3, 1,
         {{"start + 1 in flight, all", {0}}}},
        {"beyond the bound the earlier writes in flight are kept", Disjoint(5, 512), 5, 2, 5, 4,
         {{"start + 5 in flight (last 2 varied), all", {0, 1, 2, 3, 4}},
          {"start + 5 in flight (last 2 varied), none", {0, 1, 2}},
          {"start + 5 in flight (last 2 varied), #4 dropped", {0, 1, 2, 4}},
          {"start + 5 in flight (last 2 varied), #5 dropped", {0, 1, 2, 3}}}},
        // Of the 41, a write of two sectors torn in its even sectors is its first half.
        {"the bound caps the count at 2 + K + K(K-1)/2 + 3",
         Disjoint(12, 512 + 128), 12, 8, 41, 40,
         {{"start + 12 in flight (last 8 varied), all", {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}},
          {"start + 12 in flight (last 8 varied), none", {0, 1, 2, 3}}}},
        {"parts of sectors are told apart by the write they came from",
         {W(100, 200, 'A'), W(200, 824, 'B')}, 2, 8, 8, 6, {}},
    };
    // In the 'b' case, sector 1 already holds 'b', so all three tried states match the start. In
    // the five-write case only the last 2 vary, and the one-sector torn shape repeats "all": 5
    // tried, 4 distinct.
    return cases;
}
// clang-format on

class CrashStatesTest : public ::testing::TestWithParam<size_t> {};

// Each case writes its log, plans at the cut, checks the counts, builds each expected state
// against Model, then builds every distinct state to check that no two match.
TEST_P(CrashStatesTest, StatesAtTheCut) {
    const Case &c = Cases()[GetParam()];
    SCOPED_TRACE(c.what);
    kelo::testing::TempDir dir;
    std::string before = dir.Write("before.img", Before());
    ASSERT_EQ(WriteLog(dir / "log", c.ops), "");
    std::string error;
    auto states = sim::CrashStates::Open(before, dir / "log", &error);
    ASSERT_NE(states, nullptr) << error;
    sim::CrashStatePlan plan;
    // The directory given is where the plan may put its files, such as its base.
    ASSERT_TRUE(states->Plan(c.cut, {c.maxInFlight}, dir.path().string(), &plan, &error)) << error;
    EXPECT_EQ(plan.explored, c.explored);
    ASSERT_EQ(plan.distinct.size(), c.distinct);
    std::vector<std::string> names;
    for (const sim::CrashState &s : plan.distinct) names.push_back(s.name);

    for (size_t i = 0; i < c.states.size(); ++i) {
        const Expect &e = c.states[i];
        auto it = std::find(names.begin(), names.end(), e.name);
        ASSERT_NE(it, names.end()) << "no state " << e.name;
        // Order is checked only when the case lists every distinct state.
        if (c.states.size() == c.distinct) {
            EXPECT_EQ(names[i], e.name) << "in the order tried";
        }
        std::string path = dir / ("state" + std::to_string(i));
        // The name's position in names is its index in plan.distinct.
        ASSERT_TRUE(states->Build(plan, plan.distinct[it - names.begin()], path, &error)) << error;
        EXPECT_EQ(kelo::testing::ReadFile(path), Model(c.ops, e)) << e.name;
    }
    // States judged distinct really differ.
    std::vector<std::string> contents;
    for (size_t i = 0; i < plan.distinct.size(); ++i) {
        std::string path = dir / ("distinct" + std::to_string(i));
        ASSERT_TRUE(states->Build(plan, plan.distinct[i], path, &error)) << error;
        contents.push_back(kelo::testing::ReadFile(path));
    }
    std::sort(contents.begin(), contents.end());
    // After sorting, any two equal images sit side by side, and unique would then return short of
    // end.
    EXPECT_EQ(std::unique(contents.begin(), contents.end()), contents.end());
}

INSTANTIATE_TEST_SUITE_P(Cases, CrashStatesTest, ::testing::Range<size_t>(0, Cases().size()));

// Replay applies every write among the first n records and treats flushes and closes as no-ops for
// the bytes.
TEST(CrashStates, ReplayAppliesEveryWriteBeforeTheCut) {
    kelo::testing::TempDir dir;
    std::string before = dir.Write("before.img", Before());
    const std::vector<Op> ops = {W(0, 1024, 'A'), F, W(512, 1024, 'B'), C, W(8192, 512, 'Z')};
    ASSERT_EQ(WriteLog(dir / "log", ops), "");
    std::string error;
    auto states = sim::CrashStates::Open(before, dir / "log", &error);
    ASSERT_NE(states, nullptr) << error;
    ASSERT_EQ(states->Records(), 5u);
    ASSERT_TRUE(states->Replay(3, dir / "at3", &error)) << error;
    // At 3 the records are W, F, W, so writes 0 and 2 apply; B overwrites A's second sector.
    EXPECT_EQ(kelo::testing::ReadFile(dir / "at3"), Model(ops, {"", {0, 2}}));
    ASSERT_TRUE(states->Replay(5, dir / "whole", &error)) << error;
    // The record-5 write at 8192 starts at the 8192-byte image's end, adding 512 bytes.
    EXPECT_EQ(kelo::testing::ReadFile(dir / "whole"),
              Model(ops, {"", {0, 2}}) + std::string(512, 'Z'))
        << "a write past the end extends the image";
    // There are only 5 records, so a cut of 6 is refused by both Replay and Plan.
    EXPECT_FALSE(states->Replay(6, dir / "past", &error));
    sim::CrashStatePlan plan;
    EXPECT_FALSE(states->Plan(6, {}, dir.path().string(), &plan, &error));
    EXPECT_FALSE(states->Replay(3, dir / "at3", &error)) << "never over an existing file";
}

// A large, mostly empty image: the base and every state keep its holes.
TEST(CrashStates, StatesOfASparseImageStaySparse) {
    kelo::testing::TempDir dir;
    // At 256 MiB, a state copied byte for byte would far exceed the 4 MiB bound checked below.
    const off_t size = off_t{256} << 20;
    {
        int fd = ::open((dir / "before.img").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::ftruncate(fd, size), 0);
        // A few bytes in the middle, so the base is not all hole.
        ASSERT_EQ(::pwrite(fd, "data", 4, size / 2), 4);
        ::close(fd);
    }
    // Cut 3 takes the first write as flushed and leaves the last, at the image's final 4096 bytes,
    // in flight.
    ASSERT_EQ(WriteLog(dir / "log", {W(0, 4096, 'A'), F, W(size - 4096, 4096, 'B')}), "");
    std::string error;
    auto states = sim::CrashStates::Open(dir / "before.img", dir / "log", &error);
    ASSERT_NE(states, nullptr) << error;
    sim::CrashStatePlan plan;
    ASSERT_TRUE(states->Plan(3, {}, dir.path().string(), &plan, &error)) << error;
    ASSERT_FALSE(plan.distinct.empty());
    ASSERT_TRUE(states->Build(plan, plan.distinct[0], dir / "state.img", &error)) << error;
    for (std::string path : {plan.base->path(), dir / "state.img"}) {
        struct stat st;
        ASSERT_EQ(::stat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_size, size) << path;
        // st_blocks counts 512-byte units of allocated space.
        EXPECT_LT(st.st_blocks * 512, off_t{4} << 20) << path << " lost its holes";
    }
    std::string basePath = plan.base->path();
    // Dropping the plan releases its base, which removes the file.
    plan = {};
    EXPECT_NE(::access(basePath.c_str(), F_OK), 0) << "the base goes with its plan";
}

}  // namespace
