// The panel's module base: what both pages share.  It owns the host link
// (the one IZYNHAL object every device request goes through), finds the
// scanner's subkey of the image class key, answers the administrator
// questions and, on the driver options page, owns that page's form.
#pragma once

#include <QtWidgets/QWidget>
#include <functional>
#include <string>

#include "common/CLogClient.h"
#include "parvel/IOrnModule.h"
#include "platform/oleauto.h"
#include "zyn/ZYNFramework.h"

class QSpinBox;
class QTPropSheetConnector;
namespace Ui {
class DriversConfig;
}

// The property sheet's change callback: (user data, 1) when a page changed.
typedef void (*PFN_PAGE_CHANGED)(void* userData, int changed);

// Connects the slots "on_<object>_<signal>" of `owner` to the signals of
// its widgets of those names, as Qt's connection by name does (the forms
// are made without it).  The module's one class carries the slots of both
// pages, and each page holds only its own form's widgets (and no form has
// m_cbxAutoLunchFunc): a slot without its widget stays unconnected, as
// meant, where Qt's connection by name would warn of each on every page.
void ConnectFormSlots(QObject* owner);

// The image device class key.
inline constexpr const wchar_t* kImageClassKey =
    L"SYSTEM\\CurrentControlSet\\Control\\Class\\{6BDD1FC6-810F-11D0-BEC7-08002BE2092F}";

