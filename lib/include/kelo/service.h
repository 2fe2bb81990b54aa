// The service configuration store: one JSON file per service in three layers (base,
// override, runtime), the format check of base files, the list of services, the
// merged view and the list-valued settings.
#pragma once

#include <json-c/json.h>

#include "kelo/list.h"

// Layers of a service's configuration.
#define KELO_SERVICE_CFG_BASE 0
#define KELO_SERVICE_CFG_OVERRIDE 1
#define KELO_SERVICE_CFG_RUNTIME 2

// List-valued settings, by identifier.
#define KELO_SERVICE_SETTING_VOLUME 1
#define KELO_SERVICE_SETTING_SHARE 2
#define KELO_SERVICE_SETTING_UPSTART 4
#define KELO_SERVICE_SETTING_SYSV 8
#define KELO_SERVICE_SETTING_REQUIRED_SERVICE 16
#define KELO_SERVICE_SETTING_CONFLICT_SERVICE 32
#define KELO_SERVICE_SETTING_FIREWALL_SECTION 64
#define KELO_SERVICE_SETTING_CUSTOM 128
#define KELO_SERVICE_SETTING_REQUEST_SERVICE 256

// The file of one layer; -1 for a bad argument or a path that does not fit the buffer.
int KELOServiceCfgConfigPathGet(int kind, const char *szService, char *szBuf, int cbBuf);
// 0 when the base file passes the format rules, else -1; ERR_BAD_FORMAT only for a file
// read whole that breaks them (or is no JSON).
int KELOServiceCfgValidate(const char *szPath);
// Appends the paths of all valid base files; ones read whole and found invalid are moved
// to the error directory on the way, ones that could not be read are skipped and stay.
int KELOServiceCfgEnum(PKLIBSZLIST *ppList);
// Appends the names of all services with a valid base file.
int KELOServiceEnum(PKLIBSZLIST *ppList);
// One layer as a new object, or null. The caller releases it with json_object_put.
json_object *KELOServiceCfgRootObjectGetByType(const char *szService, int kind);
// Base, then override, then runtime, each replacing whole top-level values; null when
// the base layer is unusable. The caller releases it.
json_object *KELOServiceCfgRootObjectGet(const char *szService);
// Writes the object as that layer's file, replacing it atomically.
int KELOServiceCfgRootObjectSet(const char *szService, json_object *pObject, int kind);
// 1 and the string (cut to cbBuf), 0 when the key is absent, -1 otherwise.
int KELOServiceCfgStringValueGet(const char *szService, const char *szKey, char *szBuf, int cbBuf);
// 1 when the merged view's is_package is exactly "yes".
int KELOServiceIsPackage(const char *szService);
// Appends the setting's strings that the list does not hold yet.
int KELOServiceCfgConfigInfoGet(const char *szService, int settingId, PKLIBSZLIST *ppList);
// Replaces the setting with the list's strings; an empty or missing list removes it.
int KELOServiceCfgConfigInfoSet(const char *szService, int settingId, const KLIBSZLIST *pList);
