/*
 * Tests the service config store, where each service has up to three JSON object files: base,
 * override and runtime. The merged view takes each top-level key from the highest layer that has
 * it, with runtime over override over base. ServiceStore builds on RootTest, so every fixed path
 * is inside a temporary root and log lines are kept in logs. Its helpers write one layer file by
 * service name, and read or set one setting through a new SzListOwner list. Cases that need a
 * memory cap or a tmpfs mount run in a child through RunWithMemoryCap or KELO_RUN_ISOLATED. Those
 * cases return their failures as text from ChildChecks instead of using gtest expectations.
 */
#include <fcntl.h>
#include <json-c/json.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "internal/text/json_file.h"
#include "internal/text/sz_list_owner.h"
#include "kelo/err.h"
#include "kelo/service.h"
#include "unit/isolated_child.h"
#include "unit/memory_cap.h"
#include "unit/root_test.h"

namespace {

namespace fs = std::filesystem;
using kelo::testing::ReadFile;

// These are relative to the temporary root. A layer path is the directory plus the service name
// plus ".cfg", and PathsOfTheThreeLayers checks this against KELOServiceCfgConfigPathGet.
constexpr const char *kBaseDir = "usr/kelo/etc/keloservice.d/";
constexpr const char *kOverrideDir = "usr/kelo/etc/keloservice.override/";
constexpr const char *kRuntimeDir = "run/keloservice/service/";

// The smallest base file that passes every rule.
constexpr const char *kValidBase = R"({"auto_start":"yes","init_job_map":{"upstart":["job"]}})";

// Copies the nItem strings in index order; list must not be null.
std::vector<std::string> Items(const KLIBSZLIST *list) {
    std::vector<std::string> out;
    for (int i = 0; i < list->nItem; ++i) out.emplace_back(KLIBCSzListGet(list, i));
    return out;
}

class ServiceStore : public kelo::testing::RootTest {
  protected:
    // Each helper overwrites the layer file for the name and returns its absolute path; the loops
    // below rely on a later write replacing an earlier one.
    std::string Base(const std::string &name, const std::string &json) {
        return dir.Write(kBaseDir + name + ".cfg", json);
    }
    std::string Override(const std::string &name, const std::string &json) {
        return dir.Write(kOverrideDir + name + ".cfg", json);
    }
    std::string Runtime(const std::string &name, const std::string &json) {
        return dir.Write(kRuntimeDir + name + ".cfg", json);
    }
    // The setting as the store reads it, from a fresh list.
    std::vector<std::string> Setting(const char *service, int id) {
        // A new list for each read, because KELOServiceCfgConfigInfoGet adds to what the list
        // already holds; a reused list would mix results.
        kelo::SzListOwner list(1024);
        EXPECT_EQ(KELOServiceCfgConfigInfoGet(service, id, list.address()), 0) << id;
        return Items(list.get());
    }
    // An empty values vector gives an empty list, which removes the setting from its layer (see
    // SettingWritesOnlyItsLayerAndKeepsOwnerAndMode).
    int SetSetting(const char *service, int id, const std::vector<std::string> &values) {
        kelo::SzListOwner list(1024);
        for (const auto &v : values) EXPECT_GE(KLIBCSzListPush(list.address(), v.c_str()), 0);
        return KELOServiceCfgConfigInfoSet(service, id, list.get());
    }
};

// Each format rule's failure, by its message; the first failing rule ends the check.
struct FormatCase {
    // Also the test name, after the non-alphanumeric characters are stripped.
    const char *fault;
    const char *json;
    const char *message;  // empty: the file passes
};

class ServiceFormat : public ServiceStore, public ::testing::WithParamInterface<FormatCase> {};

TEST_P(ServiceFormat, FirstBrokenRuleIsReported) {
    const FormatCase &c = GetParam();
    std::string path = Base("svc", c.json);
    // Clears the status, so ERR_BAD_FORMAT can only come from this validation.
    KLIBCErrSet(0, "", 0);
    int result = KELOServiceCfgValidate(path.c_str());
    if (c.message[0] == '\0') {
        EXPECT_EQ(result, 0) << c.fault;
        // gtest evaluates the text after << only when the expectation fails, so logs.front() is
        // reached only when logs is not empty.
        EXPECT_TRUE(logs.empty()) << logs.front();
        return;
    }
    EXPECT_EQ(result, -1) << c.fault;
    EXPECT_EQ(KLIBCErrGet(), ERR_BAD_FORMAT) << c.fault;
    // Here logs may be empty on failure, so front() is guarded.
    EXPECT_TRUE(Logged(c.message)) << c.fault << ": " << (logs.empty() ? "" : logs.front());
    // Exactly two lines, so no rule after the first broken one logs anything.
    EXPECT_EQ(logs.size(), 2u) << "one rule message, then the CheckFromat line";
    EXPECT_TRUE(Logged("[" + path + "] CheckFromat failed")) << c.fault;
}

INSTANTIATE_TEST_SUITE_P(
    Rules, ServiceFormat,
    ::testing::Values(
        FormatCase{"minimal", kValidBase, ""},
        FormatCase{"optional keys of the right types",
                   R"({"service_name":"s","auto_start":"no","required_resource":{"volume":["v"]},
                       "init_job_map":{"upstart":["j"],"sysv":["s"]},"request_service":["x"],
                       "unknown":[],"is_package":"yes"})",
                   ""},
        FormatCase{"boolean auto_start", R"({"auto_start":true,"init_job_map":{"upstart":["j"]}})",
                   "[auto_start] json type is not correct"},
        FormatCase{"no auto_start", R"({"init_job_map":{"upstart":["j"]}})",
                   "required key [auto_start] not exist"},
        FormatCase{"optional string of another type",
                   R"({"ip_sensitive":1,"auto_start":"yes","init_job_map":{"upstart":["j"]}})",
                   "[ip_sensitive] json type is not correct"},
        FormatCase{"no init_job_map", R"({"auto_start":"yes"})",
                   "required object [init_job_map] is not exist"},
        FormatCase{"init_job_map not an object", R"({"auto_start":"yes","init_job_map":[1]})",
                   "[init_job_map] json type is not correct"},
        FormatCase{"no upstart", R"({"auto_start":"yes","init_job_map":{"sysv":["s"]}})",
                   "required key [upstart] not exist"},
        FormatCase{"empty upstart", R"({"auto_start":"yes","init_job_map":{"upstart":[]}})",
                   "[upstart] json array is empty"},
        FormatCase{"empty optional sysv",
                   R"({"auto_start":"yes","init_job_map":{"upstart":["j"],"sysv":[]}})",
                   "[sysv] json array is empty"},
        FormatCase{
            "required_resource not an object",
            R"({"auto_start":"yes","required_resource":"x","init_job_map":{"upstart":["j"]}})",
            "[required_resource] is not a json type object"},
        FormatCase{"custom inside required_resource empty",
                   R"({"auto_start":"yes","required_resource":{"custom":[]},
                       "init_job_map":{"upstart":["j"]}})",
                   "[custom] json array is empty"},
        FormatCase{
            "null where an array belongs",
            R"({"auto_start":"yes","init_job_map":{"upstart":["j"]},"firewall_section_map":null})",
            "[firewall_section_map] json type is not correct"},
        FormatCase{"rules run in order: auto_start before init_job_map", R"({"auto_start":1})",
                   "[auto_start] json type is not correct"}),
    [](const ::testing::TestParamInfo<FormatCase> &info) {
        // For example, "boolean auto_start" becomes "booleanautostart". gtest rejects duplicate
        // names, so two faults that reduce to the same letters cannot both be listed.
        std::string name;
        for (const char *p = info.param.fault; *p != '\0'; ++p)
            if (std::isalnum(static_cast<unsigned char>(*p))) name += *p;
        return name;
    });

