// raw_Control: the host control codes, answered by the host or translated
// into one LLD control code.
#include <cstdio>
#include <cstring>

#include "CHALScannnerT.h"
#include "CZYNHALScannerBase.h"
#include "HALControlCodes.h"
#include "lldcore/LLDControlCodes.h"
#include "lldcore/LLDError.h"
#include "platform/process.h"

namespace {

// What a code that goes to lldcore takes and gives.
enum RowFlag : unsigned {
  kNoDevice = 1u << 0,     // no device handle (the device list)
  kTextIn = 1u << 1,       // strXMLIn is lldcore's input text
  kTextOut = 1u << 2,      // lldcore's output text goes to strXMLOut
  kInUI4 = 1u << 3,        // pvBufIn must be VT_UI4: a 4-byte input
  kInUI4IfGiven = 1u << 4, // a 4-byte input when pvBufIn is VT_UI4, none otherwise
  kInI8 = 1u << 5,         // pvBufIn must be VT_I8: an 8-byte input
  kInBytes = 1u << 6,      // pvBufIn must be a byte vector from 0: its bytes
  kOut4 = 1u << 7,         // a 4-byte output into pvBufOut's data field
  kOutTyped = 1u << 8,     // pvBufOut must be VT_I4 or VT_UI4 (E_INVALIDARG)
  kFailCopy = 1u << 9,     // a failure hands the result document back in strXMLOut
  kBusy170 = 1u << 10,     // ErrorCode 0x8008 answers 170
  kNoFailLog = 1u << 11,   // a failure is not logged
  kStoreCounters = 1u << 12,
  kNeedsOpen = 1u << 13,   // without an open device: 0 in pvBufOut and E_FAIL
};

struct HostCodeRow {
  BYTE command;
  const wchar_t* name;
  DWORD lldCode;
  unsigned flags;
};

// The codes that become one lldcore call.  ZYNHAL_CC_CONNECT to
// ZYNHAL_CC_RELEASE_RBLOCKS, ZYNHAL_CC_ALLOCATEVBUFF, ZYNHAL_CC_RELEASEVBUFF,
// ZYNHAL_CC_PASS_THROUGH and ZYNHAL_CC_DISABLE_BUTTON_THREAD to
// ZYNHAL_CC_SET_PROCESS_ID are answered by their own functions; the two
// reserved codes and those past ZYNHAL_CC_SET_PROCESS_ID do nothing.
constexpr HostCodeRow kHostCodes[] = {
    {ZYNHAL_CC_GET_SCANNERS, L"ZYNHAL_CC_GET_SCANNERS", LLD_CC_GET_DEVICE_LIST, kNoDevice | kTextOut},
    {ZYNHAL_CC_STATUS, L"ZYNHAL_CC_STATUS", LLD_CC_STATUS, kOut4 | kNeedsOpen},
    {ZYNHAL_CC_INFO, L"ZYNHAL_CC_INFO", LLD_CC_INFO, kTextOut},
    {ZYNHAL_CC_POLL_SENSOR, L"ZYNHAL_CC_POLL_SENSOR", LLD_CC_POLL_SENSOR, kTextIn | kOut4 | kOutTyped | kFailCopy},
    {ZYNHAL_CC_GET_SUPPORTED, L"ZYNHAL_CC_GET_SUPPORTED", LLD_CC_GET_SUPPORTED, kTextOut},
    {ZYNHAL_CC_GET_CURRENT, L"ZYNHAL_CC_GET_CURRENT", LLD_CC_GET_CURRENT, kTextOut},
    {ZYNHAL_CC_SET_CURRENT, L"ZYNHAL_CC_SET_CURRENT", LLD_CC_SET_CURRENT, kTextIn | kTextOut | kBusy170},
    {ZYNHAL_CC_RESET_SETTINGS, L"ZYNHAL_CC_RESET_SETTINGS", LLD_CC_RESET_SETTINGS, kTextOut},
    {ZYNHAL_CC_RESET_HARDWARE, L"ZYNHAL_CC_RESET_HARDWARE", LLD_CC_RESET_HARDWARE, 0},
    {ZYNHAL_CC_CANCEL_OPERATION, L"ZYNHAL_CC_CANCEL_OPERATION", LLD_CC_CANCEL_OPERATION, 0},
    {ZYNHAL_CC_GET_FIRMWARE_VERSION, L"ZYNHAL_CC_GET_FIRMWARE_VERSION", LLD_CC_GET_FIRMWARE_VERSION, kTextOut},
    {ZYNHAL_CC_WRITE_FIRMWARE, L"ZYNHAL_CC_WRITE_FIRMWARE", LLD_CC_WRITE_FIRMWARE, kTextIn | kTextOut},
    {ZYNHAL_CC_CONTROL, L"ZYNHAL_CC_CONTROL", LLD_CC_CONTROL, kTextIn | kTextOut | kInUI4 | kNoFailLog},
    {ZYNHAL_CC_RESET_SCANNER_COUNTER, L"ZYNHAL_CC_RESET_SCANNER_COUNTER", LLD_CC_RESET_SCANNER_COUNTER,
     kTextIn | kTextOut | kInUI4 | kStoreCounters},
    {ZYNHAL_CC_WRITE_DEFAULT_FIRMWARE, L"ZYNHAL_CC_WRITE_DEFAULT_FIRMWARE", LLD_CC_WRITE_DEFAULT_FIRMWARE, 0},
    {ZYNHAL_CC_START_CALIBRATION, L"ZYNHAL_CC_START_CALIBRATION", LLD_CC_START_CALIBRATION, kTextOut},
    {ZYNHAL_CC_GET_CALIBRATION_STATUS, L"ZYNHAL_CC_GET_CALIBRATION_STATUS", LLD_CC_GET_CALIBRATION_STATUS,
     kTextOut | kInUI4 | kOut4},
    {ZYNHAL_CC_START_CLEANING, L"ZYNHAL_CC_START_CLEANING", LLD_CC_START_CLEANING, kTextOut},
    {ZYNHAL_CC_GET_CLEANING_STATUS, L"ZYNHAL_CC_GET_CLEANING_STATUS", LLD_CC_GET_CLEANING_STATUS,
     kTextOut | kInUI4 | kOut4},
    {ZYNHAL_CC_LCD_SPLASH, L"ZYNHAL_CC_LCD_SPLASH", LLD_CC_LCD_SPLASH, 0},
    {ZYNHAL_CC_SET_LCD_COLORS, L"ZYNHAL_CC_SET_LCD_COLORS", LLD_CC_SET_LCD_COLORS, kInI8},
    {ZYNHAL_CC_WRITE_TO_LCD, L"ZYNHAL_CC_WRITE_TO_LCD", LLD_CC_WRITE_TO_LCD, kInBytes},
    {ZYNHAL_CC_POLL_BUTTON, L"ZYNHAL_CC_POLL_BUTTON", LLD_CC_POLL_BUTTON, kTextIn | kOut4 | kOutTyped},
    {ZYNHAL_CC_POLL_BUTTONS, L"ZYNHAL_CC_POLL_BUTTONS", LLD_CC_POLL_BUTTONS, kTextOut | kInUI4IfGiven},
};

const HostCodeRow* FindRow(BYTE command) {
  for (const HostCodeRow& row : kHostCodes)
    if (row.command == command) return &row;
  return nullptr;
}

// A VARIANT whose data field names memory (a string, an array, an
// interface, a reference): writing four bytes over it would corrupt what
// the caller or the transport later frees.
bool HoldsMemory(const VARIANT* v) {
  if (v->vt & (VT_ARRAY | VT_BYREF)) return true;
  switch (v->vt & VT_TYPEMASK) {
    case VT_BSTR:
    case VT_DISPATCH:
    case VT_UNKNOWN:
    case VT_VARIANT:
      return true;
    default:
      return false;
  }
}

// A one-dimensional byte array starting at 0, as ZYNHAL_CC_WRITE_TO_LCD and
// ZYNHAL_CC_PASS_THROUGH take.
bool IsByteVector(const VARIANT* v) {
  if (v->vt != (VT_ARRAY | VT_UI1) || v->parray == nullptr) return false;
  const SAFEARRAY* a = v->parray;
  return a->cDims == 1 && a->cbElements == 1 && a->rgsabound[0].lLbound == 0;
}

}  // namespace

