// The scanner information document (root ZYNScanner) that LLD_CC_INFO hands
// out, and the counters of the NVRAM record it names.  Built from the
// model's identity, the texts the driver read at open and the NVRAM record.
#pragma once

#include <cstdint>
#include <string>

#include "HexlorNVMData.h"

struct ScannerInfoIdentity {
  std::wstring ProductName;
  std::wstring VendorName;
  uint16_t ModelID = 0;   // USB product identifier
  uint16_t VendorID = 0;  // USB vendor identifier
  std::wstring ScannerModel;
  std::wstring SerialNumber;     // from the device
  std::wstring FirmwareVersion;  // from the device
  std::wstring DriverVersion;
  std::wstring TWAINDSVersion;
  std::wstring DefaultFirmwareVersion;
  bool CanUpdateFirmware = false;
  // The scanner has a power-off timer (its inquiry record says so).
  bool HasPowerOffTime = false;
};

// The whole document: one element per line behind a tab, CR LF after every
// line.  Texts from the device are made safe for a CDATA section first.
std::wstring BuildScannerInfoDocument(const ScannerInfoIdentity& identity,
                                      const HexlorNVMData& nvm);

// A text as the content of one CDATA section: characters XML does not allow
// are dropped and every "]]>" is split across two sections.
std::wstring CDataSafeText(const std::wstring& text);

// Sets the NVRAM counter that an element of the information document names
// ("PadScanCount", "SeparationRollerScanCount", "RollerScanCount",
// "ADFSimplexCount", "ADFDuplexCount", "ADFMultifeedCount", "ADFJamCount",
// "FlatbedScanCount"); false for any other name, the record unchanged.
bool SetNVRAMCounter(HexlorNVMData& nvm, const std::wstring& elementName, uint32_t value);
