/*
 * Implements the panel's shared widget base: in property-sheet mode page 1 builds the driver
 * options form, wires its slots by name and locks administrator-only options. Registry lookups go
 * through ForEachHostSubkey, which matches each image-class subkey's HAL_CLSID against
 * m_strHalClsid, so that field must be set before FindHalInstanceKey or IsCombinedDevice can find
 * anything. ReadDeviceClassValue and the firmware-updater preference depend on m_strClassKeyPath
 * the same way. Device requests need a host object taken through TakeHostObject before
 * SendHALControl. Every message box goes through one hook shared by all instances.
 */
#include "CRBScannerQTModuleBase.h"

#include <QtCore/QMetaMethod>
#include <QtWidgets/QCheckBox>
#include <QtWidgets/QComboBox>
#include <QtWidgets/QMessageBox>
#include <QtWidgets/QSpinBox>

#include "PropPageRegistry.h"
#include "common/CFuncTrace.h"
#include "common/Utilities.h"
#include "platform/environment.h"
#include "platform/process.h"
#include "platform/thread.h"
#include "platform/security.h"
#include "platform/textconv.h"
#include "platform/winreg.h"
#include "ui_DriversConfig.h"

namespace {

// A function-local static, so every instance and every test sees one hook; it starts empty, which
// means real message boxes.
CRBScannerQTModuleBase::MessageBoxHook& MessageHook() {
  static CRBScannerQTModuleBase::MessageBoxHook hook;
  return hook;
}

// Answers 1 when the reported major version is 6 or higher, and 0 also when the query itself
// fails.
LONG ReadVistaFlag() {
  OSVERSIONINFOW info{};
  info.dwOSVersionInfoSize = sizeof(info);
  return GetVersionExW(&info) && info.dwMajorVersion >= 6 ? 1 : 0;
}

// Registry text values of the class key are read into 1,024 bytes; a value
// that does not fit reads as absent.
constexpr DWORD kClassValueBytes = 1024;

// Fills out only for a REG_SZ or REG_EXPAND_SZ value that fits the buffer; on any failure out is
// left as it was.
bool ReadKeyText(HKEY key, const wchar_t* name, std::wstring& out) {
  wchar_t buffer[kClassValueBytes / sizeof(wchar_t)] = {};
  DWORD size = sizeof(buffer);
  DWORD type = 0;
  if (RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(buffer), &size) != ERROR_SUCCESS) {
    return false;
  }
  if (type != REG_SZ && type != REG_EXPAND_SZ) return false;
  // Registry strings need not be stored with their terminator, so the last slot is zeroed before
  // the copy.
  buffer[std::size(buffer) - 1] = 0;
  out = buffer;
  return true;
}

}  // namespace

CRBScannerQTModuleBase::CRBScannerQTModuleBase() : QWidget(nullptr), CLogClient(L"Base Scanner Driver UI") {
  m_bVista = ReadVistaFlag();
}

CRBScannerQTModuleBase::CRBScannerQTModuleBase(QTPropSheetConnector* connector, QWidget* parent, void* userData,
                                               int pageIndex, PFN_PAGE_CHANGED changed)
    : QWidget(parent), CLogClient(L"Base Scanner Driver UI") {
  m_pConnector = connector;
  m_pParentWidget = parent;
  m_nPageIndex = pageIndex;
  m_pfnChanged = changed;
  m_pUserData = userData;
  m_bChanged = 0;
  m_bVista = ReadVistaFlag();
  // Only page 1 gets the driver options form; other pages keep m_pDriversConfig null, which the
  // destructor's delete tolerates.
  if (pageIndex == 1) {
    m_pDriversConfig = new Ui::DriversConfig;
    m_pDriversConfig->setupUi(this);
    // Still a CRBScannerQTModuleBase here: the driver options' slots alone.
    ConnectFormSlots(this);
    // Children are sized before the page itself so its own adjustSize works from their settled
    // sizes.
    for (QWidget* child : findChildren<QWidget*>()) child->adjustSize();
    adjustSize();
    // Needs the form's widgets, so it must follow setupUi.
    ApplyAdministratorRule();
  }
}