TEST_F(ServiceStore, ValidateTellsUnreadableFromMalformed) {
    KLIBCErrSet(0, "", 0);
    // A missing file gives ERR_FILE_NOT_EXIST and logs nothing, unlike the format failures below.
    EXPECT_EQ(KELOServiceCfgValidate(Root("nothing.cfg").c_str()), -1);
    EXPECT_EQ(KLIBCErrGet(), ERR_FILE_NOT_EXIST);
    EXPECT_TRUE(logs.empty());

    // A directory passes the existence check but fails when read, so the status is
    // ERR_SYSCALL_FAILED, not ERR_FILE_NOT_EXIST.
    fs::create_directories(Root("adir.cfg"));
    EXPECT_EQ(KELOServiceCfgValidate(Root("adir.cfg").c_str()), -1);
    EXPECT_EQ(KLIBCErrGet(), ERR_SYSCALL_FAILED);

    // Truncated JSON is malformed, not unreadable: ERR_BAD_FORMAT with the "is not a json format
    // file." log line.
    std::string path = Base("bad", "{\"auto_start\":");
    EXPECT_EQ(KELOServiceCfgValidate(path.c_str()), -1);
    EXPECT_EQ(KLIBCErrGet(), ERR_BAD_FORMAT);
    EXPECT_TRUE(Logged("[" + path + "] is not a json format file."));

    EXPECT_EQ(KELOServiceCfgValidate(nullptr), -1);
    EXPECT_EQ(KLIBCErrGet(), ERR_BAD_PARAMETERS);
}

// Files from elsewhere that must give a clean refusal (or a defined value), never a
// crash, a hang or a half-parsed object.
struct HostileCase {
    const char *fault;
    std::string text;
    bool parses;
};

