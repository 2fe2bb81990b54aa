/*
 * Checks a parsed service description against a fixed table of rules before it is used.
 * CheckServiceFormat first requires the root to be a JSON object, then applies each rule of kRules
 * in table order through CheckRule. Each rule finds its enclosing object with ServiceEnclosing,
 * then looks up the key there and checks its type. The first failing rule logs why, and the whole
 * check returns false.
 */
#include <json-c/json.h>

#include "internal/base/log.h"
#include "internal/text/service_store.h"

namespace kelo {
namespace {

// One rule: key must have type inside the object named by in. required decides whether an absent
// key, or an absent enclosing object, fails the check or is skipped.
struct FormatRule {
    const char *key;
    const char *in;  // enclosing object; null: the top level
    json_type type;
    bool required;
};

// Applied in this order; the first failure ends the check.
constexpr FormatRule kRules[] = {
    {"service_name", nullptr, json_type_string, false},
    {"ip_sensitive", nullptr, json_type_string, false},
    {"mtu_sensitive", nullptr, json_type_string, false},
    {"link_sensitive", nullptr, json_type_string, false},
    {"hostname_sensitive", nullptr, json_type_string, false},
    {"user_controllable", nullptr, json_type_string, false},
    {"support_one_click_enable", nullptr, json_type_string, false},
    {"auto_start", nullptr, json_type_string, true},
    {"volume", "required_resource", json_type_array, false},
    {"share", "required_resource", json_type_array, false},
    {"custom", "required_resource", json_type_array, false},
    {"init_job_map", nullptr, json_type_object, true},
    {"upstart", "init_job_map", json_type_array, true},
    {"sysv", "init_job_map", json_type_array, false},
    {"required_keloservice", nullptr, json_type_array, false},
    {"conflict_keloservice", nullptr, json_type_array, false},
    {"firewall_section_map", nullptr, json_type_array, false},
    {"status_hook", nullptr, json_type_string, false},
    {"start_hook", nullptr, json_type_string, false},
    {"stop_hook", nullptr, json_type_string, false},
    {"restart_hook", nullptr, json_type_string, false},
    {"reload_hook", nullptr, json_type_string, false},
    {"display_name", nullptr, json_type_string, false},
    {"skip_bootup_check", nullptr, json_type_string, false},
    {"request_service", nullptr, json_type_array, false},
    {"set_start_on_bootup", nullptr, json_type_string, false},
    {"set_stop_on_bootup", nullptr, json_type_string, false},
};

// True when the rule holds or an optional piece is absent. An enclosing value that exists but is
// not an object fails even an optional rule.
bool CheckRule(json_object *root, const FormatRule &rule) {
    json_object *parent = nullptr;
    if (!ServiceEnclosing(root, rule.in, &parent)) {
        if (!rule.required) return true;
        KELO_ERR("required object [%s] is not exist", rule.in);
        return false;
    }
    if (!json_object_is_type(parent, json_type_object)) {
        KELO_ERR("[%s] is not a json type object", rule.in);
        return false;
    }
    json_object *value = nullptr;
    if (!json_object_object_get_ex(parent, rule.key, &value)) {
        if (!rule.required) return true;
        // A required object is reported as the object that is missing.
        if (rule.type == json_type_object) {
            KELO_ERR("required object [%s] is not exist", rule.key);
        } else {
            KELO_ERR("required key [%s] not exist", rule.key);
        }
        return false;
    }
    if (!json_object_is_type(value, rule.type)) {
        KELO_ERR("[%s] json type is not correct", rule.key);
        return false;
    }
    // A present array must hold at least one element, even under an optional rule: "volume": []
    // inside required_resource fails.
    if (rule.type == json_type_array && json_object_array_length(value) == 0) {
        KELO_ERR("[%s] json array is empty", rule.key);
        return false;
    }
    return true;
}

}  // namespace

bool CheckServiceFormat(json_object *root, const char *path) {
    if (!json_object_is_type(root, json_type_object)) {
        KELO_ERR("[%s] is not a json type object", path);
        KELO_ERR("[%s] CheckFromat failed", path);
        return false;
    }
    // Order matters. With init_job_map absent, its own rule fails first and logs the missing
    // object, so the upstart rule inside it is never reached.
    for (const auto &rule : kRules) {
        if (!CheckRule(root, rule)) {
            KELO_ERR("[%s] CheckFromat failed", path);
            return false;
        }
    }
    return true;
}

}  // namespace kelo
