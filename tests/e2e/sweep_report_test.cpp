// What both fault sweeps of kelo-sim share: a run's row handed back from its process and
// read again, the runs of a shard run apart, and the report as a table or JSON document.
// No appliance: the runs are stand-ins.
#include <gtest/gtest.h>
#include <json-c/json.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <stdexcept>

#include "sim/sweeps/parallel_runs.h"
#include "sim/sweeps/sweep.h"

namespace {

// Seven runs named r1 to r7. The widths give the table's head as "#   fault    exit  left
// verdict": each cell is padded to its width plus one space, so "#" takes 4 characters and "fault"
// takes 9. The "runs" fact and the "exit" column are flagged true, and the JSON test expects
// exactly those two as integers.
sim::Sweep TestSweep() {
    sim::Sweep s;
    s.headline = "Test sweep: 7 runs";
    s.facts = {{"sound_run", "exit 0"}, {"runs", "7", true}};
    s.numberWidth = 3;
    s.name = {"fault", "fault", 8};
    s.columns = {{"exit", "exit", 5, true}, {"left", "left", 4}};
    for (int i = 1; i <= 7; ++i) s.names.push_back("r" + std::to_string(i));
    return s;
}

// Builds a row from its found values in column order, its soundness and its verdict.
sim::SweepRow Row(std::vector<std::string> found, bool sound, std::string verdict) {
    sim::SweepRow row;
    row.found = std::move(found);
    row.sound = sound;
    row.verdict = std::move(verdict);
    return row;
}

// Everything a function printed to its FILE.
template <typename F>
std::string Printed(F print) {
    // open_memstream grows the buffer as the function prints. data and size are only final after
    // fclose, so the buffer is read and freed only after that.
    char *data = nullptr;
    size_t size = 0;
    std::FILE *out = ::open_memstream(&data, &size);
    print(out);
    std::fclose(out);
    std::string text(data, size);
    std::free(data);
    return text;
}

TEST(SweepReport, ARowComesBackWholeOrSaysItsReportWasLost) {
    // A row is decoded against the sweep's columns, and a decoded row always has one value per
    // column.
    const std::vector<sim::SweepColumn> columns = TestSweep().columns;
    // Texts may hold the old separator, colons, digits and newlines.
    const sim::SweepRow row = Row({"12:a\x1f"
                                   "b",
                                   ""},
                                  false, "x: y\nz");
    // The first text is split into two literals so that the "b" is not read as a further hex digit
    // of the \x1f escape. The round trip must keep the separator byte, the colons and the newline
    // intact.
    const std::string whole = sim::SerializeRow(row);
    const sim::SweepRow back = sim::DeserializeRow(whole, columns);
    EXPECT_EQ(back.found, row.found);
    EXPECT_EQ(back.sound, row.sound);
    EXPECT_EQ(back.verdict, row.verdict);
    // A sound row survives the round trip too, not only a failing one.
    EXPECT_TRUE(sim::DeserializeRow(sim::SerializeRow(Row({"0", "-"}, true, "ok")), columns).sound);

    struct Case {
        const char *what;
        std::string text;
        std::string verdict;
    };
    // An empty text yields the bare "lost" verdict, and a malformed text is quoted after it. An
    // empty expected verdict means only the prefix is checked below.
    const Case lost[] = {
        {"a child that died", "", "the run's report was lost"},
        {"cut short", whole.substr(0, whole.size() - 1),
         "the run's report was lost: " + whole.substr(0, whole.size() - 1)},
        {"a field too many", whole + "0:", "the run's report was lost: " + whole + "0:"},
        {"a field too few", sim::SerializeRow(Row({"0"}, true, "ok")), ""},
        {"no length", "x" + whole, ""},
        {"a length past the end", "99:abc", "the run's report was lost: 99:abc"},
    };
    // Every malformed case yields the same filler row, so one broken report cannot pass for a
    // run's figures.
    for (const Case &c : lost) {
        const sim::SweepRow r = sim::DeserializeRow(c.text, columns);
        EXPECT_FALSE(r.sound) << c.what;
        // A number no run gave is -1; a text, empty.
        EXPECT_EQ(r.found, (std::vector<std::string>{"-1", ""})) << c.what;
        if (!c.verdict.empty()) {
            EXPECT_EQ(r.verdict, c.verdict) << c.what;
        }
        EXPECT_EQ(r.verdict.rfind("the run's report was lost", 0), 0u) << c.what;
    }
}

TEST(SweepReport, TheTableHasAHeadARowPerRunAndTheCounts) {
    const sim::Sweep sweep = TestSweep();
    // The third row is the filler for a run that gave no report.
    const std::vector<sim::SweepRow> rows = {
        Row({"0", "-"}, true, "completed"),
        Row({"21", "a long text"}, false, "failed, but x"),
        sim::DeserializeRow("", sweep.columns),
    };
    sim::SweepOptions options;
    options.jobs = 2;
    const std::string table = Printed([&](std::FILE *out) {
        // {2, 5, 7} are the rows' numbers in the whole sweep, and they are printed instead of
        // positions. 3.0 is the wall time, shown with one decimal.
        sim::PrintSweep(out, sweep, {2, 5, 7}, rows, options, 3.0);
    });
    // A text wider than its column ("a long text") is not cut. An unsound row's verdict gets "NOT
    // SOUND: ", and the count line totals the unsound rows.
    EXPECT_EQ(table,
              "#   fault    exit  left verdict\n"
              "2   r2       0     -    completed\n"
              "5   r5       21    a long text NOT SOUND: failed, but x\n"
              "7   r7       -1         NOT SOUND: the run's report was lost\n"
              "\n3 runs, 2 not sound; wall time 3.0 s with 2 at a time\n");
}

// The members of a JSON object, in order.
std::vector<std::string> Keys(json_object *o) {
    // json-c keeps an object's members in the order they were added, which lets the tests check
    // the key order.
    std::vector<std::string> keys;
    json_object_object_foreach(o, key, value) {
        (void)value;
        keys.push_back(key);
    }
    return keys;
}

TEST(SweepReport, TheJsonDocumentHasTheFactsTheShardAndARowPerRun) {
    const sim::Sweep sweep = TestSweep();
    const std::vector<sim::SweepRow> rows = {Row({"0", "-"}, true, "completed"),
                                             sim::DeserializeRow("", sweep.columns)};
    sim::SweepOptions options;
    options.jobs = 2;
    // Shard 2 of 3 is printed in the document as the string "2/3".
    options.shard = 2;
    options.shards = 3;
    options.json = true;
    const std::string text = Printed([&](std::FILE *out) {
        sim::PrintSweep(out, sweep, {2, 5}, rows, options, 3.5);
    });
    // The whole printed text must parse as one JSON value.
    json_object *doc = json_tokener_parse(text.c_str());
    ASSERT_NE(doc, nullptr) << text;
    EXPECT_EQ(Keys(doc), (std::vector<std::string>{"sound_run", "runs", "shard", "jobs",
                                                   "wall_seconds", "sound", "rows"}));
    auto member = [](json_object *o, const char *key) {
        json_object *v = nullptr;
        json_object_object_get_ex(o, key, &v);
        return v;
    };
    EXPECT_STREQ(json_object_get_string(member(doc, "sound_run")), "exit 0");
    EXPECT_TRUE(json_object_is_type(member(doc, "runs"), json_type_int));
    EXPECT_STREQ(json_object_get_string(member(doc, "shard")), "2/3");
    // The document-level "sound" is false because one row is the filler.
    EXPECT_FALSE(json_object_get_boolean(member(doc, "sound")));
    json_object *list = member(doc, "rows");
    ASSERT_EQ(json_object_array_length(list), 2u);
    json_object *first = json_object_array_get_idx(list, 0);
    json_object *lost = json_object_array_get_idx(list, 1);
    EXPECT_EQ(Keys(first),
              (std::vector<std::string>{"run", "fault", "exit", "left", "sound", "verdict"}));
    EXPECT_EQ(json_object_get_int(member(first, "run")), 2);
    EXPECT_STREQ(json_object_get_string(member(first, "fault")), "r2");
    EXPECT_TRUE(json_object_get_boolean(member(first, "sound")));
    EXPECT_EQ(json_object_get_int(member(lost, "run")), 5);
    EXPECT_TRUE(json_object_is_type(member(lost, "exit"), json_type_int));
    EXPECT_EQ(json_object_get_int(member(lost, "exit")), -1);
    // The verdict stands without the table's "NOT SOUND: ".
    EXPECT_STREQ(json_object_get_string(member(lost, "verdict")), "the run's report was lost");
    // json_object_put drops the one reference and frees the parsed document.
    json_object_put(doc);
}

TEST(SweepReport, EachRunOfTheShardRunsApartAndAFailingOneIsNotSound) {
    sim::Sweep sweep = TestSweep();
    // i counts from zero: i = 0 is run r1 and prints "0" in the left column. i = 1 (r2) judges
    // itself unsound, i = 2 (r3) throws and i = 3 (r4) exits without a report. That makes 3
    // unsound rows in all.
    sweep.run = [](size_t i) {
        if (i == 2) throw std::runtime_error("no appliance");
        if (i == 3) ::_exit(0);  // dies without a word
        return Row({std::to_string(getpid()), std::to_string(i)}, i != 1, "judged");
    };
    sim::SweepOptions options;
    options.jobs = 2;
    int status = -1;
    std::string all = Printed([&](std::FILE *out) {
        status = sim::RunSweep(sweep, options, std::chrono::steady_clock::now(), out);
    });
    // Any unsound row makes RunSweep return 1.
    EXPECT_EQ(status, 1) << all;
    // The thrown text reaches the verdict as "no run: no appliance". The run that exited silently
    // reads as a lost report.
    for (const char *line : {"Test sweep: 7 runs, 2 at a time\n\n#   fault", "\n1   r1       ",
                             "0    judged\n2   r2       ", "1    NOT SOUND: judged\n",
                             "\n3   r3       -1         NOT SOUND: no run: no appliance\n",
                             "\n4   r4       -1         NOT SOUND: the run's report was lost\n",
                             "6    judged\n\n7 runs, 3 not sound; wall time "}) {
        EXPECT_NE(all.find(line), std::string::npos) << line << "\n" << all;
    }
    // Each in a process of its own.
    EXPECT_EQ(all.find(" " + std::to_string(getpid()) + " "), std::string::npos) << all;

    // The shard 1/3: runs 1, 4 and 7, numbered as in the whole sweep.
    options.shard = 1;
    // Shard 1/3 takes runs 1, 4 and 7 (i = 0, 3, 6). Only r4 is unsound there, and no row numbered
    // 2 appears.
    options.shards = 3;
    all = Printed([&](std::FILE *out) {
        status = sim::RunSweep(sweep, options, std::chrono::steady_clock::now(), out);
    });
    EXPECT_EQ(status, 1) << all;
    EXPECT_NE(all.find("Test sweep: 7 runs, 3 of them in shard 1/3, 2 at a time\n"),
              std::string::npos)
        << all;
    EXPECT_NE(all.find("\n3 runs, 1 not sound;"), std::string::npos) << all;
    EXPECT_EQ(all.find("\n2   "), std::string::npos) << all;

    // Shard 2/3 takes runs 2 and 5. With every run now sound, the status drops to 0.
    options.shard = 2;  // runs 2 and 5, both sound now
    options.shards = 3;
    sweep.run = [](size_t i) { return Row({"0", std::to_string(i)}, true, "sound"); };
    all = Printed([&](std::FILE *out) {
        status = sim::RunSweep(sweep, options, std::chrono::steady_clock::now(), out);
    });
    EXPECT_EQ(status, 0) << all;
}

// A sweep killed outright takes its workers with it: none is left holding an appliance.
TEST(SweepWorkers, EndWithTheSweepEvenKilled) {
    // The pipe carries each worker's pid from the forked sweep back to the test.
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    // The sweep runs in a child of its own so that it can be killed with SIGKILL without taking
    // the test with it.
    pid_t sweep = ::fork();
    if (sweep == 0) {
        ::close(fds[0]);
        (void)sim::RunApart(2, 2, [&](size_t) -> std::string {
            // Each worker reports its pid, then waits for signals forever, so only something
            // outside it can end it.
            const pid_t self = ::getpid();
            (void)!::write(fds[1], &self, sizeof self);
            for (;;) ::pause();
        });
        ::_exit(0);
    }
    ::close(fds[1]);
    // Reads exactly two pids; a short read fails the test before anything is killed.
    std::vector<pid_t> workers(2, -1);
    for (pid_t &w : workers)
        ASSERT_EQ(::read(fds[0], &w, sizeof w), static_cast<ssize_t>(sizeof w));
    ::close(fds[0]);
    std::vector<int> handles;
    // The pidfds are opened while the sweep still lives, so each handle refers to that worker and
    // not to a later process that reuses the pid.
    for (pid_t w : workers) handles.push_back(static_cast<int>(::syscall(SYS_pidfd_open, w, 0)));
    ::kill(sweep, SIGKILL);
    ::waitpid(sweep, nullptr, 0);
    // A pidfd turns readable (POLLIN) once its process has ended. poll therefore returns 1 within
    // 10 seconds only if the worker died along with the sweep. Each worker is then killed anyway,
    // so none outlives a failing test.
    for (size_t i = 0; i < workers.size(); ++i) {
        ASSERT_GE(handles[i], 0);
        pollfd p{handles[i], POLLIN, 0};
        EXPECT_EQ(::poll(&p, 1, 10000), 1) << "worker " << workers[i] << " outlived the sweep";
        ::kill(workers[i], SIGKILL);
        ::close(handles[i]);
    }
}

}  // namespace
