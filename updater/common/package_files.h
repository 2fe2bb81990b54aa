// The files the tool reads or copies out of a package directory. A package is outside
// input: one of its names may be a FIFO (every reader would wait on it for good), a
// device, a directory, or a symbolic link (to a root-only file that would be copied onto
// the boot partition readable by all, or to anything outside the package). Such a name is
// refused before the tool writes anything.
#pragma once

#include <initializer_list>
#include <string>

namespace updt {

// The package directory for the program word the tool was started with (argv[0], which
// every mode that needs the package reads it from): its directory part ("/" for
// "/updater"), or upd@te in the hand-over directory for a bare name. False, with errno
// ENAMETOOLONG, when the word does not fit the package directory's 256 bytes: cut, it
// would name an ancestor directory whose files are not the package's.
[[nodiscard]] bool PackageDirOf(const char *program, char (&dir)[256]);

// Enters dir, the package directory, and keeps its real path in the driver settings.
// False with errno set (ENAMETOOLONG for a name that does not fit, by the same rule);
// the settings' package directory is then empty.
[[nodiscard]] bool EnterPackageDir(const char *dir);

// True when each of names, in the package directory (the current directory), is a
// regular file of the package itself or is missing (the step that needs it decides about
// a missing one). Otherwise false, after a log line for each name refused
// ("<dir>/<name> is a symbolic link, refused").
[[nodiscard]] bool PackageFilesUsable(std::initializer_list<const char *> names);

// True when the file at rel below the package directory dir ("texts/enu/strings") is
// missing or is a regular file reached through real directories of the package; a link
// anywhere on the way, or anything but a regular file at the end, is refused with a log
// line like the others.
[[nodiscard]] bool PackagePathUsable(const char *dir, const std::string &rel);

}  // namespace updt