// For example, the slot "on_m_chkDriversLock_stateChanged(int)" and the widget "m_chkDriversLock"
// (16 characters): mid(16 + 4) skips "on_", the name and "_", leaving "stateChanged(int)" to look
// up as the widget's signal.
void ConnectFormSlots(QObject* owner) {
  const QMetaObject* meta = owner->metaObject();
  const QList<QObject*> widgets = owner->findChildren<QObject*>();
  for (int i = 0; i < meta->methodCount(); ++i) {
    const QMetaMethod slot = meta->method(i);
    const QByteArray signature = slot.methodSignature();
    if (slot.methodType() != QMetaMethod::Slot || !signature.startsWith("on_")) continue;
    for (QObject* widget : widgets) {
      const QByteArray name = widget->objectName().toLatin1();
      if (name.isEmpty() || !signature.startsWith("on_" + name + "_")) continue;
      const int signal = widget->metaObject()->indexOfSignal(signature.mid(name.size() + 4).constData());
      // Each slot is connected at most once: the first widget whose signal connects ends the
      // search.
      if (signal >= 0 && QMetaObject::connect(widget, signal, owner, i)) break;
    }
  }
}

CRBScannerQTModuleBase::~CRBScannerQTModuleBase() {
  delete m_pDriversConfig;
  // Releases the single reference TakeHostObject obtained through QueryInterface.
  if (m_pHAL) m_pHAL->Release();
  m_pHAL = nullptr;
}

void CRBScannerQTModuleBase::ApplyAdministratorRule() {
  Ui::DriversConfig* ui = m_pDriversConfig;
  // Anyone who is not an elevated administrator gets all 13 controls disabled, each with the same
  // tooltip.
  if (!IsUserAdmin()) {
    QWidget* options[] = {ui->m_chkDriversDefaultWIAUI,
                          ui->m_chkDriversWIA1,
                          ui->m_chkDriversTWAINAutoXfer,
                          ui->m_chkDriversTWAINAutoClose,
                          ui->m_chkDriversTWAINForceUILess,
                          ui->m_chkDriversTWAINProfileOverrides,
                          ui->m_chkDriversTWAINEndUserCompression,
                          ui->m_chkDriversTWAINRememberCompression,
                          ui->m_chkDriversTWAINFailOpenNotPresent,
                          ui->m_chkDriversTWAINUnsupportedErr,
                          ui->m_chkDriversTWAINTopmost,
                          ui->m_chkDriversLock,
                          ui->m_cbxDriversProfile};
    // An administrator whose process is not elevated can change these from
    // an elevated sheet; anybody else cannot at all.
    const QString tip =
        IsAdminGroupMember()
            ? QCoreApplication::translate("RBScannerQTModuleConfigPanel",
                                          "This option can only be changed when the scanner properties windows are "
                                          "opened from the Windows Control Panel.")
            : QCoreApplication::translate("RBScannerQTModuleConfigPanel",
                                          "You need administrative privileges to change this setting.");
    for (QWidget* w : options) {
      w->setEnabled(false);
      w->setToolTip(tip);
    }
  }
  // Hidden for every user, administrator or not.
  ui->m_chkDriversTWAINFailOpenNotPresent->hide();
}

// Base answers: no application settings, and updating them does nothing.
bool CRBScannerQTModuleBase::HasAppsSettings() { return false; }

std::wstring CRBScannerQTModuleBase::GetDriverVersion(const std::wstring& filePath) {
  return GetFileVersionString(filePath.c_str());
}

void CRBScannerQTModuleBase::UpdateAppsSettings() {}

void CRBScannerQTModuleBase::AlignSpinBoxes(QSpinBox* first, QSpinBox* second) {
  if (!first || !second) return;
  // d is how many more digits the first maximum has. For maximums 1000 and 10, d = 2, so the
  // second box gets a 4-space prefix; a d outside 1 to 9 adds nothing.
  const int d = QString::number(first->maximum()).size() - QString::number(second->maximum()).size();
  if (2 * d >= 1 && 2 * d <= 19) second->setPrefix(QString(2 * d, QLatin1Char(' ')));
}