class Q_DECL_EXPORT CRBScannerQTModuleBase : public QWidget,
                                             public IOrnModuleBase,
                                             public IOrnModuleScanner,
                                             public CLogClient {
  Q_OBJECT
  Q_INTERFACES(IOrnModuleBase IOrnModuleScanner)

 public:
  // Plug-in mode: no parent, no sheet.
  CRBScannerQTModuleBase();
  // Property-sheet mode.  Page 1 builds the driver options form here.
  CRBScannerQTModuleBase(QTPropSheetConnector* connector, QWidget* parent, void* userData, int pageIndex,
                         PFN_PAGE_CHANGED changed);
  ~CRBScannerQTModuleBase() override;

  virtual bool HasAppsSettings();
  virtual std::wstring GetDriverVersion(const std::wstring& filePath);
  // The caller's token is an enabled member of Administrators: an elevated
  // administrator.
  virtual bool IsUserAdmin();
  // Administrators is in the caller's token at all: any administrator.
  virtual bool IsAdminGroupMember();
  // The host object's Control, traced.  E_NOINTERFACE without a host object.
  virtual HRESULT SendHALControl(long controlCode, const wchar_t* xmlIn, BSTR* xmlOut, VARIANT* bufIn,
                                 VARIANT* bufOut);
  // The firmware-update asking preference of this scanner (per user).
  virtual bool getNotAsking();
  virtual void setNotAsking(int value);
  virtual void UpdateAppsSettings();
  virtual void AlignSpinBoxes(QSpinBox* first, QSpinBox* second);

  // The image class key.
  std::wstring FindHalInstanceKey();
  std::wstring ReadDeviceClassValue(const wchar_t* name);
  bool IsCombinedDevice();

  // Driver options page: fill from HWProps.ini and write back.
  void InitDriversConfig();
  int ApplyDriversConfig();
  // HWProps.ini in the model folder, through the private-profile calls.
  int ReadHwPropsInt(const wchar_t* key, int defaultValue, const wchar_t* section);
  std::wstring ReadHwPropsString(const wchar_t* key, const wchar_t* defaultValue, const wchar_t* section);
  bool WriteHwPropsInt(const wchar_t* key, int value);
  bool WriteHwPropsString(const wchar_t* key, const wchar_t* value, const wchar_t* section);
  std::wstring HwPropsPath() const { return m_strModelFolder + L"HWProps.ini"; }
  // The TWAIN presets' folder: the user's local application data, then
  // "/Tolvane/TWAIN/" and the model.
  QString PresetFolder() const;
  LONG Vista() const { return m_bVista; }
  int Wia1StartValue() const { return m_nWia1Start; }

  // What the module keeps, for the pages and their tests.
  IZYNHAL* HostObject() const { return m_pHAL; }
  const QString& WindowTitle() const { return m_strWindowTitle; }
  const std::wstring& ClassKeyPath() const { return m_strClassKeyPath; }
  const std::wstring& HalModel() const { return m_strHalModel; }
  const std::wstring& ModelFolder() const { return m_strModelFolder; }
  const std::wstring& FriendlyName() const { return m_strFriendlyName; }
  int PageIndex() const { return m_nPageIndex; }
  LONG Changed() const { return m_bChanged; }
  Ui::DriversConfig* DriversForm() const { return m_pDriversConfig; }

  // Every message box of the panel goes through here; tests replace it
  // (icon: QMessageBox::Icon; answers the button pressed).
  using MessageBoxHook = std::function<int(QWidget* parent, int icon, const QString& title, const QString& text)>;
  static void SetMessageBoxHookForTests(MessageBoxHook hook);

 public slots:
  // The driver options page's switches: each change is the change
  // notification.
  void on_m_chkDriversDefaultWIAUI_stateChanged(int state);
  // Asks before the WIA 1.0 emulation changes.
  void on_m_chkDriversWIA1_stateChanged(int state);
  void on_m_chkDriversTWAINAutoXfer_stateChanged(int state);
  void on_m_chkDriversTWAINAutoClose_stateChanged(int state);
  void on_m_chkDriversTWAINForceUILess_stateChanged(int state);
  void on_m_chkDriversTWAINProfileOverrides_stateChanged(int state);
  void on_m_chkDriversTWAINEndUserCompression_stateChanged(int state);
  void on_m_chkDriversTWAINRememberCompression_stateChanged(int state);
  void on_m_chkDriversTWAINFailOpenNotPresent_stateChanged(int state);
  void on_m_chkDriversTWAINTopmost_stateChanged(int state);
  void on_m_chkDriversTWAINUnsupportedErr_stateChanged(int state);
  void on_m_chkDriversLock_stateChanged(int state);
  void on_m_cbxDriversProfile_currentIndexChanged(int index);

 protected:
  int ShowMessage(int icon, const QString& title, const QString& text);
  // A question with Yes and No (No the default); the button pressed.
  int AskYesNo(int icon, const QString& title, const QString& text);
  // The change notification: the sheet's callback, when there is one.
  void NotifyPageChanged();
  // Takes the host object; the caller keeps its own reference.
  void TakeHostObject(IDispatch* instance);
  // The scanner name the firmware updater's preference is kept under.
  std::wstring FirmwareScannerName();

  QString m_strModelCode;
  QString m_strScannerName;
  QString m_strTabName;
  QString m_strHeaderStyleSheet;
  QString m_strFontName;
  QString m_strWindowTitle;
  std::wstring m_strHalClsid;
  IZYNHAL* m_pHAL = nullptr;
  QTPropSheetConnector* m_pConnector = nullptr;
  QWidget* m_pParentWidget = nullptr;
  void* m_pUserData = nullptr;
  PFN_PAGE_CHANGED m_pfnChanged = nullptr;
  std::wstring m_strFriendlyName;
  std::wstring m_strHalModel;
  std::wstring m_strClassKeyPath;
  std::wstring m_strModelFolder;
  int m_nPageIndex = -1;
  LONG m_bChanged = 0;
  LONG m_bVista = 0;
  // EMULATE_WIA_1_0 as the fill found it (0 or 1).
  int m_nWia1Start = 0;
  Ui::DriversConfig* m_pDriversConfig = nullptr;

 private:
  // Runs over the class key's subkeys whose HAL_CLSID is ours, in order,
  // until fn answers true; answers whether it did.
  bool ForEachHostSubkey(const std::function<bool(HKEY subkey, const std::wstring& name)>& fn);
  void ApplyAdministratorRule();
};
