// The device operations of the Hexlor driver: the scanner information
// document, the merge of a client's settings with the power times it
// carries, the sensors, the segment indicator, the feeder and lamp
// controls, the counters and the removal notification.
#include <cstring>
#include <cwchar>

#include "CScannerSettings_HX.h"
#include "CSettingsDeviceData.h"
#include "CZYNHexlorLLD.h"
#include "LLDDeviceCache.h"
#include "LLDNames.h"
#include "LLDSupport.h"
#include "ScannerInfoDocument.h"
#include "common/CFuncTrace.h"
#include "common/MSXML6StoreBSTR.h"
#include "platform/threadsafety.h"

namespace {

// The media check's status byte: paper present, and where the sheet is.
constexpr BYTE kMediaPaperPresent = 0x01;
constexpr BYTE kMediaPositionMask = 0x30;
constexpr BYTE kMediaAtFeeder = 0x20;

// Device errors of a readiness test that a sensor reports as active.
constexpr LLDError kDeviceErrorCoverOpen = 4;
constexpr LLDError kDeviceErrorScannerLocked = 50;

// How long a settings change waits for a scanner that is open but not
// locked before it gives up sending the power times.
constexpr DWORD kPowerTimeLockTimeout = 1500;

// Runs an operation under a function trace of its name, the result as the
// return code.
template <class Body>
LLDError Traced(CLogClient& client, const wchar_t* name, Body&& body) {
  LLDError result = LLDERR_OK;
  CFuncTraceHolder trace(client.CreateFuncTrace(name));
  if (trace) trace->SetReturnDword(&result);
  result = body();
  return result;
}

DWORD ReadDword(const void* p) {
  DWORD value = 0;
  std::memcpy(&value, p, sizeof(value));
  return value;
}

}  // namespace

// A lock taken for one operation on a scanner that is open but not locked;
// given back when the operation ends.  A scanner already locked by this
// handle is used as it is.
class CZYNHexlorLLD::TemporaryLock {
 public:
  TemporaryLock(CZYNHexlorLLD& lld, DWORD timeout) : m_lld(lld) {
    if (lld.m_ulStatus != LLD_STATUS_OPEN) return;
    m_result = lld.LockScanner(&timeout, sizeof(timeout));
    m_taken = m_result == LLDERR_OK;
  }
  ~TemporaryLock() {
    if (m_taken) m_lld.UnlockScanner();
  }
  TemporaryLock(const TemporaryLock&) = delete;
  TemporaryLock& operator=(const TemporaryLock&) = delete;

  // The code of a lock that could not be taken, else 0.
  LLDError Result() const { return m_result; }

 private:
  CZYNHexlorLLD& m_lld;
  LLDError m_result = LLDERR_OK;
  bool m_taken = false;
};

// ---- The process's copies of the device records ------------------------------

HexlorNVMData CZYNHexlorLLD::CachedNvm() {
  HexlorNVMData nvm{};
  GetCachedDeviceRecords(m_strDevicePath, nullptr, &nvm);
  return nvm;
}

HexlorInq CZYNHexlorLLD::CachedInquiry() {
  HexlorInq inq{};
  GetCachedDeviceRecords(m_strDevicePath, &inq, nullptr);
  return inq;
}

void CZYNHexlorLLD::StoreNvm(const HexlorNVMData& nvm) {
  StoreCachedNVRAM(m_strDevicePath, nvm);
  // The settings document takes its counters and power times from here.
  m_pSettings->DeviceData().SetNvm(nvm);
}

bool CZYNHexlorLLD::RefreshFirmwareVersion() {
  HexlorInq inq{};
  {
    ScopedCommandTimeout shortCommands(m_HexlorScanner, m_dwShortCommandTimeout);
    if (!CmdInquiry(&inq) || inq.ProductQualifier != kHexlorDeviceTypeScanner) return false;
  }
  StoreCachedDeviceRecords(m_strDevicePath, inq, CachedNvm());
  m_strFirmwareVersion = TextOfBytes(inq.ProductReversion, sizeof(inq.ProductReversion));
  return true;
}

// ---- Scanner information document -------------------------------------------

LLDError CZYNHexlorLLD::GetScannerInfoString(BSTR* pstrOut) {
  LLDError result = LLDERR_OK;
  CFuncTraceHolder trace(CreateDocumentTrace(L"GetScannerInfoString", &result, pstrOut));
  result = BuildScannerInfoString(pstrOut);
  return result;
}