bool CRBScannerQTModuleBase::IsUserAdmin() {
  SID_IDENTIFIER_AUTHORITY nt = SECURITY_NT_AUTHORITY;
  PSID admins = nullptr;
  if (!AllocateAndInitializeSid(&nt, 2, SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_ADMINS, 0, 0, 0, 0, 0, 0,
                                &admins)) {
    return false;
  }
  BOOL member = FALSE;
  // With a null token the call checks the calling thread's effective token and counts only enabled
  // groups. A non-elevated administrator's Administrators entry is deny-only, so this answers
  // false for them.
  if (!CheckTokenMembership(nullptr, admins, &member)) member = FALSE;
  FreeSid(admins);
  return member != FALSE;
}

bool CRBScannerQTModuleBase::IsAdminGroupMember() {
  HANDLE token = nullptr;
  // An impersonation token is preferred; the process token is the fallback.
  if (!OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, TRUE, &token) &&
      !OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) {
    return false;
  }
  bool found = false;
  DWORD size = 0;
  // The first call only reports the buffer size needed; a size of 0 leaves found false.
  GetTokenInformation(token, TokenGroups, nullptr, 0, &size);
  std::vector<BYTE> buffer(size);
  SID_IDENTIFIER_AUTHORITY nt = SECURITY_NT_AUTHORITY;
  PSID admins = nullptr;
  if (size && GetTokenInformation(token, TokenGroups, buffer.data(), size, &size) &&
      AllocateAndInitializeSid(&nt, 2, SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_ADMINS, 0, 0, 0, 0, 0, 0,
                               &admins)) {
    const auto* groups = reinterpret_cast<const TOKEN_GROUPS*>(buffer.data());
    // Deny-only entries are listed here as well, so any administrator matches, elevated or not.
    for (DWORD i = 0; i < groups->GroupCount && !found; ++i) found = EqualSid(groups->Groups[i].Sid, admins);
    FreeSid(admins);
  }
  CloseHandle(token);
  return found;
}

bool CRBScannerQTModuleBase::ForEachHostSubkey(const std::function<bool(HKEY, const std::wstring&)>& fn) {
  HKEY classKey = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kImageClassKey, 0, KEY_READ, &classKey) != ERROR_SUCCESS) return false;
  bool done = false;
  // The index grows on every pass, so a subkey that fails to enumerate or open is skipped rather
  // than retried.
  for (DWORD index = 0; !done; ++index) {
    wchar_t name[256] = {};
    // Reset each pass because RegEnumKeyExW overwrites length with the name's size.
    DWORD length = 256;
    const LSTATUS status = RegEnumKeyExW(classKey, index, name, &length, nullptr, nullptr, nullptr, nullptr);
    if (status == ERROR_NO_MORE_ITEMS) break;
    if (status != ERROR_SUCCESS) continue;
    HKEY subkey = nullptr;
    if (RegOpenKeyExW(classKey, name, 0, KEY_READ, &subkey) != ERROR_SUCCESS) continue;
    std::wstring halClsid;
    // The HAL_CLSID comparison is exact and case-sensitive.
    if (ReadKeyText(subkey, L"HAL_CLSID", halClsid) && halClsid == m_strHalClsid) done = fn(subkey, name);
    RegCloseKey(subkey);
  }
  RegCloseKey(classKey);
  return done;
}

std::wstring CRBScannerQTModuleBase::FindHalInstanceKey() {
  std::wstring path;
  // Keeps the first matching subkey's full path under HKLM; the result is empty when none matches.
  ForEachHostSubkey([&](HKEY, const std::wstring& name) {
    path = std::wstring(kImageClassKey) + L"\\" + name;
    return true;
  });
  return path;
}

std::wstring CRBScannerQTModuleBase::ReadDeviceClassValue(const wchar_t* name) {
  std::wstring value;
  // Empty when no class key path is known, the key will not open, or the value is absent, not
  // text, or too long.
  if (m_strClassKeyPath.empty()) return value;
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, m_strClassKeyPath.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return value;
  if (!ReadKeyText(key, name, value)) value.clear();
  RegCloseKey(key);
  return value;
}

bool CRBScannerQTModuleBase::IsCombinedDevice() {
  // True as soon as any subkey of ours has a non-empty CombineWith.
  return ForEachHostSubkey([](HKEY subkey, const std::wstring&) {
    std::wstring combineWith;
    return ReadKeyText(subkey, L"CombineWith", combineWith) && !combineWith.empty();
  });
}

