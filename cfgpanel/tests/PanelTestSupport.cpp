/*
 * Gives the panel tests their shared fakes: a message-box hook that records what would be shown, a
 * scripted IZYNHAL scanner object that logs each call and answers from a per-command table,
 * builders for scanner XML documents, a writer for image class subkeys, and a log sink. Tests
 * script answers on a ScriptedHAL first, hand it to the panel, then read its call log. Messages()
 * keeps one vector for the whole process, and this file never clears it.
 */
#include "PanelTestSupport.h"

#include <gtest/gtest.h>

#include <QtWidgets/QApplication>

#include "CRBScannerQTModuleBase.h"
#include "PropPageRegistry.h"
#include "platform/textconv.h"
#include "platform/winreg.h"

namespace panel_test {

void EnsureApplication() {
  // The registry call runs only while no Qt application exists, so calling this from every test's
  // SetUp does nothing after the first time.
  if (!QCoreApplication::instance()) ThePropPageRegistry().LoadTranslationsFor(QStringLiteral("en_US"));
}

std::vector<QString>& Messages() {
  static std::vector<QString> messages;
  return messages;
}

void CaptureMessages() {
  CRBScannerQTModuleBase::SetMessageBoxHookForTests([](QWidget*, int, const QString& title, const QString& text) {
    Messages().push_back(title + QLatin1Char('|') + text);
    // The panel receives 0 as the box's result for every captured message.
    return 0;
  });
}

ScriptedHAL::ScriptedHAL() = default;

HRESULT ScriptedHAL::QueryInterface(REFIID iid, void** ppv) {
  if (!ppv) return E_POINTER;
  *ppv = nullptr;
  // The pointer is cleared first, so an unknown interface leaves the caller with null. A match
  // takes a reference as COM requires, though Release only decrements refs.
  if (IsEqualIID(iid, IID_IUnknown) || IsEqualIID(iid, IID_IDispatch) || IsEqualIID(iid, IID_IZYNHAL)) {
    *ppv = static_cast<IZYNHAL*>(this);
    AddRef();
    return S_OK;
  }
  return E_NOINTERFACE;
}

HRESULT ScriptedHAL::LockScanner(LONG, LONG*, DWORD timeout) {
  calls.push_back("Lock " + std::to_string(timeout));
  return lockResult;
}

HRESULT ScriptedHAL::UnlockScanner(LONG*) {
  calls.push_back("Unlock");
  return unlockResult;
}

HRESULT ScriptedHAL::Control(LONG code, BSTR in, BSTR* out, VARIANT* bufIn, VARIANT*) {
  // Only the low byte of the code is used, both here and as the table index. For example, 0x113 is
  // logged as "Control 19" and answered from answers[19].
  std::string line = "Control " + std::to_string(code & 0xFF);
  if (in) line += " " + px::WideToUtf8(in);
  if (bufIn && bufIn->vt == VT_UI4) line += " ui4:" + std::to_string(bufIn->ulVal);
  if (!out) line += " no-output";
  calls.push_back(line);
  const Answer& a = answers[code & 0xFF];
  // A BSTR is written only when the script gives text and the caller passes an output pointer.
  if (a.text && out) *out = SysAllocString(a.text);
  return a.result;
}

std::vector<std::string> ScriptedHAL::CallsStartingWith(const std::string& prefix) const {
  std::vector<std::string> found;
  for (const auto& c : calls) {
    // This is a prefix match, so the prefix "Control 1" also picks up "Control 19 ...".
    if (c.rfind(prefix, 0) == 0) found.push_back(c);
  }
  return found;
}

std::wstring InfoDocument(const std::wstring& serial, const std::wstring& firmware, int pad, int roller) {
  // Apart from the four arguments every value is fixed. The serial goes inside CDATA, so it may
  // hold markup characters.
  return L"<ZYNScanner><SerialNumber><![CDATA[" + serial + L"]]></SerialNumber><FirmwareVersion>" + firmware +
         L"</FirmwareVersion><DriverVersion>1, 2, 3, 4</DriverVersion><TWAINDSVersion>5, 6, 7, 8</TWAINDSVersion>"
         L"<PowerSaveTimeout>20</PowerSaveTimeout><PowerOffTimeout>0</PowerOffTimeout><PadScanCount>" +
         std::to_wstring(pad) + L"</PadScanCount><RollerScanCount>" + std::to_wstring(roller) +
         L"</RollerScanCount><ADFSimplexCount>300</ADFSimplexCount><ADFDuplexCount>40</ADFDuplexCount>"
         L"<ADFJamCount>2</ADFJamCount></ZYNScanner>";
}

std::wstring SupportedDocument(int imageSources) {
  std::wstring sources;
  // A count of zero leaves the ImageSources list empty.
  for (int i = 0; i < imageSources; ++i) sources += L"<Item Name=\"ImageSource\"/>";
  return L"<Scanner><HardwareSettings><SleepTimeout><Range><Value Minimum=\"1\" Maximum=\"240\" Step=\"1\" "
         L"Default=\"15\">15</Value></Range></SleepTimeout><OffTimeout><Range><Value Minimum=\"0\" "
         L"Maximum=\"4320\" Step=\"1\" Default=\"0\">0</Value></Range></OffTimeout></HardwareSettings>"
         L"<DocumentSources><List><Item Name=\"DocumentSource\"><ImageSources><List>" +
         sources + L"</List></ImageSources></Item></List></DocumentSources></Scanner>";
}

void WriteClassSubkey(const std::wstring& subkey, const std::vector<std::pair<std::wstring, std::wstring>>& values) {
  const std::wstring path = std::wstring(kImageClassKey) + L"\\" + subkey;
  HKEY key = nullptr;
  // The key is opened if it already exists, so values not named here stay from earlier writes. A
  // failed create ends the helper at once.
  ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
            ERROR_SUCCESS);
  for (const auto& [name, value] : values) {
    RegSetValueExW(key, name.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                   static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
  }
  RegCloseKey(key);
}

LogCapture::LogCapture() {
  // The capture stays installed until the destructor clears it, so it must outlive any code that
  // logs.
  GetModuleLogObjectPtr()->Set(this);
  for (const wchar_t* channel : {L"Scanner Driver UI", L"Scanner Driver UI.Data", L"Base Scanner Driver UI",
                                 L"Base Scanner Driver UI.Data"}) {
    StoreFlagCell(CLogInterface::RegisterFeature(channel), LogEntryError | LogEntryWarning | LogEntryInfo);
  }
}

LogCapture::~LogCapture() { GetModuleLogObjectPtr()->Set(nullptr); }

void LogCapture::Log(LogEntryClass level, DWORD, DWORD, const wchar_t*, const wchar_t* channel, const wchar_t* text) {
  std::lock_guard<std::mutex> hold(lock);
  // The lock keeps Log and Contains from touching lines at the same time. A null text is stored as
  // an empty string.
  lines.push_back(std::to_wstring(level) + L"|" + channel + L"|" + (text ? text : L""));
}

bool LogCapture::Contains(LogEntryClass level, const std::wstring& part) const {
  std::lock_guard<std::mutex> hold(lock);
  for (const auto& l : lines) {
    // The level is matched with its separator, so level 1 never matches a line that starts "10|".
    // The part may match anywhere in the line, including the channel.
    if (l.rfind(std::to_wstring(level) + L"|", 0) == 0 && l.find(part) != std::wstring::npos) return true;
  }
  return false;
}

}  // namespace panel_test
