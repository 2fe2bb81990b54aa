// String lists: a growable list of owned strings in one heap block, the directory
// listing and name matching that fill it, and the Unicode case-insensitive comparison
// behind its sorted mode.
#pragma once

#include <unicode/ucol.h>
#include <unicode/utypes.h>

// One block: this header, the item pointers growing upward after it, a free gap, and
// the string bytes packed downward from the end. The last byte is the shared empty
// string that gap items point to.
typedef struct KLIBSZLIST {
    int cbSize;       // the whole block in bytes
    int nItem;        // number of items
    int cbFree;       // bytes between the end of the pointer array and pszStrTop
    int nSortMode;    // KLIBC_SZLIST_SORT_*
    char *pszStrTop;  // lowest string byte in use
    char *szEmpty;    // the block's last byte, always 0
    char *pszItem[];  // nItem pointers
} KLIBSZLIST, *PKLIBSZLIST;

// Sort modes.
#define KLIBC_SZLIST_SORT_NONE 0x00
#define KLIBC_SZLIST_SORT_BYTES 0x01
#define KLIBC_SZLIST_SORT_UNICODE_NOCASE 0x10

// The smallest block a list is given.
#define KLIBC_SZLIST_MIN_SIZE 512

PKLIBSZLIST KLIBCSzListAlloc(int size);
void KLIBCSzListFree(PKLIBSZLIST pList);
void KLIBCSzListRemoveAll(PKLIBSZLIST pList);
const char *KLIBCSzListGet(const KLIBSZLIST *pList, int index);
// The insertions may move the list: they take the address of the caller's pointer.
int KLIBCSzListInsert(PKLIBSZLIST *ppList, int index, const char *text);
int KLIBCSzListPush(PKLIBSZLIST *ppList, const char *text);
int KLIBCSzListInsertFirst(PKLIBSZLIST *ppList, const char *text);
// The removed text stays valid until the list is grown, emptied or freed.
const char *KLIBCSzListRemove(PKLIBSZLIST pList, int index);
const char *KLIBCSzListRemoveFirst(PKLIBSZLIST pList);
const char *KLIBCSzListRemoveLast(PKLIBSZLIST pList);
int KLIBCSzListFind(const KLIBSZLIST *pList, const char *text);
int KLIBCSzListDump2Str(const KLIBSZLIST *pList, const char *separator, char *buffer, int size);
// A block twice the size with the same items, compacted; the old block is freed.
PKLIBSZLIST KLIBCSzListExpand(PKLIBSZLIST pList);

// Flags of KLIBCFileEnumDir and KLIBCFileLineMatch.
#define KLIBC_MATCH_PREFIX 0x002            // pattern at the start of the text
#define KLIBC_MATCH_SUFFIX 0x004            // pattern at the end of the first line
#define KLIBC_ENUM_DIR 0x040                // keep directories
#define KLIBC_ENUM_FILE 0x080               // keep regular files
#define KLIBC_MATCH_CASE_INSENSITIVE 0x400  // compare upper-cased (Unicode)

int KLIBCFileEnumDir(const char *dir, const char *pattern, PKLIBSZLIST *ppList, int flags);
int KLIBCFileLineMatch(const char *text, const char *pattern, int flags);

// Unicode, through ICU with the root locale.
int KLIBCUnicodeUTF8StrCaseCmp(const char *a, const char *b);
int KLIBCUnicodeUTF8StrUpper(const char *source, char *destination, int size);
// *ppBuffer is a malloc'ed buffer of capacity units; it may be replaced by a larger one.
int KLIBCUnicodeUTF16StrUpper(const UChar *source, UChar **ppBuffer, int capacity);
// The process's shared root collator, opened on first use and never closed.
UCollator *KLIBCUnicodeOpenCollator();
