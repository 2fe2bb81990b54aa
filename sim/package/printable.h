// File names and texts from a package, made safe to print on a terminal: a name may
// hold line ends and escape sequences that would forge or hide lines of a report.
#pragma once

#include <string>
#include <string_view>

namespace sim {

// Control characters (C0, DEL and C1), a backslash and bytes that are not UTF-8 as
// C-style escapes ("\n", "\t", "\\", "\x1b"); everything else as it is.
[[nodiscard]] std::string Printable(std::string_view text);
// The same, line by line: line ends stay line ends, for text shown as lines (a program's
// output, a log).
[[nodiscard]] std::string PrintableLines(std::string_view text);

}  // namespace sim