std::vector<HostileCase> HostileCases() {
    // Arrays nested 100000 deep are expected to be refused.
    std::string deep = std::string(100000, '[') + std::string(100000, ']');
    std::string deepObject;
    for (int i = 0; i < 100000; ++i) deepObject += "{\"a\":";
    // The same depth of objects, each with key "a", ends in the value 1 and 100000 closing braces.
    deepObject += "1" + std::string(100000, '}');
    // The reader takes files up to its bound whole, and nothing beyond it.
    auto ofSize = [](size_t size) {
        std::string head = R"({"auto_start":"yes","init_job_map":{"upstart":["j"]},"x":")";
        // head, filler and the closing quote and brace add up to exactly size bytes. For
        // kMaxJsonFileBytes this is a file exactly at the bound. size must be at least head.size()
        // + 2, or the subtraction wraps.
        return head + std::string(size - head.size() - 2, 'a') + "\"}";
    };
    return {
        {"nesting 100000 deep", deep, false},
        {"objects nested 100000 deep", deepObject, false},
        {"exactly the size bound", ofSize(kelo::kMaxJsonFileBytes), true},
        {"one byte over the size bound", ofSize(kelo::kMaxJsonFileBytes + 1), false},
        // json-c keeps the bytes of a string as they are; so does the store.
        {"invalid UTF-8", "{\"auto_start\":\"\xff\xfe\",\"init_job_map\":{\"upstart\":[\"j\"]}}",
         true},
        {"overlong UTF-8", "{\"auto_start\":\"\xc0\xaf\",\"init_job_map\":{\"upstart\":[\"j\"]}}",
         true},
        {"NUL byte inside", std::string("{\"auto_start\":\"ye\0s\",\"init_job_map\":{}}", 40),
         false},
        // What follows the first value is not read, as by json-c's file reader.
        {"NUL byte after the value", std::string(kValidBase) + std::string(1, '\0') + "junk",
         true},
        {"truncated", std::string(kValidBase).substr(0, 30), false},
        {"trailing text", std::string(kValidBase) + " {} junk", true},
        {"empty file", "", false},
        {"duplicate keys: the last one counts",
         R"({"auto_start":true,"auto_start":"yes","init_job_map":{"upstart":["j"]}})", true},
    };
}

TEST_F(ServiceStore, JsonIsReadAsJsonCReadsIt) {
    for (const HostileCase &c : HostileCases()) {
        SCOPED_TRACE(c.fault);
        std::string path = Base("svc", c.text);
        Runtime("svc", c.text);
        // The same text is written as the base and the runtime layer, so one case checks both
        // uses.
        EXPECT_EQ(KELOServiceCfgValidate(path.c_str()), c.parses ? 0 : -1);
        // The merged view exists only when the base layer parses.
        kelo::JsonPtr merged(KELOServiceCfgRootObjectGet("svc"));
        EXPECT_EQ(merged != nullptr, c.parses);
        // As a runtime layer it reads as empty when it does not parse, and is left alone.
        Base("svc", R"({"auto_start":"base","init_job_map":{"upstart":["job"]}})");
        // With a valid base whose auto_start is "base", only a runtime layer that parsed can
        // change auto_start. Every case that parses sets it to something else, for example "yes"
        // when duplicate keys end with "yes".
        merged.reset(KELOServiceCfgRootObjectGet("svc"));
        ASSERT_NE(merged, nullptr);
        json_object *autoStart = nullptr;
        ASSERT_TRUE(json_object_object_get_ex(merged.get(), "auto_start", &autoStart));
        EXPECT_EQ(std::string(json_object_get_string(autoStart)) != "base", c.parses);
        // An unparsable runtime layer is not deleted, unlike a layer that parses to something
        // other than an object (NonObjectLayerIsDeletedWhenRead).
        EXPECT_TRUE(fs::exists(Root(std::string(kRuntimeDir) + "svc.cfg")));
    }
}

// Valid base files are listed; invalid ones are moved into the error directory under
// their own name, every time, also when the directory is already there.
TEST_F(ServiceStore, EnumerationListsValidServicesAndMovesInvalidOnesAside) {
    // Five entries: two valid services, one with a boolean auto_start, a non-.cfg file and a
    // directory named like a config.
    Base("alpha", kValidBase);
    Base("beta", kValidBase);
    Base("broken", R"({"auto_start":true,"init_job_map":{"upstart":["j"]}})");
    dir.Write(std::string(kBaseDir) + "notes.txt", "not a service");
    fs::create_directories(Root(std::string(kBaseDir) + "dir.cfg"));

    kelo::SzListOwner names(1024);
    // The listing order is not relied on, so the names are sorted before comparing.
    ASSERT_EQ(KELOServiceEnum(names.address()), 0);
    std::vector<std::string> got = Items(names.get());
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, (std::vector<std::string>{"alpha", "beta"}));
    // The invalid file is moved under its own name with its bytes unchanged, not copied.
    EXPECT_FALSE(Exists(std::string(kBaseDir) + "broken.cfg"));
    EXPECT_EQ(ReadFile(Root(std::string(kBaseDir) + "error/broken.cfg")),
              R"({"auto_start":true,"init_job_map":{"upstart":["j"]}})");
    EXPECT_TRUE(Exists(std::string(kBaseDir) + "notes.txt"));

    // In this round the error directory already exists. Its mkdir is logged as failed, yet the
    // move still happens.
    Base("again", "not json");
    logs.clear();
    kelo::SzListOwner paths(1024);
    ASSERT_EQ(KELOServiceCfgEnum(paths.address()), 0);
    // The paths of alpha and beta only; again.cfg has been moved out.
    EXPECT_EQ(paths.size(), 2);
    EXPECT_TRUE(Exists(std::string(kBaseDir) + "error/again.cfg"));
    EXPECT_TRUE(LoggedPart("Failed to mkdir [" + Root(std::string(kBaseDir) + "error") + "]"));

    // A null output list is refused.
    EXPECT_EQ(KELOServiceEnum(nullptr), -1);
}