HRESULT CZYNHALScannerBase::raw_Control(LONG lCC, BSTR strXMLIn, BSTR* strXMLOut, VARIANT* pvBufIn,
                                        VARIANT* pvBufOut) {
  if (pvBufIn == nullptr || pvBufOut == nullptr || strXMLOut == nullptr) return E_FAIL;
  const DWORD code = static_cast<DWORD>(lCC);
  if (code & ZYNHAL_CCF_NONSTANDARD) return E_NOTIMPL;
  const BYTE command = HalCommand(code);
  PXLOGDATA_INFO(L"STANDARD CONTROL CODE: CC: 0x%02X, Flags: 0x%02X, Value: 0x%04X", command, HalFlags(code),
                 HalValue(code));

  switch (command) {
    case ZYNHAL_CC_CONNECT:
      return ControlConnect();
    case ZYNHAL_CC_DISCONNECT:
      return ControlDisconnect();
    case ZYNHAL_CC_ALLOCATE_RBLOCKS:
      return ControlAllocateRasterBlocks(strXMLIn, strXMLOut);
    case ZYNHAL_CC_RELEASE_RBLOCKS:
      return ControlReleaseRasterBlocks();
    case ZYNHAL_CC_ALLOCATEVBUFF:
      return ControlAllocateVBuffer(strXMLIn);
    case ZYNHAL_CC_RELEASEVBUFF:
      return ControlReleaseVBuffer(strXMLIn);
    case ZYNHAL_CC_PASS_THROUGH:
      return ControlPassThrough(strXMLIn, strXMLOut, pvBufIn, pvBufOut);
    case ZYNHAL_CC_DISABLE_BUTTON_THREAD:
    case ZYNHAL_CC_ENABLE_BUTTON_THREAD:
    case ZYNHAL_CC_SET_PROCESS_ID:
      return ControlProcessId(command, pvBufIn);
    default:
      break;
  }
  const HostCodeRow* row = FindRow(command);
  if (row == nullptr) return S_OK;  // 1, 2 and 36 up
  const unsigned f = row->flags;

  if (m_hLibrary == nullptr) return E_FAIL;
  // The input buffer.
  PVOID pIn = nullptr;
  SIZE_T sizeIn = 0;
  DWORD in4 = 0;
  LONGLONG in8 = 0;
  if (f & kInUI4) {
    if (pvBufIn->vt != VT_UI4) return E_FAIL;
    in4 = pvBufIn->ulVal;
    pIn = &in4;
    sizeIn = sizeof in4;
  } else if ((f & kInUI4IfGiven) && pvBufIn->vt == VT_UI4) {
    in4 = pvBufIn->ulVal;
    pIn = &in4;
    sizeIn = sizeof in4;
  } else if (f & kInI8) {
    if (pvBufIn->vt != VT_I8) return E_FAIL;
    in8 = pvBufIn->llVal;
    pIn = &in8;
    sizeIn = sizeof in8;
  } else if (f & kInBytes) {
    if (!IsByteVector(pvBufIn)) return E_FAIL;
    pIn = pvBufIn->parray->pvData;
    sizeIn = pvBufIn->parray->rgsabound[0].cElements;
  }
  // The 4-byte output lands in pvBufOut's data field, which must not hold
  // memory of its own.
  DWORD out4 = 0;
  SIZE_T sizeOut = sizeof out4;
  if (f & kOut4) {
    if ((f & kOutTyped) && pvBufOut->vt != VT_I4 && pvBufOut->vt != VT_UI4) return E_INVALIDARG;
    if (HoldsMemory(pvBufOut)) return E_INVALIDARG;
  }
  if ((f & kNeedsOpen) && !m_bScannerOpened) {
    pvBufOut->ulVal = 0;
    PXLOGDATA_INFO(L"%s: Scanner is not opened", row->name);
    return E_FAIL;
  }

  BSTR* textOut = (f & kTextOut) ? strXMLOut : nullptr;
  LLDAnswer answer = CallLLD(row->lldCode, !(f & kNoDevice), (f & kTextIn) ? strXMLIn : nullptr, textOut, pIn,
                             sizeIn, (f & kOut4) ? &out4 : nullptr, (f & kOut4) ? &sizeOut : nullptr);
  if (answer.ok) {
    if (f & kOut4) pvBufOut->ulVal = out4;
    if (f & kNeedsOpen)
      PXLOGDATA_INFO(L"%s: \"%d\"", row->name, static_cast<int>(out4));
    else
      PXLOGDATA_INFO(L"%s: \"%s\"", row->name, textOut && *textOut ? *textOut : answer.ForLog());
    if (f & kStoreCounters) StoreCountersInRegistry();
    return S_OK;
  }
  if (!(f & kNoFailLog)) PXLOGDATA_ERROR(L"%s Failed: \"%s\"", row->name, answer.ForLog());
  if ((f & kFailCopy) && answer.hasResult) *strXMLOut = SysAllocStringLen(answer.result.data(), UINT(answer.result.size()));
  if ((f & kBusy170) && answer.hasResult && ResultErrorCode(answer.result) == static_cast<LONG>(LLDERR_DEVICE_IN_USE))
    return HAL_E_BUSY;
  return HAL_E_LLD_FAILED;
}

