/*
 * Works like strsep but skips empty pieces, so for ",,a" the first call returns "a"; it returns
 * null once no pieces are left.
 */
#include <cstring>

#include "kelo/file.h"

char *KLIBCStrSep(char **cursor, const char *delimiters) {
    if (cursor == nullptr || *cursor == nullptr || delimiters == nullptr) return nullptr;
    char *piece = strsep(cursor, delimiters);
    while (piece != nullptr && *piece == '\0') piece = strsep(cursor, delimiters);
    return piece;
}