// Only a base file read whole and found to be no JSON goes to the error directory. One
// the reader could not take whole at that moment may be valid: it stays where it is, is
// not listed, and the skip is logged. The status tells the two apart.
TEST_F(ServiceStore, EnumerationMovesOnlyFilesReadWholeAndFoundInvalid) {
    struct Case {
        const char *fault;
        std::function<void(const std::string &path)> plant;
        int status;
        bool moved;
        bool capMemory = false;  // run in a child that can map only a few more MiB
    };
    const Case cases[] = {
        {"no JSON, read whole",
         [](const std::string &path) { std::ofstream(path) << "{\"auto_start\":"; }, ERR_BAD_FORMAT,
         true},
        // Sparse: the size alone decides, nothing is read.
        {"larger than the reader's bound",
         [](const std::string &path) {
             // The file is extended without writing data, so it is larger than the bound but holds
             // almost nothing. The size check alone gives ERR_READ_FAILED.
             std::ofstream(path) << kValidBase;
             fs::resize_file(path, kelo::kMaxJsonFileBytes + 1);
         },
         ERR_READ_FAILED, false},
        // A regular file whose every read fails (EIO).
        {"a read error",
         [](const std::string &path) { fs::create_symlink("/proc/self/mem", path); },
         ERR_SYSCALL_FAILED, false},
        {"no memory to read it",
         [](const std::string &path) {
             // A 32 MiB value under the 8 MiB cap set at the call below. The expected status is
             // out-of-memory, not the size failure of the sparse case, so this file must stay
             // within kMaxJsonFileBytes.
             std::ofstream(path) << R"({"auto_start":"yes","init_job_map":{"upstart":["j"]},"x":")"
                                 << std::string(32u << 20, 'a') << "\"}";
         },
         ERR_OUT_OF_MEMORY, false, true},
        // Read whole, but a million small values do not fit: json-c's allocation fails.
        {"no memory to parse it",
         [](const std::string &path) {
             // 1 << 20 extra ",0" elements make a file of about 2 MiB that can be read whole. Each
             // element becomes its own json-c value, and those values do not fit under the cap.
             std::string many = R"({"auto_start":"yes","init_job_map":{"upstart":["j"]},"x":[0)";
             for (int i = 0; i < 1 << 20; ++i) many += ",0";
             std::ofstream(path) << many << "]}";
         },
         ERR_OUT_OF_MEMORY, false, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.fault);
        // Memory-capped cases are skipped where the cap cannot be set.
        if (c.capMemory && !kelo::testing::kCanCapMemory) continue;
        // Clears out the previous case's planted file and error directory, so only alpha and the
        // new svc.cfg are present.
        fs::remove_all(Root(kBaseDir));
        Base("alpha", kValidBase);
        const std::string path = Root(std::string(kBaseDir) + "svc.cfg");
        c.plant(path);
        logs.clear();
        // What the enumeration and the status said, as text; empty when all held.
        auto enumerate = [&]() -> std::string {
            // Checks are gathered as text, because with capMemory this runs in a child whose gtest
            // expectations would not reach the parent.
            kelo::testing::ChildChecks check;
            check.Eq(KELOServiceCfgValidate(path.c_str()), -1, "validate");
            check.Eq(KLIBCErrGet(), c.status, "status");
            kelo::SzListOwner names(1024);
            check.Eq(KELOServiceEnum(names.address()), 0, "enumeration");
            // Only alpha: svc is never listed, whether it was moved or left in place.
            check.Eq(names.size(), 1, "services listed");
            // The skip must be logged only for the cases that stay in place.
            check.True(c.moved || Logged("service config [" + path +
                                         "] could not be read, skipped and left in place"),
                       "the skip is logged");
            return check.Failures();
        };
        if (c.capMemory) {
            // 8u << 20 is 8 MiB.
            kelo::testing::CappedOutcome out = kelo::testing::RunWithMemoryCap(8u << 20, enumerate);
            // exited is false when the child was killed by a signal; in that case signal holds its
            // number.
            EXPECT_TRUE(out.exited) << "signal " << out.signal;
            EXPECT_EQ(out.failures, "");
        } else {
            EXPECT_EQ(enumerate(), "");
        }
        // is_symlink also counts the /proc/self/mem link as present, in case following it gives a
        // different answer.
        EXPECT_EQ(fs::is_symlink(path) || fs::exists(path), !c.moved);
        EXPECT_EQ(Exists(std::string(kBaseDir) + "error/svc.cfg"), c.moved);
    }
}

