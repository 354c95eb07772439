// The scan buttons of the Hexlor driver: the button thread that records the
// scanner's button events, started and stopped with the opens of the
// scanner, and the polls that read what it recorded.
#include <cstring>
#include <cwchar>
#include <string>

#include "CButtonTable.h"
#include "CButtonThread.h"
#include "CScannerSettings_HX.h"
#include "CZYNHexlorLLD.h"
#include "common/CFuncTrace.h"
#include "common/MSXML6StoreBSTR.h"

namespace {

// Inquiry AbilityEx2: the scanner reports its button presses as device
// events.
constexpr BYTE kAbilityButtonEvents = 0x04;

// A button item of the supported settings is "Button<n>", n the index of
// its entry in the button table.
constexpr wchar_t kButtonIdFormat[] = L"Button%d";

// The button thread's log feature while the driver has no log sink.
constexpr wchar_t kButtonThreadFeature[] = L"ButtonsThread";

}  // namespace

LLDError CZYNHexlorLLD::RequireButtonEvents() {
  const BYTE ability = CachedInquiry().AbilityEx2;
  if (ability & kAbilityButtonEvents) return LLDERR_OK;
  PXLOG_ERROR(L"PollButton failed because AbilityEx2 is %d", ability);
  return LLDERR_XML_INVALID_VALUE;
}

void CZYNHexlorLLD::StartButtonThread() {
  // A thread that cannot start leaves the open without button events; the
  // thread logs why.
  if (CachedInquiry().AbilityEx2 & kAbilityButtonEvents) {
    // The thread logs beside this driver, under its feature; the name is
    // known once the block has met the module's log sink.
    GetLogObject();
    const std::wstring& feature = GetFeatureName();
    CButtonThread::Start(m_strDevicePath, feature.empty() ? kButtonThreadFeature : feature);
  }
}

LLDError CZYNHexlorLLD::StopButtonThread() { return CButtonThread::Stop(m_strDevicePath); }

LLDError CZYNHexlorLLD::PollButtons(BSTR* pstrOut) {
  LLDError result = LLDERR_OK;
  CFuncTraceHolder trace(CreateFuncTrace(L"PollButtons"));
  if (trace) trace->SetReturnDword(&result);
  if (pstrOut != nullptr) *pstrOut = nullptr;

  result = RequireLocked(L"PollButton");
  if (result == LLDERR_OK) result = RequireButtonEvents();
  if (result != LLDERR_OK) return result;
  CComBSTR supported;
  supported.Attach(m_pSettings->GetSupported());
  if (supported.m_str == nullptr) {
    PXLOG_ERROR(L"PollButton failed because GetSupported failed");
    return result = LLDERR_LLD_FAILURE;
  }
  if (pstrOut == nullptr) return result = LLDERR_INVALID_PARAMETER;
  const std::wstring doc = CButtonTable::Instance().TakeButtonsDocument();
  *pstrOut = SysAllocStringLen(doc.data(), static_cast<UINT>(doc.size()));
  if (*pstrOut == nullptr) result = LLDERR_OUT_OF_MEMORY;
  return result;
}

LLDError CZYNHexlorLLD::PollButton(PVOID pOut, BSTR strIn) {
  LLDError result = LLDERR_OK;
  CFuncTraceHolder trace(CreateFuncTrace(L"PollButton"));
  if (trace) trace->SetReturnDword(&result);
  const DWORD none = kButtonNone;
  std::memcpy(pOut, &none, sizeof(none));

  result = RequireLocked(L"PollButton");
  if (result == LLDERR_OK) result = RequireButtonEvents();
  if (result != LLDERR_OK) return result;
  MSXML6StoreBSTR store;
  result = SelectSupportedItem(L"PollButton", strIn, store);
  if (result != LLDERR_OK) return result;

  CComBSTR id;
  if (!store.GetAttribute(L"ID", id) || id.m_str == nullptr) {
    PXLOG_ERROR(L"PollButton failed to GetAttribute ID");
    return result = LLDERR_LLD_FAILURE;
  }
  int index = -1;
  if (std::swscanf(id.m_str, kButtonIdFormat, &index) != 1) {
    PXLOG_ERROR(L"PollButton failed because of bad format of strN - %s", id.m_str);
    return result = LLDERR_LLD_FAILURE;
  }
  if (index < 0 || index >= static_cast<int>(CButtonTable::kButtons)) {
    PXLOG_ERROR(L"PollButton failed because of bad button index - %d", index);
    return result = LLDERR_XML_INVALID_VALUE;
  }
  const DWORD state = CButtonTable::Instance().Take(static_cast<unsigned>(index));
  std::memcpy(pOut, &state, sizeof(state));
  return result;
}
