// Small helpers the driver classes share: registry reads, named objects with
// the system's standard access, texts from device records, the library's own
// module, and logging.
#pragma once

#include <string>

#include "platform/windows.h"

// A string value of an open key (REG_SZ or REG_EXPAND_SZ); false when absent.
bool RegReadString(HKEY key, const wchar_t* valueName, std::wstring* out);
// A 32-bit value of an open key; false when absent.
bool RegReadDword(HKEY key, const wchar_t* valueName, DWORD* out);

// Opens a named event, or creates it when it does not exist.  Named objects
// get the platform's standard access (the user and the scanner group), which
// the host, the classic driver and every client share; an open after access
// denied asks for waiting and setting, so the holder can give the object
// back.
HANDLE OpenOrCreateNamedEvent(const std::wstring& name, bool manualReset, bool initialState);
// A lock between processes: an auto-reset event, set when made, that a
// process ending while it holds it gives back (px::GiveBackWhenTakerEnds).
HANDLE OpenOrCreateNamedLock(const std::wstring& name);
// The same as a semaphore of count 1, maximum 1.
HANDLE OpenOrCreateNamedSemaphore(const std::wstring& name);

// The system's geographical location, or `fallback` when unknown.
GEOID SystemGeoId(GEOID fallback);

// lldcore's module handle and its file's full name.
HMODULE LLDModuleHandle();
std::wstring LLDModuleFileName();

// A NUL-ended or full-width character field of a device record as text.
std::wstring TextOfBytes(const char* bytes, size_t size);
