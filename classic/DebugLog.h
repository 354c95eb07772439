// The classic driver's debug log "HXDrv.txt" and its raw dump files.
//
// Every part of the driver logs through LogMessage.  HXInitializeDriver sets
// the log up from HKLM "Software\Selvane\TWAIN" and HXTerminateDriver takes
// it down; without the key nothing is written.  Files go to the folder the
// value "SAVEPATH" names, by default the user's private folder, and are
// created 0600 and never opened through a link.
//
// Cheque MICR records never reach the log or a dump: log their record
// number, font type and length only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/wintypes.h"

// The longest line the log writes, "\r\n" included; longer lines are cut.
inline constexpr size_t kLogLineMax = 256;

// Writes one line at `level` (1 almost everywhere, 3 and above for raw
// dumps); answers the bytes written, 0 when nothing was.
int LogMessage(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));
// One line per 16 bytes: "%04x : " then "%02x " per byte.
void LogHexDump(int level, const void* data, size_t size);

// Thread slots indent a thread's lines by four spaces per slot.  Slot 0 is
// the thread that set the log up; false when all eight are taken.
bool LogRegisterThread(DWORD threadId);
bool LogUnregisterThread(DWORD threadId);

// Set-up (HXInitializeDriver; a second call while set up does nothing) and
// take-down (HXTerminateDriver), which flushes the buffered lines.
void LogSetup();
void LogTakeDown();
// At the module's unload: takes the log down and frees its state.
void LogShutdown();
bool LogIsSetUp();
// The level in force: 0 writes nothing.
DWORD LogLevel();
// The log file, and the folder of the log and the dumps ending in '/';
// empty when no folder is known.
std::string LogFilePath();
std::string LogSaveFolder();

// At a page's start with raw dumps on (level 3 and above): a log file grown
// beyond `limit` bytes is deleted; the next line starts it anew, private
// (0600) like every file of the log.  True when it was deleted.
bool LogDeleteIfLarger(uint64_t limit);

// Raw dump files, named relative to the save folder.
bool DumpAppend(const char* name, const void* data, size_t size);
bool DumpDelete(const char* name);

// The folder of the driver's own file (no trailing separator).  The module
// start hands its own handle over; before that, the module holding this code.
std::string GetModulePath();
void LogSetModule(HMODULE module);