// ZYNHAL_CC_CONNECT: opens the scanner for this object.
HRESULT CZYNHALScannerBase::ControlConnect() {
  if (m_hLibrary == nullptr) return E_FAIL;
  if (ScanInProgress::IsSet()) return HAL_E_BUSY;
  // A second connect would lose the first lldcore handle: the object gives
  // it back first, as ZYNHAL_CC_DISCONNECT would.
  {
    px::ScopedCriticalSection hold(&m_csScanner);
    UnlockAndClose(L"Failed to disconnect scanner");
  }
  // The handle's connection and window count against the client's share.
  px::PeerCharge charge;
  const HRESULT quota = px::CoChargeCaller(kDeviceHandleBytes, kDeviceHandleDescriptors, &charge);
  if (FAILED(quota)) {
    PXLOGDATA_ERROR(L"Failed connecting to scanner: the client's user holds its share (0x%08X)",
                    static_cast<DWORD>(quota));
    return quota;
  }
  PXLOGDATA_INFO(L"Attempting to connect to scanner: %s", m_strDevicePath.c_str());
  CComBSTR path(m_strDevicePath.c_str());
  uint64_t handle = 0;
  SIZE_T size = sizeof handle;
  KeepDevicePresentEvent();
  LLDAnswer answer = CallLLD(LLD_CC_OPEN, false, path.m_str, nullptr, nullptr, 0, &handle, &size);
  if (answer.ok) {
    px::ScopedCriticalSection hold(&m_csScanner);
    m_deviceCharge = std::move(charge);
    m_hDevice = handle;
    m_bScannerOpened = 1;
    return S_OK;
  }
  PXLOGDATA_ERROR(L"Failed connecting to scanner: %s", answer.ForLog());
  const LONG why = answer.hasResult ? ResultErrorCode(answer.result) : 0;
  if (why == static_cast<LONG>(LLDERR_DEVICE_IN_USE)) return HAL_E_BUSY;
  if (why == static_cast<LONG>(LLDERR_CANNOT_CONNECT)) {
    if (!HostIdentity().plainLocalServer) return HAL_E_NOT_CONNECTED;
    PXLOGDATA_ERROR(L"This host runs as a plain local server, which keeps no device-present event: "
                    L"register it with -Service to scan");
    return HAL_E_NOT_A_SERVICE;
  }
  return E_FAIL;
}

