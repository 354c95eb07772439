// Finds the device paths of the present scanners of one model among the
// image-class device interfaces, by their USB vendor and product
// identifiers.
#pragma once

#include <string>
#include <vector>

#include "TransportLog.h"

class CScannerEnum : public CTransportLogClient {
 public:
  CScannerEnum() : CTransportLogClient(L"Scanner Enumerator") {}
  // A vendor of kAnyId matches nothing; a product of kAnyId matches every
  // product of the vendor.
  static constexpr DWORD kAnyId = 0xFFFF;

  void SetVendorId(DWORD vid) { m_dwVendorId = vid; }
  void SetProductId(DWORD pid) { m_dwProductId = pid; }
  bool FindScanners();
  bool IsWantedDevice(const std::wstring& path) const;
  const std::vector<std::wstring>& GetScanners() const { return m_Scanners; }

 private:
  std::vector<std::wstring> m_Scanners;
  DWORD m_dwVendorId = kAnyId;
  DWORD m_dwProductId = kAnyId;
};