TEST_F(ServiceStore, LayersReplaceWholeTopLevelValues) {
    Base("svc", R"({"auto_start":"yes","init_job_map":{"upstart":["j"]},"custom":["base"],
                    "required_resource":{"volume":["v1"],"share":["s1"]},"display_name":"B"})");
    Override("svc", R"({"custom":["y"],"required_resource":{"share":["s2"]},"display_name":"O"})");
    Runtime("svc", R"({"custom":["kos-upgrade","x"]})");

    // The runtime custom hides both the override's and the base's values.
    EXPECT_EQ(Setting("svc", KELO_SERVICE_SETTING_CUSTOM),
              (std::vector<std::string>{"kos-upgrade", "x"}));
    // The override's required_resource replaces the base's whole object: no volume left.
    EXPECT_EQ(Setting("svc", KELO_SERVICE_SETTING_SHARE), std::vector<std::string>{"s2"});
    // The override's required_resource replaces the base's whole object, so the base's volume is
    // gone and only share s2 is left.
    EXPECT_TRUE(Setting("svc", KELO_SERVICE_SETTING_VOLUME).empty());
    EXPECT_EQ(Setting("svc", KELO_SERVICE_SETTING_UPSTART), std::vector<std::string>{"j"});

    char name[2] = {};
    // The override's "O" wins over the base's "B". With its terminator it fills the two-byte
    // buffer, and the call returns 1.
    EXPECT_EQ(KELOServiceCfgStringValueGet("svc", "display_name", name, sizeof name), 1);
    EXPECT_STREQ(name, "O") << "cut to the buffer";

    // Strings the list held already are not added again, the setting's own repeats are;
    // elements that are not strings are skipped.
    Runtime("svc", R"({"custom":["a",1,null,"b","a"]})");
    kelo::SzListOwner list(1024);
    ASSERT_GE(KLIBCSzListPush(list.address(), "b"), 0);
    // The list already holds "b", so the runtime's "b" is not added. Both of the runtime's "a" are
    // kept, and 1 and null are skipped, which gives b, a, a.
    ASSERT_EQ(KELOServiceCfgConfigInfoGet("svc", KELO_SERVICE_SETTING_CUSTOM, list.address()), 0);
    EXPECT_EQ(Items(list.get()), (std::vector<std::string>{"b", "a", "a"}));
}

TEST_F(ServiceStore, NonObjectLayerIsDeletedWhenRead) {
    Base("svc", kValidBase);
    Override("svc", R"({"display_name":"O"})");
    std::string runtime = Runtime("svc", R"(["kos-upgrade"])");

    // The runtime layer is an array, not an object: the read returns null, logs the message
    // checked below and deletes the file.
    EXPECT_EQ(KELOServiceCfgRootObjectGetByType("svc", KELO_SERVICE_CFG_RUNTIME), nullptr);
    EXPECT_FALSE(fs::exists(runtime));
    EXPECT_TRUE(Logged("Incorrect object format on service [svc] type [2] config, remove file [" +
                       runtime + "]"));

    // A scalar layer is dropped the same way when the merged view is built. The merged view is
    // then the base plus the override's display_name, added after the base's keys.
    Runtime("svc", "42");
    kelo::JsonPtr merged(KELOServiceCfgRootObjectGet("svc"));
    ASSERT_NE(merged, nullptr);
    EXPECT_STREQ(json_object_to_json_string_ext(merged.get(), JSON_C_TO_STRING_PLAIN),
                 R"({"auto_start":"yes","init_job_map":{"upstart":["job"]},"display_name":"O"})");
    EXPECT_FALSE(fs::exists(runtime));
}

