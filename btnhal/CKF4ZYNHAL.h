// CKF4ZYNHAL, the model-independent scan engine of the launcher plug-in.
// It keeps the identity that discovery found, owns one TWAIN wrapper and
// turns the launcher's scan commands into wrapper calls.  Of its own it
// adds the geometry of a scan record, the end-of-page hand-off between
// reads (the page's last block is delivered, then one empty read marks the
// end) and the duplex switch of the launcher's custom events.
//
// The wrapper is created by the first Initialize and lives until the object
// goes; Uninitialize closes its session and keeps it.  Before the first
// Initialize there is no wrapper and every wrapper operation answers
// KFHARDWARE_STATUS_FAIL (Cancel 0).
//
// Threads: the launcher's apartment thread only; nothing is locked.
#pragma once

#include <memory>
#include <string>

#include "CTWAINwrap.h"
#include "btnhal/PX480nKF4HAL.h"
#include "common/CLogClient.h"
#include "platform/oleauto.h"

// A status with either of the top two bits set is a failure.
inline bool IsKFFailure(ULONG status) { return (status & 0xC0000000u) != 0; }

// A device's `SymbolicName` as its image interface path: "\\?" and the
// text from "\USB" on, lower-cased, with the USB device class replaced by
// the image class; empty without the marker.
std::wstring DevicePathFromSymbolicName(const std::wstring& symbolicName);

class CKF4ZYNHAL : public CLogClient {
 public:
  CKF4ZYNHAL();
  ~CKF4ZYNHAL() override;

  virtual ULONG Initialize(KFSCANINFO* pinfo);
  virtual ULONG Uninitialize(KFSCANINFO* pinfo);
  virtual ULONG GetADFStatus();
  virtual ULONG Configure(KFSCANINFO* pinfo);
  virtual ULONG Start(KFSCANINFO* pinfo);
  // Bytes placed in pBuf.
  virtual ULONG Read(KFSCANINFO* pinfo, BYTE* pBuf, ULONG size, LONG* status);
  virtual ULONG Finish(KFSCANINFO* pinfo);
  virtual ULONG Cancel();
  // "DUPLEX" sets the record's Duplex (kept when already set), "SIMPLEX"
  // clears it; the comparison is exact.  Always 0.
  virtual ULONG CustomizeEvent(const char* eventName, KFSCANINFO* pinfo);
  // `Net_Name` of the device's class key in the thread's ANSI code page;
  // empty when the key or value is missing.
  virtual std::string GetNetworkName();

  // Discovery: finds the started instance of the model whose class-key
  // FriendlyName is this object's friendly name (any instance for a model
  // without KFSCANMODE_SUPPORT_MULTISCANNER) and takes its paths; *status
  // 1 when found, 0 when not.  E_FAIL when the device list is unavailable.
  HRESULT FindInstalledDevices(long* status);
  // `FriendlyName` alone, or the three paths (false when any is missing).
  static bool ReadDeviceClassKey(const std::wstring& keyPath, std::wstring* friendlyName, std::wstring* dsPath,
                                 std::wstring* inprocClsid, std::wstring* halClsid, bool friendlyOnly);
  // The friendly name becomes the ":"-separated list of the installed
  // instances' names; a numbered instance without a profile gets a copy of
  // the base name's, unless its class key says `Uninstalled`.
  void CopyProfilesForFriendlyNames();
  // Asks the ZYN framework module whether an image-processing option is
  // available; false when the module is missing or answers no.
  static bool QueryOemFeature(const wchar_t* name);

  CTWAINwrap* Wrapper() const { return m_pWrapper.get(); }
  const std::wstring& DevicePath() const { return m_strDevicePath; }
  const std::wstring& TwainDsPath() const { return m_strTwainDsPath; }
  const std::wstring& ClassKeyPath() const { return m_strClassKeyPath; }

 protected:
  // The wrapper the first Initialize creates.
  virtual std::unique_ptr<CTWAINwrap> CreateWrapper();

  ULONG m_ulLastStatus = 0;
  LONG m_lFriendlyNumber = 0;
  std::wstring m_strBaseFriendlyName;
  CComBSTR m_bstrFriendlyName;
  CComBSTR m_bstrImageCaps;
  CComBSTR m_bstrErrorMessage;
  std::wstring m_strHardwareId;
  std::wstring m_strDevicePath;
  std::wstring m_strTwainDsPath;
  std::wstring m_strInProcClass;
  std::wstring m_strHostClass;
  std::wstring m_strReserved;
  std::wstring m_strAltHardwareId;
  std::wstring m_strClassKeyPath;
  KFSCANINFO m_defaults{};
  LONG m_lMinWidth = 350;
  LONG m_lMinHeight = 250;
  LONG m_lLongDocLimit = 0;
  bool m_bDuplexPage = false;
  bool m_bEndOfPagePending = false;
  ULONG m_ulLastScanStatus = 0;
  bool m_bFoundByAltId = false;

 private:
  bool MatchesModel(const std::wstring& hardwareId, bool* byAlternative) const;

  std::unique_ptr<CTWAINwrap> m_pWrapper;
};