// ZYNHAL_CC_DISCONNECT: gives back the lock and closes the device.
HRESULT CZYNHALScannerBase::ControlDisconnect() {
  px::ScopedCriticalSection hold(&m_csScanner);
  return UnlockAndClose(L"Failed to disconnect scanner") ? S_OK : E_FAIL;
}

// ZYNHAL_CC_PASS_THROUGH: raw bytes to the scanner, and back when asked.
HRESULT CZYNHALScannerBase::ControlPassThrough(BSTR strXMLIn, BSTR* strXMLOut, VARIANT* pvBufIn, VARIANT* pvBufOut) {
  if (m_hLibrary == nullptr || !IsByteVector(pvBufIn)) return E_FAIL;
  unsigned int wantBack = 0, unused = 0, size = 0;
  std::string text;
  if (strXMLIn != nullptr) {
    for (UINT i = 0; i < SysStringLen(strXMLIn); ++i)
      text.push_back(strXMLIn[i] < 0x80 ? static_cast<char>(strXMLIn[i]) : '?');
  }
  if (std::sscanf(text.c_str(), "0x%08X 0x%08X 0x%08X ", &wantBack, &unused, &size) < 3) return HAL_E_LLD_FAILED;

  SAFEARRAY* out = nullptr;
  // What pvBufOut held, put back when lldcore gives nothing: a failure
  // sends back no buffer.
  const VARIANT given = *pvBufOut;
  px::PeerCharge charge;
  if (wantBack == 1) {
    // The answer must fit into one reply of the transport, and the room
    // offered for it counts against the client's share while the call runs.
    if (size > static_cast<unsigned>(kMaxPassThroughBytes)) return E_INVALIDARG;
    const HRESULT quota = px::CoChargeCaller(size, 0, &charge);
    if (FAILED(quota)) return quota;
    if (FAILED(SafeArrayAllocDescriptor(1, &out))) return E_OUTOFMEMORY;
    out->cbElements = 1;
    out->rgsabound[0].lLbound = 0;
    out->rgsabound[0].cElements = size;
    out->fFeatures |= FADF_FIXEDSIZE;
    if (FAILED(SafeArrayAllocData(out))) {
      SafeArrayDestroyDescriptor(out);
      return E_OUTOFMEMORY;
    }
    // Nothing of the host's memory goes back, whatever lldcore writes.
    if (size > 0) std::memset(out->pvData, 0, size);
    pvBufOut->vt = VT_ARRAY | VT_UI1;
    pvBufOut->parray = out;
  }
  SIZE_T sizeOut = out != nullptr ? size : 0;
  LLDAnswer answer = CallLLD(LLD_CC_PASS_THROUGH, true, strXMLIn, strXMLOut, pvBufIn->parray->pvData,
                             pvBufIn->parray->rgsabound[0].cElements, out != nullptr ? out->pvData : nullptr,
                             out != nullptr ? &sizeOut : nullptr);
  if (!answer.ok) {
    PXLOGDATA_ERROR(L"ZYNHAL_CC_PASS_THROUGH Failed: \"%s\"", answer.ForLog());
    if (out != nullptr) {
      SafeArrayDestroy(out);
      *pvBufOut = given;
    }
    return HAL_E_LLD_FAILED;
  }
  // The answer is as large as what lldcore wrote, not as the room asked.
  if (out != nullptr && sizeOut < size) {
    SAFEARRAY* answered = SafeArrayCreateVector(VT_UI1, 0, static_cast<ULONG>(sizeOut));
    if (answered == nullptr) {
      SafeArrayDestroy(out);
      *pvBufOut = given;
      return E_OUTOFMEMORY;
    }
    answered->fFeatures |= FADF_FIXEDSIZE;
    if (sizeOut > 0) std::memcpy(answered->pvData, out->pvData, sizeOut);
    SafeArrayDestroy(out);
    pvBufOut->parray = answered;
  }
  PXLOGDATA_INFO(L"ZYNHAL_CC_PASS_THROUGH: \"%s\"", answer.ForLog());
  return S_OK;
}