TEST_F(ServiceStore, UnusableBaseMakesNoMergedView) {
    EXPECT_EQ(KELOServiceCfgRootObjectGet("absent"), nullptr);
    EXPECT_TRUE(Logged("service config for service [absent] is not exist"));
    // The base is missing init_job_map, so it fails validation.
    Base("bad", R"({"auto_start":"yes"})");
    EXPECT_EQ(KELOServiceCfgRootObjectGet("bad"), nullptr);
    EXPECT_TRUE(LoggedPart("Failed to validate service file ["));
    // "[]" is valid JSON but not an object.
    Base("list", "[]");
    EXPECT_EQ(KELOServiceCfgRootObjectGet("list"), nullptr);
    EXPECT_TRUE(Logged("Incorrect object format on service [list]"));

    // Without a base layer, every getter gives its failure value: -1, or 0 for IsPackage.
    char value[8];
    EXPECT_EQ(KELOServiceCfgStringValueGet("absent", "auto_start", value, sizeof value), -1);
    EXPECT_EQ(KELOServiceIsPackage("absent"), 0);
    kelo::SzListOwner list(1024);
    EXPECT_EQ(KELOServiceCfgConfigInfoGet("absent", KELO_SERVICE_SETTING_CUSTOM, list.address()),
              -1);
}

TEST_F(ServiceStore, IsPackageOnlyForExactlyYes) {
    const struct {
        const char *isPackage;  // JSON value, null: absent
        int expected;
    } cases[] = {{R"("yes")", 1}, {R"("Yes")", 0}, {R"("yes ")", 0},
                 {R"(true)", 0},  {R"("no")", 0},  {nullptr, 0}};
    for (const auto &c : cases) {
        std::string json = R"({"auto_start":"yes","init_job_map":{"upstart":["j"]})";
        // is_package is added only when the case gives a value; nullptr leaves the key absent.
        if (c.isPackage != nullptr) json += std::string(R"(,"is_package":)") + c.isPackage;
        Base("svc", json + "}");
        EXPECT_EQ(KELOServiceIsPackage("svc"), c.expected)
            << (c.isPackage ? c.isPackage : "absent");
    }
    // The runtime layer counts too.
    Runtime("svc", R"({"is_package":"yes"})");
    // is_package from the runtime layer counts, although the base's last value is absent.
    EXPECT_EQ(KELOServiceIsPackage("svc"), 1);

    char value[16];
    Base("svc", R"({"auto_start":"yes","init_job_map":{"upstart":["j"]},"n":3})");
    KLIBCErrSet(0, "", 0);
    // A key whose value is not a string gives -1 with ERR_BAD_FORMAT. An absent key gives 0, and a
    // zero-size buffer gives -1.
    EXPECT_EQ(KELOServiceCfgStringValueGet("svc", "n", value, sizeof value), -1);
    EXPECT_EQ(KLIBCErrGet(), ERR_BAD_FORMAT);
    EXPECT_EQ(KELOServiceCfgStringValueGet("svc", "absent", value, sizeof value), 0);
    EXPECT_EQ(KELOServiceCfgStringValueGet("svc", "n", value, 0), -1);
    // A null service name gives 0 and logs the argument check, which is matched with its own
    // spelling.
    EXPECT_EQ(KELOServiceIsPackage(nullptr), 0);
    EXPECT_TRUE(LoggedPart("Invaild Argument (((void *)0) != szService)=[0]"));
}

TEST_F(ServiceStore, SettingWritesOnlyItsLayerAndKeepsOwnerAndMode) {
    std::string base = Base("svc", R"({"auto_start":"yes","init_job_map":{"upstart":["j"]},
                                       "custom":["kos-upgrade"]})");
    std::string over = Override("svc", R"({"custom":["kos-upgrade"]})");
    std::string runtime = Runtime("svc", R"({"custom":["kos-upgrade","x"],"state":"on"})");
    ASSERT_EQ(::chmod(runtime.c_str(), 0640), 0);
    // The owner and group are set to 0 and 4 so the test can see whether the rewrite keeps them.
    ASSERT_EQ(::chown(runtime.c_str(), 0, 4), 0);
    const std::string baseBefore = ReadFile(base), overBefore = ReadFile(over);

    // Writes only the runtime layer, which holds custom and state.
    ASSERT_EQ(SetSetting("svc", KELO_SERVICE_SETTING_CUSTOM, {"x"}), 0);
    EXPECT_EQ(Setting("svc", KELO_SERVICE_SETTING_CUSTOM), std::vector<std::string>{"x"});
    struct stat st;
    ASSERT_EQ(::stat(runtime.c_str(), &st), 0);
    // The rewritten file keeps mode 0640 and group 4.
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(st.st_gid, 4u);

    // An empty list removes the setting from the runtime file and nothing else.
    ASSERT_EQ(SetSetting("svc", KELO_SERVICE_SETTING_CUSTOM, {}), 0);
    // Only custom was removed: state stays in the runtime layer.
    kelo::JsonPtr layer(KELOServiceCfgRootObjectGetByType("svc", KELO_SERVICE_CFG_RUNTIME));
    ASSERT_NE(layer, nullptr);
    EXPECT_STREQ(json_object_to_json_string_ext(layer.get(), JSON_C_TO_STRING_PLAIN),
                 R"({"state":"on"})");
    EXPECT_EQ(ReadFile(base), baseBefore);
    EXPECT_EQ(ReadFile(over), overBefore);
    // With no custom in the runtime layer, the override's value is used again.
    EXPECT_EQ(Setting("svc", KELO_SERVICE_SETTING_CUSTOM), std::vector<std::string>{"kos-upgrade"})
        << "the override shows through again";
    // The runtime directory holds only svc.cfg, so the write left no temporary file.
    for (const auto &entry : fs::directory_iterator(Root(kRuntimeDir))) {
        EXPECT_EQ(entry.path().filename(), "svc.cfg") << "no temporary file left";
    }
}