LLDError CZYNHexlorLLD::BuildScannerInfoString(BSTR* pstrOut) {
  if (pstrOut == nullptr) return LLDERR_INVALID_PARAMETER;
  *pstrOut = nullptr;
  if (m_ulStatus == LLD_STATUS_CLOSED) {
    PXLOG_ERROR(L"GetScannerInfoString failed because m_ulStatus is %d", m_ulStatus);
    return LLDERR_WRONG_SEQUENCE;
  }
  {
    // Counters move with every page: read them fresh when the scanner is
    // ours, else answer from the copy of the last read.  Never wait: a
    // scanner held by another process still has an information document.
    TemporaryLock lock(*this, 0);
    if (m_ulStatus == LLD_STATUS_LOCKED) {
      HexlorNVMData nvm{};
      const bool read = CmdReadNVRAM(&nvm);
      // A record without its born date is no record, even when the command
      // went well: kept, it would be written back over the scanner's NVRAM
      // by the next counter reset.
      if (nvm.BornDay == 0) {
        PXLOG_ERROR(L"GetScannerCfg failed because HexlorNVMData.BornDay=%d", nvm.BornDay);
        return read || m_HexlorScanner.m_ulLastError == 0 ? LLDERR_LLD_FAILURE : m_HexlorScanner.m_ulLastError;
      }
      StoreNvm(nvm);
      // The firmware may have been written since the open, by an updater
      // of its own: the information shows what the scanner runs now.
      RefreshFirmwareVersion();
    }
  }

  ScannerInfoIdentity id;
  id.ProductName = m_pSettings->ProductName();
  id.VendorName = m_pSettings->VendorName();
  id.ModelID = static_cast<uint16_t>(m_pSettings->ProductId());
  id.VendorID = static_cast<uint16_t>(m_pSettings->VendorId());
  id.ScannerModel = m_pSettings->ModelName();
  id.SerialNumber = m_strSerialNumber;
  id.FirmwareVersion = m_strFirmwareVersion;
  id.DriverVersion = m_strDriverVersion;
  id.TWAINDSVersion = m_strTwainVersion;
  id.DefaultFirmwareVersion = m_pSettings->DefaultFirmwareVersion();
  id.CanUpdateFirmware = m_pSettings->CanUpdateFirmware();
  id.HasPowerOffTime = CheckInquiryAbility(CachedInquiry());
  const std::wstring doc = BuildScannerInfoDocument(id, CachedNvm());
  *pstrOut = SysAllocStringLen(doc.data(), static_cast<UINT>(doc.size()));
  return *pstrOut != nullptr ? LLDERR_OK : LLDERR_OUT_OF_MEMORY;
}

// ---- Current settings with the power times ----------------------------------

