// The files of an upgrade package that belong to the recovery copy.
#pragma once

// Width of one row of rgszPathInfo.
#define KELO_SYSTEM_PATCH_ROW 64

// Lists the regular files of szDir, in directory order and without the archives and
// lists that never belong to the recovery copy, into rows of 64 bytes; cbCapacity is
// the size of rgszPathInfo in bytes. 0 with the count in *pnCount; -1 for a missing
// argument, -5 when the directory cannot be opened, -7 when the rows are full.
int KELOSystemPatchFileGet(const char *szDir, char (*rgszPathInfo)[KELO_SYSTEM_PATCH_ROW],
                           int cbCapacity, int *pnCount);