HRESULT CRBScannerQTModuleBase::SendHALControl(long controlCode, const wchar_t* xmlIn, BSTR* xmlOut, VARIANT* bufIn,
                                               VARIANT* bufOut) {
  HRESULT hr = S_OK;
  BSTR localOut = nullptr;
  // When the caller wants no XML output, a local BSTR receives it so Control always gets a valid
  // out pointer.
  BSTR* out = xmlOut ? xmlOut : &localOut;
  CFuncTraceHolder trace(CreateFuncTrace(L"SendHALControl"));
  if (trace) {
    // Pointers at their full width.
    trace->SetReturnHResult(&hr,
                            L"lControlCode = [0x%08X], strXMLIn=%s, pstrXMLOut=[0x%016I64X], pvBufIn=[0x%016I64X], "
                            L"pvBufOut=[0x%016I64X]",
                            static_cast<unsigned>(controlCode), xmlIn ? xmlIn : L"NULL",
                            static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(xmlOut)),
                            static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(bufIn)),
                            static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(bufOut)));
    trace->AddOutputParams({{L"*pstrXMLOut=[0x%016I64X]", out, CFuncTrace::KindUInt64}});
  }
  if (!m_pHAL) {
    hr = E_NOINTERFACE;
    return hr;
  }
  CComVariant localIn;
  CComVariant localBufOut;
  CComBSTR in;
  if (xmlIn) in = xmlIn;
  // Local variants stand in for null buffer pointers; a null xmlIn is passed as a null BSTR.
  hr = m_pHAL->Control(controlCode, in.m_str, out, bufIn ? bufIn : &localIn, bufOut ? bufOut : &localBufOut);
  if (FAILED(hr)) {
    PXLOG_ERROR(L"SendHALControl Exception caught. Error = 0x%08X, Description: %s", static_cast<unsigned>(hr),
                px::HResultText(hr).c_str());
  }
  // Output the caller did not ask for is logged and freed here, so it is not leaked.
  if (!xmlOut && localOut) {
    PXLOG_WARN(L"SendHALControl losing orphaned XML output: %s", localOut);
    SysFreeString(localOut);
    localOut = nullptr;
  }
  return hr;
}

void CRBScannerQTModuleBase::TakeHostObject(IDispatch* instance) {
  // Compares raw pointers only: passing the current object again is a no-op and keeps the existing
  // reference.
  if (static_cast<IUnknown*>(instance) == static_cast<IUnknown*>(m_pHAL)) return;
  IZYNHAL* previous = m_pHAL;
  m_pHAL = nullptr;
  if (instance) {
    IZYNHAL* hal = nullptr;
    if (SUCCEEDED(instance->QueryInterface(IID_IZYNHAL, reinterpret_cast<void**>(&hal)))) m_pHAL = hal;
  }
  // The old object is released last, so a new interface on the same object has already added its
  // reference and keeps that object alive.
  if (previous) previous->Release();
}

void CRBScannerQTModuleBase::NotifyPageChanged() {
  // Without a sheet callback m_bChanged is left untouched.
  if (!m_pfnChanged) return;
  m_bChanged = 1;
  m_pfnChanged(m_pUserData, 1);
}

void CRBScannerQTModuleBase::SetMessageBoxHookForTests(MessageBoxHook hook) { MessageHook() = std::move(hook); }

int CRBScannerQTModuleBase::ShowMessage(int icon, const QString& title, const QString& text) {
  if (MessageHook()) return MessageHook()(this, icon, title, text);
  QMessageBox box(static_cast<QMessageBox::Icon>(icon), title, text, QMessageBox::Ok, this);
  // A message may carry a path or a name from the class key: never markup.
  box.setTextFormat(Qt::PlainText);
  // An Ok-only box with no default button; the result is whatever exec returns.
  box.setDefaultButton(QMessageBox::NoButton);
  return box.exec();
}

int CRBScannerQTModuleBase::AskYesNo(int icon, const QString& title, const QString& text) {
  if (MessageHook()) return MessageHook()(this, icon, title, text);
  QMessageBox box(static_cast<QMessageBox::Icon>(icon), title, text, QMessageBox::Yes | QMessageBox::No, this);
  box.setTextFormat(Qt::PlainText);
  box.setDefaultButton(QMessageBox::No);
  return box.exec();
}