LLDError CZYNHexlorLLD::SetScannerCurrentString(BSTR strIn) {
  return Traced(*this, L"SetScannerCurrentString", [&]() -> LLDError {
    if (m_ulStatus != LLD_STATUS_OPEN && m_ulStatus != LLD_STATUS_LOCKED) {
      PXLOG_ERROR(L"SetScannerCurrentString failed because m_ulStatus is %d", m_ulStatus);
      return LLDERR_WRONG_SEQUENCE;
    }
    const wchar_t* text = strIn != nullptr ? strIn : L"";
    // Handles of one scanner share its cached NVRAM record, which the
    // change reads and restores as a whole: such changes go one at a time.
    static px::Mutex powerTimeChange;
    const px::MutexLock changing(powerTimeChange);
    const bool powerTimes =
        std::wcsstr(text, L"SleepTimeout") != nullptr || std::wcsstr(text, L"OffTimeout") != nullptr;

    // What to go back to when the scanner does not take the new times: the
    // device's record, the settings' copy of it (the merge writes the power
    // times there) and, when the document names a power time, the current
    // settings.
    const HexlorNVMData savedNvm = CachedNvm();
    const HexlorNVMData savedSettingsNvm = m_pSettings->DeviceData().Nvm();
    CComBSTR savedCurrent;
    if (powerTimes) savedCurrent.Attach(m_pSettings->GetCurrent());

    const LLDError merged = m_pSettings->SetCurrent(text);
    if (merged != LLDERR_OK && merged != LLDERR_SETTINGS_ADJUSTED) {
      // A refused merge keeps the old settings; their power times too.
      m_pSettings->DeviceData().SetNvm(savedSettingsNvm);
      PXLOG_ERROR(L"SetScannerCurrentString failed because m_pSettings->SetCurrent failed with %d",
                  merged);
      return merged;
    }
    if (merged == LLDERR_SETTINGS_ADJUSTED) {
      PXLOG_ERROR(L"SetScannerCurrentString failed because m_pSettings->SetCurrent failed with %d",
                  merged);
    }
    if (!powerTimes) return merged;

    // An adjusted merge goes on like an accepted one: the adjusted power
    // times must reach the scanner too, or the document and the device
    // would disagree.
    const HexlorNVMData wanted = m_pSettings->DeviceData().Nvm();
    const bool offAbility = CheckInquiryAbility(CachedInquiry());
    const bool sleepChanged = wanted.PowerSavingTime != savedNvm.PowerSavingTime;
    const bool offChanged = offAbility && wanted.PowerOffTime != savedNvm.PowerOffTime;

    LLDError failure = LLDERR_OK;
    if (sleepChanged || offChanged) {
      TemporaryLock lock(*this, kPowerTimeLockTimeout);
      failure = lock.Result();
      bool sleepSent = false;
      if (failure == LLDERR_OK && sleepChanged) {
        if (SetPowerSavingTime(wanted.PowerSavingTime)) {
          sleepSent = true;
        } else {
          failure = LastDeviceError();
          PXLOG_ERROR(L"SetScannerCurrentString failed because SendPowerSavingTime failed with %d",
                      failure);
        }
      } else if (failure != LLDERR_OK) {
        PXLOG_ERROR(L"SetScannerCurrentString failed because %s failed with %d",
                    sleepChanged ? L"SendPowerSavingTime" : L"SendPowerOffTime", failure);
      }
      if (failure == LLDERR_OK && offChanged && !SetPowerOffTime(wanted.PowerOffTime)) {
        failure = LastDeviceError();
        PXLOG_ERROR(L"SetScannerCurrentString failed because SendPowerOffTime failed with %d",
                    failure);
        // The scanner already runs the new sleep time: give it the old
        // one back so that it keeps matching the restored settings.
        if (sleepSent) SetPowerSavingTime(savedNvm.PowerSavingTime);
      }

      if (failure != LLDERR_OK) {
        // The settings go back first: merging them again stores their
        // power times, which the saved copies then overwrite.
        m_pSettings->SetCurrent(savedCurrent.m_str != nullptr ? savedCurrent.m_str : L"");
        StoreCachedNVRAM(m_strDevicePath, savedNvm);
        m_pSettings->DeviceData().SetNvm(savedSettingsNvm);
      } else {
        HexlorNVMData nvm = savedNvm;
        nvm.PowerSavingTime = wanted.PowerSavingTime;
        if (offChanged) nvm.PowerOffTime = wanted.PowerOffTime;
        StoreCachedNVRAM(m_strDevicePath, nvm);
      }
    }
    SetWakeupEvent();
    return failure != LLDERR_OK ? failure : merged;
  });
}

// ---- Device removal ------------------------------------------------------------

// The host forwards its device events here.  Only removal matters: the device
// file is closed so that the next request reopens it on the re-plugged device.
LLDError CZYNHexlorLLD::SessionStateChanged(PVOID pIn, SIZE_T stSizeIn) {
  return Traced(*this, L"SessionStateChanged", [&]() -> LLDError {
    if (pIn == nullptr || stSizeIn < sizeof(DWORD)) return LLDERR_INVALID_PARAMETER;
    if (ReadDword(pIn) != kDeviceEventRemoveComplete) return LLDERR_OK;
    if (m_bReconnect && m_ScannerDevice.IsOpen()) m_ScannerDevice.Close();
    return StopButtonThread();
  });
}

// ---- The common start of the item operations ---------------------------------

LLDError CZYNHexlorLLD::RequireLocked(const wchar_t* operation) {
  if (m_ulStatus == LLD_STATUS_LOCKED) return LLDERR_OK;
  PXLOG_ERROR(L"%s failed because m_ulStatus is %d", operation, m_ulStatus);
  return LLDERR_WRONG_SEQUENCE;
}

LLDError CZYNHexlorLLD::RequireLockedValue(const wchar_t* operation, const wchar_t* sizeName,
                                           PVOID pIn, SIZE_T stSizeIn, DWORD* value) {
  LLDError err = RequireLocked(operation);
  if (err != LLDERR_OK) return err;
  if (pIn == nullptr || stSizeIn < sizeof(DWORD)) {
    PXLOG_ERROR(L"%s failed because %s = %d", operation, sizeName, static_cast<int>(stSizeIn));
    return LLDERR_INVALID_PARAMETER;
  }
  *value = ReadDword(pIn);
  return LLDERR_OK;
}

