// Inquiry and NVRAM records the process has read from each scanner, keyed by
// device path.  An open that finds the device held by another process answers
// from these copies without sending a command; two scanners in one process
// never see each other's serial number or counters.
#pragma once

#include <string>

#include "HexlorInq.h"
#include "HexlorNVMData.h"

// Whether the process has configured this device once; when it has, copies
// its records.
bool GetCachedDeviceRecords(const std::wstring& devicePath, HexlorInq* inq, HexlorNVMData* nvm);
void StoreCachedDeviceRecords(const std::wstring& devicePath, const HexlorInq& inq,
                              const HexlorNVMData& nvm);
// Replaces the NVRAM copy of a configured device (after a successful send).
void StoreCachedNVRAM(const std::wstring& devicePath, const HexlorNVMData& nvm);
