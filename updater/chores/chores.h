// Small jobs around the upgrade proper. None of them decides the outcome of a run:
// each logs its failures and returns.
#pragma once

// Installer environment, at start-up: turns NCQ off through the installed system's
// script.
void UPDTDisableNcq();

// After the hand-over of a successful upgrade: on systems up to build 5873, dumps every
// PostgreSQL database before the new system replaces the old server.
void UPDTPgsqlDump();

// In the failure tail of an upgrade on build "7135" only: removes the first
// "kos-upgrade" reason from every package service.
void UPDTResetServiceReason();
