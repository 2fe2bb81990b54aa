// The UI strings file of the precheck.
#pragma once

namespace updt {

inline constexpr int kUiStringSize = 512;

// Reads one text of the UI strings file; a missing or unreadable key is logged and
// gives an empty text.
void GetUiString(const char *stringsPath, const char *key, char (&text)[kUiStringSize]);

}  // namespace updt
