// IHardwareInterface, the interface through which the Keyflow launcher
// drives a hardware plug-in.  It derives from IUnknown; the slot order after
// the three IUnknown slots is fixed by the launcher.
#pragma once

#include "btnhal/PX480nKF4HAL.h"
#include "common/StackIdentifiers.h"
#include "platform/com.h"
#include "platform/oleauto.h"

// Only ever used through a pointer in GetPresentation, so a forward declaration is enough.
struct IPicture;

// Each trailing number is the vtable slot of its method. Declaration order fixes the slots, so
// adding, removing or moving a method shifts every later slot and breaks the caller that indexes
// them.
struct IHardwareInterface : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE get_HasISISSupport(long* pVal) = 0;                // 3
  virtual HRESULT STDMETHODCALLTYPE get_FriendlyName(BSTR* pVal) = 0;                  // 4
  virtual HRESULT STDMETHODCALLTYPE get_ISISDriverName(BSTR* pVal) = 0;                // 5
  virtual HRESULT STDMETHODCALLTYPE IsInstalled(long* Status) = 0;                     // 6
  virtual HRESULT STDMETHODCALLTYPE get_EventCount(short* pVal) = 0;                   // 7
  virtual HRESULT STDMETHODCALLTYPE get_EventNames(BSTR* pVal) = 0;                    // 8
  virtual HRESULT STDMETHODCALLTYPE get_SupportedResolutions(BSTR* pVal) = 0;          // 9
  virtual HRESULT STDMETHODCALLTYPE GetPresentation(ULONG index, IPicture** picon) = 0;  // 10
  virtual HRESULT STDMETHODCALLTYPE GetInterface(GUID* pVal) = 0;                      // 11
  virtual HRESULT STDMETHODCALLTYPE GetDefaults(KFSCANINFO** pVal) = 0;                // 12
  virtual HRESULT STDMETHODCALLTYPE ScanCommand(KFSCANCOMMAND cmd, KFSCANINFO* pinfo, KFSTATUS* Status) = 0;  // 13
  // The caller hands in a buffer of `size` bytes; `written` reports how many bytes the call
  // filled.
  virtual HRESULT STDMETHODCALLTYPE Scan(KFSCANCOMMAND cmd, KFSCANINFO* pinfo, long size, BYTE* pBuf,
                                         long* written) = 0;                            // 14
  virtual HRESULT STDMETHODCALLTYPE GetLastError(long* error, BSTR* errormsg) = 0;     // 15
  virtual HRESULT STDMETHODCALLTYPE get_HasMFButton(long* pVal) = 0;                   // 16
  virtual HRESULT STDMETHODCALLTYPE get_SupportedImageCaps(BSTR* pVal) = 0;            // 17
  virtual HRESULT STDMETHODCALLTYPE get_ShortName(BSTR* pVal) = 0;                     // 18
  // Spelled so by the launcher.
  virtual HRESULT STDMETHODCALLTYPE GetDevicePoperties(GUID* guid) = 0;                // 19

 protected:
  // Objects are freed through IUnknown::Release, never by deleting this pointer. Keeping the
  // destructor non-virtual also keeps it out of the vtable, where it would add slots and shift the
  // fixed layout.
  ~IHardwareInterface() = default;
};

// The identifier callers pass to QueryInterface to get this interface.
inline constexpr IID IID_IHardwareInterface = pxids::kHardwareInterface;