LLDError CZYNHexlorLLD::SelectSupportedItem(const wchar_t* operation, BSTR xpath,
                                            MSXML6StoreBSTR& store) {
  CComBSTR supported;
  supported.Attach(m_pSettings->GetSupported());
  if (supported.m_str == nullptr) {
    PXLOG_ERROR(L"%s failed because GetSupported failed", operation);
    return LLDERR_LLD_FAILURE;
  }
  return SelectItem(operation, supported, xpath, store, LLDERR_LLD_FAILURE);
}

LLDError CZYNHexlorLLD::SelectItem(const wchar_t* operation, const wchar_t* document, BSTR xpath,
                                   MSXML6StoreBSTR& store, LLDError parseFailure) {
  if (!store.LoadXml(document)) {
    PXLOG_ERROR(L"%s failed because ParseXML failed", operation);
    return parseFailure;
  }
  if (xpath == nullptr || !store.SelectNodes(xpath)) {
    PXLOG_ERROR(L"%s failed because SetContext failed - %s", operation,
                xpath != nullptr ? xpath : L"");
    return LLDERR_XML_INVALID_VALUE;
  }
  return LLDERR_OK;
}

namespace {

// An attribute of the store's context element; false when it has none.
bool Attribute(MSXML6StoreBSTR& store, const wchar_t* name, std::wstring* value) {
  CComBSTR text;
  if (!store.GetAttribute(name, text)) return false;
  value->assign(text.m_str != nullptr ? text.m_str : L"");
  return true;
}

}  // namespace

LLDError CZYNHexlorLLD::LastDeviceError() {
  return m_HexlorScanner.m_ulLastError != 0 ? m_HexlorScanner.m_ulLastError : LLDERR_LLD_FAILURE;
}

// ---- Sensors -------------------------------------------------------------------

LLDError CZYNHexlorLLD::PollSensor(PVOID pOut, BSTR strIn) {
  return Traced(*this, L"PollSensor", [&]() -> LLDError {
    if (pOut == nullptr) return LLDERR_INVALID_PARAMETER;
    DWORD state = 0;
    std::memcpy(pOut, &state, sizeof(state));
    MSXML6StoreBSTR store;
    LLDError err = RequireLocked(L"PollSensor");
    if (err == LLDERR_OK) err = SelectSupportedItem(L"PollSensor", strIn, store);
    if (err != LLDERR_OK) return err;

    std::wstring usage, type;
    if (!Attribute(store, L"Usage", &usage) || usage != L"Poll") {
      PXLOG_ERROR(L"PollSensor failed because GetAttribute \"Usage\" failed");
    } else if (!Attribute(store, L"Type", &type)) {
      PXLOG_ERROR(L"PollSensor failed because GetAttribute \"Type\" failed");
    }

    if (type == L"Media") {
      // Item, List, Sensors: above them the document source the sensor
      // belongs to.
      static const wchar_t* const kSeekParent[] = {L"PollSensor failed because SeekParent_0 failed",
                                                   L"PollSensor failed because SeekParent_1 failed",
                                                   L"PollSensor failed because SeekParent_2 failed"};
      for (const wchar_t* failure : kSeekParent) {
        if (!store.MoveToParent()) {
          PXLOG_ERROR(L"%s", failure);
          return LLDERR_LLD_FAILURE;
        }
      }
      std::wstring source;
      if (!Attribute(store, L"Type", &source)) {
        PXLOG_ERROR(L"PollSensor failed because GetAttribute \"Type\" failed");
        return LLDERR_LLD_FAILURE;
      }
      if (source != L"ADF" && source != L"Feeder") {
        PXLOG_ERROR(L"PollSensor failed because of unsupported document source");
        return LLDERR_XML_INVALID_VALUE;
      }
      BYTE status = 0;
      err = MediaCheck(&status, 0);
      if (err != LLDERR_OK) {
        PXLOG_ERROR(L"PollSensor failed because MediaCheck failed with %d", err);
        return err;
      }
      if (status & kMediaPaperPresent) {
        const BYTE where = status & kMediaPositionMask;
        state = (source == L"ADF" ? where == 0 : where == kMediaAtFeeder) ? 1 : 0;
      }
    } else if (type == L"Cover" || type == L"Lock") {
      // The readiness test reports an open cover or a locked scanner as a
      // device error; any other error is the answer itself.
      const LLDError active = type == L"Cover" ? kDeviceErrorCoverOpen : kDeviceErrorScannerLocked;
      if (!CmdTestUnitReady()) {
        if (m_HexlorScanner.m_ulLastError != active) return LastDeviceError();
        state = 1;
      }
    } else {
      PXLOG_ERROR(L"PollSensor failed because of unrecognized sensor type or bad XPath");
      return LLDERR_XML_INVALID_VALUE;
    }
    std::memcpy(pOut, &state, sizeof(state));
    return LLDERR_OK;
  });
}

