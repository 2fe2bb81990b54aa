// The entry of the tool: start-up, options, mode choice and the exit status.
#pragma once

#include "updater/common/settings.h"

// Runs the tool and returns the process exit status (the error number modulo 256).
int UPDTMain(int argc, char **argv);

// Exit status for an error number: the low eight bits, so -1 is seen as 255.
constexpr int UPDTExitStatus(int errorNumber) {
    return errorNumber & 0xFF;
}