TEST_F(ServiceStore, SettingCreatesMissingLayerAndEnclosingObject) {
    Base("svc", R"({"auto_start":"yes","init_job_map":{"upstart":["j"]}})");
    Override("svc", R"({"required_resource":"not an object"})");
    // The override's required_resource is a string, so it is replaced by a new object holding only
    // volume.
    ASSERT_EQ(SetSetting("svc", KELO_SERVICE_SETTING_VOLUME, {"v1", "v2"}), 0);
    kelo::JsonPtr layer(KELOServiceCfgRootObjectGetByType("svc", KELO_SERVICE_CFG_OVERRIDE));
    ASSERT_NE(layer, nullptr);
    EXPECT_STREQ(json_object_to_json_string_ext(layer.get(), JSON_C_TO_STRING_PLAIN),
                 R"({"required_resource":{"volume":["v1","v2"]}})");

    // No runtime directory yet: it is made, and the new file is 0644.
    ASSERT_EQ(SetSetting("svc", KELO_SERVICE_SETTING_CUSTOM, {"r"}), 0);
    struct stat st;
    ASSERT_EQ(::stat(Root(std::string(kRuntimeDir) + "svc.cfg").c_str(), &st), 0);
    // The runtime directory did not exist; it is created and the new file gets mode 0644.
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    EXPECT_EQ(Setting("svc", KELO_SERVICE_SETTING_CUSTOM), std::vector<std::string>{"r"});

    // Id 3 is refused with ERR_BAD_PARAMETERS, and 512 is refused as well.
    EXPECT_EQ(SetSetting("svc", 3, {"x"}), -1);
    EXPECT_EQ(KLIBCErrGet(), ERR_BAD_PARAMETERS);
    EXPECT_EQ(SetSetting("svc", 512, {"x"}), -1);
}

// A setting inside an enclosing object that the layer has already: the object's other
// keys stay.
TEST_F(ServiceStore, SettingKeepsTheSiblingsInItsEnclosingObject) {
    Base("svc", kValidBase);
    // The override has share and x next to the volume that is being set.
    Override("svc", R"({"required_resource":{"share":["s1"],"volume":["old"]},"x":1})");
    ASSERT_EQ(SetSetting("svc", KELO_SERVICE_SETTING_VOLUME, {"v1"}), 0);
    kelo::JsonPtr layer(KELOServiceCfgRootObjectGetByType("svc", KELO_SERVICE_CFG_OVERRIDE));
    ASSERT_NE(layer, nullptr);
    EXPECT_STREQ(json_object_to_json_string_ext(layer.get(), JSON_C_TO_STRING_PLAIN),
                 R"({"required_resource":{"share":["s1"],"volume":["v1"]},"x":1})");
}

// A layer that holds no JSON at all reads as empty, but writing a setting into it would
// replace every key it has with that one setting: the write fails and the file stays.
// A layer that is there but cannot be taken whole (no JSON, or larger than the reader's
// bound) would read as empty; written back from that it would lose every other key. The
// change fails and the file stays as it was.
TEST_F(ServiceStore, LayerThatCannotBeReadWholeIsNeverRewritten) {
    Base("svc", R"({"auto_start":"yes","init_job_map":{"upstart":["j"]},"custom":["kos-upgrade"]})");
    // The closing brace is missing, so this is not JSON.
    const std::string broken = R"({"custom":["kos-upgrade","other"],"state":"on")";
    // The filler alone is kMaxJsonFileBytes, so the file is over the bound.
    const std::string huge = R"({"custom":["kos-upgrade"],"state":")" +
                             std::string(kelo::kMaxJsonFileBytes, 'a') + "\"}";
    // The end of the log line for a file over the bound, matched after "[" and the path.
    const std::string tooLarge =
        "] is larger than " + std::to_string(kelo::kMaxJsonFileBytes) + " bytes";
    const struct {
        const char *layer;
        int setting;
        // The reference binds to broken or huge, which outlive cases.
        const std::string &content;
        std::string logged;
        int status;
    } cases[] = {
        {"runtime", KELO_SERVICE_SETTING_CUSTOM, broken, "] is not a json format file.",
         ERR_BAD_FORMAT},
        {"override", KELO_SERVICE_SETTING_VOLUME, broken, "] is not a json format file.",
         ERR_BAD_FORMAT},
        {"runtime", KELO_SERVICE_SETTING_CUSTOM, huge, tooLarge, ERR_READ_FAILED},
        {"override", KELO_SERVICE_SETTING_VOLUME, huge, tooLarge, ERR_READ_FAILED},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.layer) + c.logged);
        // The setting chosen for each layer is one that this layer would store.
        std::string path = std::string(c.layer) == "runtime" ? Runtime("svc", c.content)
                                                             : Override("svc", c.content);
        logs.clear();
        EXPECT_EQ(SetSetting("svc", c.setting, {"x"}), -1);
        EXPECT_EQ(KLIBCErrGet(), c.status);
        // EXPECT_TRUE instead of EXPECT_EQ, so a failure does not print the multi-MiB huge
        // content.
        EXPECT_TRUE(ReadFile(path) == c.content) << "the layer is left as it was";
        EXPECT_TRUE(Logged("[" + path + c.logged)) << logs.size();
        // The layer is removed, so the next case starts with only the base layer.
        fs::remove(path);
    }
}

