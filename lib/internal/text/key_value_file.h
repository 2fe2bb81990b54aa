// Setting one key of a key-value file on disk (KLIBCFileSetKeyValue), with the mode of
// the file it leaves chosen by the caller where the file is one others read.
#pragma once

#include <sys/types.h>

#include <optional>

namespace kelo {

// Sets key to value (format as KLIBCFileSetKeyValue's) in the file at path, rewritten
// whole beside it and renamed over it, or created holding the one line. 1, or -1 with
// the error status set. mode unset: a new file gets DefaultFileMode() and a rewritten
// one keeps its own; set: the file ends with exactly that mode either way.
[[nodiscard]] int SetKeyValueInFile(const char *path, const char *key, const char *value,
                                    const char *format, std::optional<mode_t> mode);

}  // namespace kelo