// ZYNHAL_CC_DISABLE_BUTTON_THREAD, ZYNHAL_CC_ENABLE_BUTTON_THREAD and
// ZYNHAL_CC_SET_PROCESS_ID: the button-polling requests and the owner.
HRESULT CZYNHALScannerBase::ControlProcessId(BYTE command, VARIANT* pvBufIn) {
  if (command == ZYNHAL_CC_ENABLE_BUTTON_THREAD) {
    if (m_pParent != nullptr) m_pParent->EnableButtonThread(this);
    return S_OK;
  }
  const wchar_t* name =
      command == ZYNHAL_CC_SET_PROCESS_ID ? L"ZYNHAL_CC_SET_PROCESS_ID" : L"ZYNHAL_CC_DISABLE_BUTTON_THREAD";
  if (pvBufIn->vt != VT_UI4) {
    PXLOGDATA_ERROR(L"%s Failed: incorrect type for Process Id", name);
    return E_FAIL;
  }
  const DWORD processId = pvBufIn->ulVal;
  HRESULT hr = CheckClientProcessId(processId, name);
  if (FAILED(hr)) return hr;
  if (command == ZYNHAL_CC_SET_PROCESS_ID) {
    m_dwOwnerProcessId = processId;
    m_dwOwnerSessionId = WTSGetActiveConsoleSessionId();
  } else if (m_pParent != nullptr) {
    m_pParent->DisableButtonThread(this, processId);
  }
  return S_OK;
}
