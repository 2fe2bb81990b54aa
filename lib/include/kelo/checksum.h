// Checksum lists: the file "checksum.kelo" that records, for each file of a directory,
// the CRC and size printed by cksum, a sample position and the sum of four sampled bytes.
#pragma once

#include <cstddef>
#include <cstdint>

#define KELO_CHECKSUM_LIST_NAME "checksum.kelo"
#define KELO_CHECKSUM_TRAILER_KEYWORD "Kelocksum"

// Result codes of the checksum operations besides the general ones of kelo/err.h
// (ERR_OPEN_FAILED, ERR_READ_FAILED, ERR_WRITE_FAILED, ERR_STAT_FAILED, ERR_SYSCALL_FAILED).
enum {
    KELO_CHECKSUM_ERR_SEEK = 0x2600,
    KELO_CHECKSUM_ERR_NO_DIR = 0x3100,
    KELO_CHECKSUM_ERR_BAD_POS = 0x3200,
    KELO_CHECKSUM_ERR_MISMATCH = 0x3800,
};

// One entry line of a list, before it is written.
struct KELOChecksumEntry {
    char szCksumLine[256];  // cksum's last output line without its line end: CRC SIZE NAME
    int64_t llSize;         // sampled size
    int64_t llPos;          // SIZE plus the sample offset
    int64_t llSum;          // sum of the sampled bytes
};

// Verifies the list "checksum.kelo" of szDir against the files it names: 0 when every
// entry matches, otherwise the code of the first failure (ERR_OPEN_FAILED,
// ERR_READ_FAILED, ERR_WRITE_FAILED, KELO_CHECKSUM_ERR_SEEK, ERR_STAT_FAILED,
// KELO_CHECKSUM_ERR_NO_DIR, KELO_CHECKSUM_ERR_BAD_POS, KELO_CHECKSUM_ERR_MISMATCH,
// ERR_SYSCALL_FAILED). The code is returned only, not recorded in the error status.
int KELOChecksumVerify(const char *szDir);

// Samples a file (a symbolic link is not followed). *pllPos is the requested
// position on entry (negative: a random offset) and the offset used on return.
// 0, or ERR_STAT_FAILED, KELO_CHECKSUM_ERR_BAD_POS, ERR_OPEN_FAILED,
// KELO_CHECKSUM_ERR_SEEK, ERR_READ_FAILED.
int KELOChecksumSample(const char *szPath, int64_t *pllPos, int64_t *pllSum, int64_t *pllSize);

// Fills an entry for the file szName of the directory szDir: runs /usr/bin/cksum
// "-o" "3" on the name from inside the directory and samples the file at a random
// offset. 0, or the code of the failure (also recorded in the error status).
int KELOChecksumEntryMake(const char *szDir, const char *szName, KELOChecksumEntry *pEntry);

// Formats an entry line "%s %ld %ld\n" (cksum line, position, sum) into a buffer.
// Returns the line's length, or -1 when it does not fit or an argument is missing.
int KELOChecksumEntryFormat(const KELOChecksumEntry *pEntry, char *szLine, size_t cbLine);

// Formats the trailer line: "#", the keyword and the totals of SIZE, POS and SUM.
// Returns the line's length, or -1 when it does not fit or the buffer is missing.
int KELOChecksumTrailerFormat(int64_t llSizeTotal, int64_t llPosTotal, int64_t llSumTotal,
                              char *szLine, size_t cbLine);

// Writes the list of szDir (created or truncated) with one line per entry, in order,
// and the trailer when fTrailer is set. 0, or ERR_BAD_PARAMETERS, ERR_OPEN_FAILED,
// ERR_WRITE_FAILED (also recorded in the error status).
int KELOChecksumListWrite(const char *szDir, const KELOChecksumEntry *pEntries, int nEntries,
                          int fTrailer);
