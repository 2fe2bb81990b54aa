// What the service-store operations share: the table of list-valued settings, the
// format check of a parsed base file and the lookup of a rule's enclosing object.
#pragma once

#include <json-c/json.h>

#include "kelo/service.h"

namespace kelo {

struct ServiceSetting {
    int id;
    const char *key;
    const char *in;  // enclosing object's key; null: the top level
    int layer;       // the layer a change is written to
};

inline constexpr ServiceSetting kServiceSettings[] = {
    {KELO_SERVICE_SETTING_VOLUME, "volume", "required_resource", KELO_SERVICE_CFG_OVERRIDE},
    {KELO_SERVICE_SETTING_SHARE, "share", "required_resource", KELO_SERVICE_CFG_OVERRIDE},
    {KELO_SERVICE_SETTING_UPSTART, "upstart", "init_job_map", KELO_SERVICE_CFG_OVERRIDE},
    {KELO_SERVICE_SETTING_SYSV, "sysv", "init_job_map", KELO_SERVICE_CFG_OVERRIDE},
    {KELO_SERVICE_SETTING_REQUIRED_SERVICE, "required_keloservice", nullptr,
     KELO_SERVICE_CFG_OVERRIDE},
    {KELO_SERVICE_SETTING_CONFLICT_SERVICE, "conflict_keloservice", nullptr,
     KELO_SERVICE_CFG_OVERRIDE},
    {KELO_SERVICE_SETTING_FIREWALL_SECTION, "firewall_section_map", nullptr,
     KELO_SERVICE_CFG_OVERRIDE},
    // The runtime layer: the reasons of a service's state are not local settings.
    {KELO_SERVICE_SETTING_CUSTOM, "custom", nullptr, KELO_SERVICE_CFG_RUNTIME},
    {KELO_SERVICE_SETTING_REQUEST_SERVICE, "request_service", nullptr, KELO_SERVICE_CFG_OVERRIDE},
};

// The table row of an identifier, or null.
[[nodiscard]] inline const ServiceSetting *FindServiceSetting(int id) {
    for (const auto &s : kServiceSettings) {
        if (s.id == id) return &s;
    }
    return nullptr;
}

// The object a key lives in: the top level itself, or the value under `in`. False when
// `in` is absent; *out may then still be a present value of any type (JSON null too).
[[nodiscard]] inline bool ServiceEnclosing(json_object *root, const char *in, json_object **out) {
    *out = root;
    if (in == nullptr) return true;
    return json_object_object_get_ex(root, in, out);
}

// What an override or runtime layer that exists but cannot be read or parsed counts as.
enum class UnreadableLayer {
    Empty,  // for reading: the merged view goes on without it
    Fail,   // for a change written back: the layer must not be replaced by a near-empty one
};

// One layer of a service's configuration as a new object (the caller releases it), read
// and parsed once: the base layer must be a regular file whose object passes the format
// rules; a missing override or runtime layer is an empty object, and one whose top level
// is not an object is removed. Null on failure, logged, with the error status set.
[[nodiscard]] json_object *ReadServiceLayer(const char *service, int kind,
                                            UnreadableLayer unreadable);

// Applies the format rules of a base file to its parsed top level, logging the first
// failure and then "[path] CheckFromat failed". True when every rule passes.
[[nodiscard]] bool CheckServiceFormat(json_object *root, const char *path);

}  // namespace kelo