TEST_F(ServiceStore, PathsOfTheThreeLayers) {
    // Large enough for the full path under the temporary root.
    char path[4096];
    const struct {
        int kind;
        const char *dir;
    } layers[] = {{KELO_SERVICE_CFG_BASE, kBaseDir},
                  {KELO_SERVICE_CFG_OVERRIDE, kOverrideDir},
                  {KELO_SERVICE_CFG_RUNTIME, kRuntimeDir}};
    for (const auto &l : layers) {
        // Kinds 0 to 2 follow the order of the table; the path is the root, the layer directory
        // and "svc.cfg".
        ASSERT_EQ(KELOServiceCfgConfigPathGet(l.kind, "svc", path, sizeof path), 0);
        EXPECT_EQ(std::string(path), Root(std::string(l.dir) + "svc.cfg"));
    }
    // A kind other than the three, a null name and a zero-size buffer are each refused.
    EXPECT_EQ(KELOServiceCfgConfigPathGet(3, "svc", path, sizeof path), -1);
    EXPECT_EQ(KELOServiceCfgConfigPathGet(0, nullptr, path, sizeof path), -1);
    EXPECT_EQ(KELOServiceCfgConfigPathGet(0, "svc", path, 0), -1);
    // A path that does not fit is refused, never cut into another file's name.
    EXPECT_EQ(KELOServiceCfgConfigPathGet(0, "svc", path, 10), -1);
    // The status tells a buffer that is too small apart from the other refusals.
    EXPECT_EQ(KLIBCErrGet(), ERR_BUFFER_TOO_SMALL);
}

// A write that fails half way (the file system is full) leaves the old file whole and
// no temporary file behind.
TEST_F(ServiceStore, FailedWriteLeavesTheOldFileWhole) {
    Base("svc", kValidBase);
    std::string runtimeDir = Root(kRuntimeDir);
    fs::create_directories(runtimeDir);
    const std::string old = R"({"custom":["kos-upgrade"]})";
    std::string root = dir.path().string();
    // KELO_RUN_ISOLATED runs the lambda in a child. A result starting with "SKIP:" stands in place
    // of the failure text when the tmpfs cannot be mounted.
    KELO_RUN_ISOLATED([&]() -> std::string {
        kelo::testing::ChildChecks check;
        // A 64k tmpfs over the runtime directory makes the file system easy to fill.
        if (::mount("tmpfs", runtimeDir.c_str(), "tmpfs", 0, "size=64k") != 0) {
            return "SKIP:cannot mount a tmpfs";
        }
        std::string target = runtimeDir + "svc.cfg";
        {
            // The streams close at the end of this block, so the old file and the filler are
            // written before the store tries to write.
            std::ofstream(target) << old;
            std::ofstream filler(runtimeDir + "filler");
            std::string block(4096, 'f');
            // The loop stops at 64 blocks or as soon as the filler stream fails because the tmpfs
            // is full.
            for (int i = 0; i < 64 && filler; ++i) filler << block;
        }
        // 2000 entries from "reason-0" to "reason-1999" give more JSON than fits in the space
        // left.
        kelo::SzListOwner list(65536);
        for (int i = 0; i < 2000; ++i) {
            (void)KLIBCSzListPush(list.address(), ("reason-" + std::to_string(i)).c_str());
        }
        // The write must fail, not store part of the list.
        check.Eq(KELOServiceCfgConfigInfoSet("svc", KELO_SERVICE_SETTING_CUSTOM, list.get()), -1,
                 "write on a full file system");
        check.Eq(ReadFile(target), old, "old file");
        int files = 0;
        for (const auto &e : fs::directory_iterator(runtimeDir)) {
            (void)e;
            ++files;
        }
        // Two files, svc.cfg and filler, so no temporary file is left after the failed write.
        check.Eq(files, 2, "files in the runtime directory");
        return check.Failures();
    });
    (void)root;
}

}  // namespace
