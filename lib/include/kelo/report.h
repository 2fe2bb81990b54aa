// The files the web front end and the upgrade framework watch: progress record,
// message file and update log.
#pragma once

// Writes "<stage>:<value>:" and six blanks at the start of the progress file.
int UPDTSetProgress(char stage, int value);

// Overwrites the start of a file under an exclusive non-blocking lock: 0, -1 when the
// file can be neither opened nor created, -2 when the lock is busy, -3 when the write fails.
int UPDTOverwriteFile(const char *path, const char *content, int retry);

// Appends a time-stamped line to the update log.
void UPDTWriteUpdateLog(const char *text);

// Writes the extramsg text of the message file; a failure is logged and ignored.
void UPDTWriteExtraMsg(const char *text);
