// Key-value files: the one reader and the one writer for every key=value file.
#pragma once

// Flag bit 0 of KLIBCFileGetKeyValue: the last matching line wins.
#define KLIBC_KEY_VALUE_LAST_MATCH 0x1

int KLIBCFileGetKeyValue(const char *path, const char *key, char *buffer, int size, int flags);
int KLIBCFileSetKeyValue(const char *path, const char *key, const char *value, const char *format);
int KLIBCFileReplaceSubStr(const char *path, const char *from, const char *to);
int KLIBCFileCheckKeyValue(const char *path, const char *key, const char *expected);
int KLIBCFileLineKeyMatch(char *line, const char *key);
int KLIBCStrTrimSpace(char *source, char *destination);
char *KLIBCStrSep(char **cursor, const char *delimiters);