// ---- Segment indicator -----------------------------------------------------------

LLDError CZYNHexlorLLD::GetIndicator(PVOID pOut, SIZE_T* pstActualSizeOut, BSTR strIn) {
  return Traced(*this, L"GetIndicator", [&]() -> LLDError {
    MSXML6StoreBSTR store;
    LLDError err = RequireLocked(L"GetIndicator");
    if (err == LLDERR_OK) err = SelectSupportedItem(L"GetIndicator", strIn, store);
    if (err != LLDERR_OK) return err;
    std::wstring type;
    if (!Attribute(store, L"Type", &type)) {
      PXLOG_ERROR(L"GetIndicator failed to GetAttribute Type");
      return LLDERR_LLD_FAILURE;
    }
    if (type != L"Segment" && type != L"LED") {
      PXLOG_ERROR(L"GetIndicator failed because of unsupported Type = %s", type.c_str());
      return LLDERR_XML_INVALID_VALUE;
    }
    if (pOut == nullptr || pstActualSizeOut == nullptr || *pstActualSizeOut < sizeof(DWORD)) {
      PXLOG_ERROR(L"GetIndicator failed because *pstActualSizeOut = %d",
                  pstActualSizeOut != nullptr ? static_cast<int>(*pstActualSizeOut) : 0);
      return LLDERR_INVALID_PARAMETER;
    }
    if (type != L"Segment") {
      PXLOG_ERROR(L"GetIndicator failed because of unsupported Type = %s", type.c_str());
      return LLDERR_XML_INVALID_VALUE;
    }
    ScopedCommandTimeout shortCommand(m_HexlorScanner, m_dwShortCommandTimeout);
    HexlorButtonStatus buttons{};
    const bool ok = m_bNewGeneration ? m_HexlorScanner.ReadButtonStatusNew(buttons)
                                     : m_HexlorScanner.ReadButtonStatus(buttons);
    if (!ok) {
      PXLOG_ERROR(L"GetIndicator failed because ReadButtonStatus failed");
      *pstActualSizeOut = 0;
      return LastDeviceError();
    }
    // The scanner reports the function number it shows with the buttons.
    const DWORD value = buttons.FuncNum;
    std::memcpy(pOut, &value, sizeof(value));
    *pstActualSizeOut = sizeof(value);
    return LLDERR_OK;
  });
}

LLDError CZYNHexlorLLD::SetIndicator(PVOID pIn, SIZE_T stSizeIn, BSTR strIn) {
  return Traced(*this, L"SetIndicator", [&]() -> LLDError {
    DWORD value = 0;
    LLDError err = RequireLockedValue(L"SetIndicator", L"*stSizeIn", pIn, stSizeIn, &value);
    if (err != LLDERR_OK) return err;
    if (value > m_dwMaxIndicatorValue) {
      PXLOG_ERROR(L"SetIndicator failed because *pIn = %d", static_cast<int>(value));
      return LLDERR_XML_INVALID_VALUE;
    }
    MSXML6StoreBSTR store;
    err = SelectSupportedItem(L"SetIndicator", strIn, store);
    if (err != LLDERR_OK) return err;
    std::wstring type;
    if (!Attribute(store, L"Type", &type)) {
      PXLOG_ERROR(L"SetIndicator failed to GetAttribute Type");
      return LLDERR_XML_INVALID_VALUE;
    }
    if (type != L"Segment") {
      PXLOG_ERROR(L"SetIndicator failed because of unsupported Type = %s", type.c_str());
      return LLDERR_XML_INVALID_VALUE;
    }
    ScopedCommandTimeout shortCommand(m_HexlorScanner, m_dwShortCommandTimeout);
    const BYTE number = static_cast<BYTE>(value);
    const bool ok = m_bNewGeneration ? m_HexlorScanner.SendLEDNumNew(number)
                                     : m_HexlorScanner.SendLEDNum(number);
    if (!ok) {
      PXLOG_ERROR(L"SetIndicator failed because SendLEDNum failed");
      return LastDeviceError();
    }
    return LLDERR_OK;
  });
}

