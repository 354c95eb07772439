// Scanner_PX480n, the launcher's hardware plug-in object for the PX480n.
// CPX480n_Scanner answers the launcher's questions about the model (names,
// events, resolutions, icons, capabilities, default scan record), tells
// whether the model is installed and turns ScanCommand and Scan into calls
// on its scan engine.  Each object owns its own engine state.
//
// Pointer-valued record fields: on KFSCAN_CUSTOMIZE_EVENT the record's
// `Value` holds a global-memory handle of the event text, on
// KFSCAN_GET_NETWORKNAME one of the launcher's 14-byte name buffer.
//
// Apartment-threaded: every call comes on the creating thread.
#pragma once

#include "CKF4ZYNHAL.h"
#include "btnhal/IHardwareInterface.h"
#include "common/StackIdentifiers.h"
#include "platform/atlcom.h"

class CPX480n_Scanner : public CComObjectRootEx<CComSingleThreadModel>,
                        public CComCoClass<CPX480n_Scanner, &pxids::kButtonPluginClass>,
                        public IHardwareInterface,
                        public CKF4ZYNHAL {
 public:
  static constexpr wchar_t kBaseFriendlyName[] = L"Quenby Pellix 480n";
  static constexpr wchar_t kImageCaps[] = L"DUPLEX,MOIRE,INVERT,MULTITWAIN,CUSTOMDSDATA,MULTISCANNER,FLIPBACKSIDE";
  static constexpr wchar_t kEventNames[] = L"DUPLEX:SIMPLEX:F1,F2,F3,F4,F5,F6,F7,F8,F9";
  static constexpr wchar_t kShortName[] = L"PX 480n";
  // The launcher's name buffer of KFSCAN_GET_NETWORKNAME.
  static constexpr size_t kNetworkNameBytes = 14;
  // The module's pictures: the two buttons (a 72 x 36 bitmap of two 36 x 36
  // images) and the scanner's 48 x 48 icon.
  static constexpr UINT kButtonsResource = 201;
  static constexpr UINT kIconResource = 202;

  CPX480n_Scanner();
  ~CPX480n_Scanner() override;

  // Registered by the module with its own replacements (KF4HALModule.cpp).
  static HRESULT WINAPI UpdateRegistry(BOOL bRegister);

  BEGIN_COM_MAP(CPX480n_Scanner)
  COM_INTERFACE_ENTRY(IHardwareInterface)
  END_COM_MAP()

  HRESULT STDMETHODCALLTYPE get_HasISISSupport(long* pVal) override;
  HRESULT STDMETHODCALLTYPE get_FriendlyName(BSTR* pVal) override;
  HRESULT STDMETHODCALLTYPE get_ISISDriverName(BSTR* pVal) override;
  HRESULT STDMETHODCALLTYPE IsInstalled(long* Status) override;
  HRESULT STDMETHODCALLTYPE get_EventCount(short* pVal) override;
  HRESULT STDMETHODCALLTYPE get_EventNames(BSTR* pVal) override;
  HRESULT STDMETHODCALLTYPE get_SupportedResolutions(BSTR* pVal) override;
  HRESULT STDMETHODCALLTYPE GetPresentation(ULONG index, IPicture** picon) override;
  HRESULT STDMETHODCALLTYPE GetInterface(GUID* pVal) override;
  HRESULT STDMETHODCALLTYPE GetDefaults(KFSCANINFO** pVal) override;
  HRESULT STDMETHODCALLTYPE ScanCommand(KFSCANCOMMAND cmd, KFSCANINFO* pinfo, KFSTATUS* Status) override;
  HRESULT STDMETHODCALLTYPE Scan(KFSCANCOMMAND cmd, KFSCANINFO* pinfo, long size, BYTE* pBuf,
                                 long* written) override;
  HRESULT STDMETHODCALLTYPE GetLastError(long* error, BSTR* errormsg) override;
  HRESULT STDMETHODCALLTYPE get_HasMFButton(long* pVal) override;
  HRESULT STDMETHODCALLTYPE get_SupportedImageCaps(BSTR* pVal) override;
  HRESULT STDMETHODCALLTYPE get_ShortName(BSTR* pVal) override;
  HRESULT STDMETHODCALLTYPE GetDevicePoperties(GUID* guid) override;

  ULONG DispatchScanCommand(KFSCANCOMMAND cmd, KFSCANINFO* pinfo);
  HRESULT DispatchScan(KFSCANCOMMAND cmd, KFSCANINFO* pinfo, long size, BYTE* pBuf, long* written);

  bool IsOem() const { return m_bOem; }
  const KFSCANINFO& Defaults() const { return m_defaults; }

 protected:
  std::unique_ptr<CTWAINwrap> CreateWrapper() override;
  // "100,...,600" resolutions when set; fixed at construction.
  bool m_bOem = false;

 private:
  void SetFriendlyNumber(LONG number);
};
