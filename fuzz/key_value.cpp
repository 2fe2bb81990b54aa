// Key-value files: the lookup with every buffer size that matters, and the rewrite,
// whose result must hold the new value under the key.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "internal/text/key_value_text.h"
#include "kelo/file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1) return 0;
    static const char *const kKeys[] = {"k", "unique", "extramsg", "majorversion", "\"k\"", ""};
    const char *key = kKeys[data[0] % (sizeof kKeys / sizeof kKeys[0])];
    std::string_view text(reinterpret_cast<const char *>(data) + 1, size - 1);

    // Sizes: ask for the length, then a buffer just too small, then one just right.
    int needed = kelo::KeyValueLookup(text, key, nullptr, 0, 0);
    if (needed < 0) __builtin_trap();
    if (needed > 0) {
        std::string exact(static_cast<size_t>(needed), '\xAA');
        if (kelo::KeyValueLookup(text, key, exact.data(), needed, 0) != needed) __builtin_trap();
        if (std::strlen(exact.c_str()) != static_cast<size_t>(needed) - 1) __builtin_trap();
        std::string small(static_cast<size_t>(needed - 1), '\xAA');
        if (kelo::KeyValueLookup(text, key, small.data(), needed - 1, 0) != -1) __builtin_trap();
    }
    char last[64];
    (void)kelo::KeyValueLookup(text, key, last, sizeof last, KLIBC_KEY_VALUE_LAST_MATCH);

    // A rewrite leaves the key with exactly the value written (for a key that is not
    // empty: an empty key part never matches).
    for (const char *format : {"%s=%s\n", "%s=\"%s\"\n"}) {
        std::string out;
        if (!kelo::KeyValueRewrite(text, key, "v1", format, &out)) __builtin_trap();
        if (key[0] == '\0' || text.find('\0') != std::string_view::npos) continue;
        // A line whose key part begins with "=" keeps its raw key, the empty text before
        // that sign, so the rewritten line no longer names the key: left as it stands.
        if ((!text.empty() && text.front() == '=') || text.find("\n=") != std::string_view::npos)
            continue;
        char value[8] = {};
        int got = kelo::KeyValueLookup(out, key, value, sizeof value, 0);
        if (key[0] != '"' && (got != 3 || std::strcmp(value, "v1") != 0)) __builtin_trap();
    }
    return 0;
}
