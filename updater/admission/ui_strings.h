// The UI strings file of the precheck.
#pragma once

namespace updt {

inline constexpr int kUiStringSize = 512;

// Reads one text of the UI strings file, cut to the buffer when longer: 1. A missing
// key (0) or an unreadable file (-1) is logged and gives an empty text.
int GetUiString(const char *stringsPath, const char *key, char (&text)[kUiStringSize]);

}  // namespace updt