std::wstring CRBScannerQTModuleBase::FirmwareScannerName() {
  std::wstring name = ReadDeviceClassValue(L"FriendlyName");
  const size_t hash = name.find(L'#');
  // "Quenby Pellix 480n #2" is kept under "Quenby Pellix 480n".
  if (hash != std::wstring::npos && hash >= 2) name.resize(hash - 1);
  return name;
}

bool CRBScannerQTModuleBase::getNotAsking() {
  const std::wstring key = L"Software\\Tolvane\\FWUpdater\\" + FirmwareScannerName();
  DWORD value = 0;
  DWORD size = sizeof(value);
  if (RegGetValueW(HKEY_CURRENT_USER, key.c_str(), L"NotAsking", RRF_RT_REG_DWORD, nullptr, &value, &size) !=
      ERROR_SUCCESS) {
    value = 0;
  }
  // Only a stored 2 answers false; a missing or unreadable value reads as 0 and answers true.
  return value != 2;
}

void CRBScannerQTModuleBase::setNotAsking(int value) {
  CFuncTraceHolder trace(CreateFuncTrace(L"zynfwupdater::setNotAsking"));
  if (trace) trace->Log(L"Value: %d", value);
  const std::wstring key = L"Software\\Tolvane\\FWUpdater\\" + FirmwareScannerName();
  HKEY handle = nullptr;
  LSTATUS e =
      RegCreateKeyExW(HKEY_CURRENT_USER, key.c_str(), 0, nullptr, 0, KEY_SET_VALUE, nullptr, &handle, nullptr);
  if (e == ERROR_SUCCESS) {
    // A negative value is stored as its 32-bit unsigned pattern.
    const DWORD notAsking = static_cast<DWORD>(value);
    e = RegSetValueExW(handle, L"NotAsking", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&notAsking),
                       sizeof(notAsking));
    RegCloseKey(handle);
  }
  if (e == ERROR_SUCCESS) return;
  // The setting is the user's own: the user learns it was not kept, and
  // why (the user's registry could not be opened, say), rather than find
  // the old one at the next refresh.
  if (trace) trace->Log(L"Not saved: %d", static_cast<int>(e));
  // The Win32 code is wrapped as an HRESULT so the system's text for it can be shown.
  const QString why = QString::fromStdWString(px::HResultText(HRESULT_FROM_WIN32(e)));
  ShowMessage(QMessageBox::Warning, QCoreApplication::translate("CRBScannerQTModuleBase", "Attention!"),
              QCoreApplication::translate("CRBScannerQTModuleBase",
                                          "Your firmware update setting could not be saved: %1")
                  .arg(why));
}

// Each generated slot ignores its argument; any change of that control marks the page changed.
#define PX_DRIVER_OPTION_SLOT(name) \
  void CRBScannerQTModuleBase::name(int) { NotifyPageChanged(); }
PX_DRIVER_OPTION_SLOT(on_m_chkDriversDefaultWIAUI_stateChanged)
PX_DRIVER_OPTION_SLOT(on_m_chkDriversTWAINAutoXfer_stateChanged)
PX_DRIVER_OPTION_SLOT(on_m_chkDriversTWAINAutoClose_stateChanged)
PX_DRIVER_OPTION_SLOT(on_m_chkDriversTWAINForceUILess_stateChanged)
PX_DRIVER_OPTION_SLOT(on_m_chkDriversTWAINProfileOverrides_stateChanged)
PX_DRIVER_OPTION_SLOT(on_m_chkDriversTWAINEndUserCompression_stateChanged)
PX_DRIVER_OPTION_SLOT(on_m_chkDriversTWAINRememberCompression_stateChanged)
PX_DRIVER_OPTION_SLOT(on_m_chkDriversTWAINFailOpenNotPresent_stateChanged)
PX_DRIVER_OPTION_SLOT(on_m_chkDriversTWAINTopmost_stateChanged)
PX_DRIVER_OPTION_SLOT(on_m_chkDriversTWAINUnsupportedErr_stateChanged)
PX_DRIVER_OPTION_SLOT(on_m_chkDriversLock_stateChanged)
PX_DRIVER_OPTION_SLOT(on_m_cbxDriversProfile_currentIndexChanged)
#undef PX_DRIVER_OPTION_SLOT
