// What the exports answer themselves, for the library's own use and tests.
#pragma once

#include <string>
#include <vector>

#include "lldcore/LLDError.h"
#include "platform/windows.h"

// Whether the host's device-present event for the path exists and is set.
bool IsDeviceOn(const std::wstring& devicePath);
// Paths of the present scanners of this model, in enumeration order.
std::vector<std::wstring> FindDevices();

std::wstring GetDeviceListXml();
std::wstring GetNamespaceListXml();
LLDError GetSchemaXml(BSTR strIn, BSTR* pstrOut);

// Library unload: closes and destroys every listed driver object.
void CloseAllScanners();

// The diagnostics thread runs from the first open to the close that empties
// the device list.
void StartLLDDiagnostics();
void StopLLDDiagnostics();