// ---- Feeder and lamp controls ------------------------------------------------------

LLDError CZYNHexlorLLD::ExecControl(PVOID pIn, SIZE_T stSizeIn, BSTR strIn) {
  return Traced(*this, L"ExecControl", [&]() -> LLDError {
    DWORD value = 0;
    LLDError err = RequireLockedValue(L"ExecControl", L"stSizeIn", pIn, stSizeIn, &value);
    if (err != LLDERR_OK) return err;
    MSXML6StoreBSTR store;
    err = SelectSupportedItem(L"ExecControl", strIn, store);
    if (err != LLDERR_OK) return err;
    std::wstring name, type;
    if (!Attribute(store, L"Name", &name)) {
      PXLOG_ERROR(L"ExecControl failed because GetAttribute Name");
      return LLDERR_XML_INVALID_VALUE;
    }
    if (name != L"Control") {
      PXLOG_ERROR(L"ExecControl failed because of unsupported function - %s", name.c_str());
      return LLDERR_XML_INVALID_VALUE;
    }
    if (!Attribute(store, L"Type", &type)) {
      PXLOG_ERROR(L"ExecControl failed because GetAttribute \"Type\" failed");
      return LLDERR_XML_INVALID_VALUE;
    }
    if (type == L"Load" || type == L"Eject") {
      // The feeder pulls a sheet in when the media check finds one.
      BYTE status = 0;
      err = MediaCheck(&status, 0);
      if (err != LLDERR_OK) {
        PXLOG_ERROR(L"ExecControl failed because MediaCheck failed with %d", err);
        return err;
      }
      // A sheet that will not move is no failure of the request.
      if (type == L"Eject") {
        if (m_bNewGeneration) {
          m_HexlorScanner.ObjectPositionNew();
        } else {
          m_HexlorScanner.ObjectPosition(0);
        }
      }
    } else if (type == L"Lamp") {
      // The New generation switches its lamp itself.
      if (!m_bNewGeneration && !m_HexlorScanner.LampControl(value != 0)) {
        PXLOG_ERROR(L"ExecControl failed because LampControl() failed");
        return LastDeviceError();
      }
    } else {
      PXLOG_ERROR(L"ExecControl failed because of unsupported control");
      return LLDERR_XML_INVALID_VALUE;
    }
    return LLDERR_OK;
  });
}

// ---- Counters --------------------------------------------------------------------

LLDError CZYNHexlorLLD::ResetScannerCounter(PVOID pIn, SIZE_T stSizeIn, BSTR strIn) {
  return Traced(*this, L"ResetScannerCounter", [&]() -> LLDError {
    DWORD value = 0;
    LLDError err = RequireLockedValue(L"ResetScannerCounter", L"stSizeIn", pIn, stSizeIn, &value);
    if (err != LLDERR_OK) return err;
    if (value != 0) {
      PXLOG_ERROR(L"ResetScannerCounter failed because *pIn = %d", static_cast<int>(value));
      return LLDERR_XML_INVALID_VALUE;
    }
    // The counters are named as the information document names them; its
    // build also reads them fresh from the scanner.
    CComBSTR info;
    err = GetScannerInfoString(&info.m_str);
    if (err != LLDERR_OK) {
      PXLOG_ERROR(L"ResetScannerCounter failed because GetScannerInfoString failed");
      return err;
    }
    MSXML6StoreBSTR store;
    err = SelectItem(L"ResetScannerCounter", info, strIn, store, LLDERR_LLD_FAILURE);
    if (err != LLDERR_OK) return err;
    CComBSTR name;
    if (!store.GetNodeName(name) || name.m_str == nullptr) {
      PXLOG_ERROR(L"ResetScannerCounter failed because GetCurrentNodeName failed - %s", strIn);
      return LLDERR_XML_INVALID_VALUE;
    }
    HexlorNVMData nvm = CachedNvm();
    if (!SetNVRAMCounter(nvm, name.m_str, value)) {
      PXLOG_ERROR(L"ResetScannerCounter failed because of unsupported counter - %s", name.m_str);
      return LLDERR_XML_INVALID_VALUE;
    }
    const bool ok = m_bNewGeneration ? m_HexlorScanner.SendNVRAMNew(nvm) : m_HexlorScanner.SendNVRAM(nvm);
    if (!ok) {
      PXLOG_ERROR(L"ResetScannerCounter failed because SendNVRAM failed");
      return LastDeviceError();
    }
    StoreNvm(nvm);
    return LLDERR_OK;
  });
}
