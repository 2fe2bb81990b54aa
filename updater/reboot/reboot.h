// Reboot control: the tool standing in for /sbin/reboot on models that must end an
// upgrade with a power cycle, and scheduling the power-on that follows.
#pragma once

// 1: not started as "reboot", go on normally; 0: handled; -1: no name.
int UPDTRebootHook(const char *invocationName);

// Waits for hwmgrd to end and asks the controller to power the unit on again in two or
// three minutes: 0 or -1.
int UPDTSetNextPowerOn();

// Puts the tool from the current directory in place of /sbin/reboot (and of halt and
// poweroff in the installer's ramdisk), keeping the original as "/sbin/reboot.bak":
// 0, -1, or the exit status of the copy that failed.
int UPDTReplaceRebootCommands();

// Puts the saved reboot command back: 0, -1, or the exit status of the link that failed.
int UPDTRestoreRebootCommands();
