// What a write puts at risk, on disk before the risk.
//
// Before a command first erases or stores to a part, the part's whole content goes to a new file
// of its own (never one that is there already) in the backup directory, made durable; the command
// touches the part only when that worked. On the HDCP boards the top kilobyte, which the erasing
// writers must put back themselves, also gets a journal entry of its own until the write is whole
// again: a run that is cut off leaves the entry, and the next run on the same adapter programs the
// kilobyte from it when it finds the part's copy erased.
//
// The directory is "hvburn-backup" under the working directory, or the setting
// HVBURN_BACKUP_DIR; HVBURN_BACKUP_DIR=off writes nothing (the kept kilobyte then lives only in
// memory across the erase).
#pragma once

#include "hvtypes.h"

// The content of the part of adapter bus:devfn before this command writes it (`len` bytes as the
// window reads them). Names the file on standard error. False when no backup could be made: the
// reason is on standard error and the caller must leave the part as it is.
bool backup_flash(BYTE bus, BYTE devfn, const BYTE* data, DWORD len);
// The file the last backup_flash wrote or found holding the same bytes ("" when none).
const char* backup_name();

// The kept kilobyte of the adapter of the last backup_flash, read from the part before its erase,
// in place. When an entry of an interrupted run holds it and the part's copy is its erased or
// partly programmed form, kb becomes the entry's bytes (said on standard error); otherwise what
// the part holds goes to the entry, durable. False when the entry could not be written (the
// reason is on standard error): the part must not be erased.
bool hold_hdcp(BYTE* kb, DWORD n);
// The n bytes hold_hdcp settled on in this run, or null when it settled on none of that size.
const BYTE* held_hdcp(DWORD n);
// The write is whole and verified, the kept kilobyte back on the part: the entry goes.
void retire_hdcp();
