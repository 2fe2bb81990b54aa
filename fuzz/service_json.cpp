// Service configuration files: the JSON reader and the format check of a base file.
// Whatever the reader accepts stays accepted with anything after it, as json-c's own
// file reader has it; the check never fails on an odd shape.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "internal/text/json_file.h"
#include "internal/text/service_store.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::string_view text(reinterpret_cast<const char *>(data), size);
    kelo::JsonPtr root = kelo::ParseJsonText(text);
    if (!root) return 0;

    std::string spaced(text);
    spaced += " \n\t";
    if (!kelo::ParseJsonText(spaced)) __builtin_trap();
    std::string followed(text);
    followed += " x";
    if (!kelo::ParseJsonText(followed)) __builtin_trap();

    (void)kelo::CheckServiceFormat(root.get(), "/fuzz/service.json");
    for (const kelo::ServiceSetting &s : kelo::kServiceSettings) {
        json_object *in = nullptr;
        if (!kelo::ServiceEnclosing(root.get(), s.in, &in) || in == nullptr) continue;
        json_object *value = nullptr;
        if (json_object_is_type(in, json_type_object))
            (void)json_object_object_get_ex(in, s.key, &value);
    }
    return 0;
}
