// Process-wide error status: the last library failure, its code and where it happened.
#pragma once

enum {
    ERR_BUFFER_TOO_SMALL = 0x0100,
    ERR_OUT_OF_MEMORY = 0x0200,
    ERR_FILE_NOT_EXIST = 0x0700,
    ERR_ALREADY_EXISTS = 0x0800,
    ERR_OPEN_FAILED = 0x0900,
    ERR_READ_FAILED = 0x0A00,
    ERR_WRITE_FAILED = 0x0B00,
    ERR_BAD_PARAMETERS = 0x0D00,
    ERR_NOT_FOUND = 0x2000,
    ERR_STAT_FAILED = 0x2700,
    ERR_RENAME_FAILED = 0x2800,
    ERR_SYSTEM_FAILED = 0x2A00,
    ERR_MKDIR_FAILED = 0x3C00,
    ERR_BAD_FORMAT = 0x4000,
    ERR_UNICODE_FAILED = 0x8000,
    ERR_SYSCALL_FAILED = 0x8100,
    ERR_FORK_FAILED = 0x9700,
    ERR_NOT_DIRECTORY = 0xA100,
    ERR_DUMP_OVERFLOW = 0xBF00,
    ERR_PCLOSE_FAILED = 0xE300,
};

void KLIBCErrSet(int code, const char *file, int line);
int KLIBCErrGet();
const char *KLIBCErrGetFile();
int KLIBCErrGetLine();

// Appends one line to a log file and syncs it: 0, or -1 with the error status set.
int KLIBCErrorLogSet(const char *path, const char *line);

// Records a failure at the statement that detected it.
#define KLIBC_ERR_SET(code) KLIBCErrSet((code), __FILE_NAME__, __LINE__)

// The "[0x%04X %s:%d]" suffix callers append when they log a library failure.
#define KLIBC_ERR_FMT "[0x%04X %s:%d]"
// Before any failure was recorded the file is null; it is printed as an empty text.
#define KLIBC_ERR_ARGS \
    KLIBCErrGet(), (KLIBCErrGetFile() != nullptr ? KLIBCErrGetFile() : ""), KLIBCErrGetLine()
