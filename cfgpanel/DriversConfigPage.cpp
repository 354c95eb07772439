// The driver options page: the TWAIN data source's and WIA driver's switches
// and the TWAIN default preset, all kept in section TWAIN of the model's
// HWProps.ini.  The outside data source and WIA driver read the same file
// from their own processes, so each key is one private-profile call.
#include <QtCore/QDir>
#include <QtWidgets/QCheckBox>
#include <QtWidgets/QComboBox>
#include <QtWidgets/QLayout>
#include <QtWidgets/QAbstractItemView>
#include <QtWidgets/QMessageBox>
#include <algorithm>

#include "CRBScannerQTModuleBase.h"
#include "HALControlCodes.h"
#include "common/MSXML6Store.h"
#include "common/Utilities.h"
#include "platform/profile.h"
#include "platform/shellfolders.h"
#include "ui_DriversConfig.h"

namespace {

constexpr const wchar_t* kTwainSection = L"TWAIN";
constexpr const wchar_t* kDefaultProfile = L"_";
constexpr const wchar_t* kLastUsedProfile = L"@Last@used@";
// The longest value the page reads back (a buffer of 1,024 characters).
constexpr int kMaxProfileLength = 1023;
// The widest the preset list grows, in average characters of its font.
constexpr int kMaxPresetListChars = 64;

// The stream of a settings document: what makes a file a preset.  The blanks
// inside the expression are skipped by the XPath engine.
constexpr const wchar_t* kPresetStreamXPath =
    L"/Scanner/DocumentSources/List/Item[@Name=\"DocumentSource\"]      "
    L"/ImageSources/List/Item[@Name=\"ImageSource\"]/Streams/List/Item[@Name=\"Stream\"]";
constexpr const wchar_t* kMediaSensorXPath = L"/.//Item[@Name=\"Sensor\"][@Type=\"Media\"]";

// The integer switches, each with its box, in the order the page fills them;
// EMULATE_WIA_1_0 has its own rule.
struct SwitchKey {
  const wchar_t* key;
  QCheckBox* Ui::DriversConfig::*box;
};
const SwitchKey kSwitches[] = {
    {L"DEFAULT_WIA_UI", &Ui::DriversConfig::m_chkDriversDefaultWIAUI},
    {L"TWAIN_AutoXfer", &Ui::DriversConfig::m_chkDriversTWAINAutoXfer},
    {L"TWAIN_AutoClose", &Ui::DriversConfig::m_chkDriversTWAINAutoClose},
    {L"TWAIN_ForceUILess", &Ui::DriversConfig::m_chkDriversTWAINForceUILess},
    {L"TWAIN_ProfileOverrides", &Ui::DriversConfig::m_chkDriversTWAINProfileOverrides},
    {L"TWAIN_EndUserCompression", &Ui::DriversConfig::m_chkDriversTWAINEndUserCompression},
    {L"TWAIN_RememberCompression", &Ui::DriversConfig::m_chkDriversTWAINRememberCompression},
    {L"TWAIN_FailOpenNotPresent", &Ui::DriversConfig::m_chkDriversTWAINFailOpenNotPresent},
    {L"TWAIN_Topmost", &Ui::DriversConfig::m_chkDriversTWAINTopmost},
    {L"TWAIN_Seq_Unsupport", &Ui::DriversConfig::m_chkDriversTWAINUnsupportedErr},
    {L"DriversSettingsLock", &Ui::DriversConfig::m_chkDriversLock},
};
// The write order: the last two the other way round.
const int kWriteOrder[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 10, 9};

QString DefaultSettingsText() {
  return QCoreApplication::translate("CRBScannerQTModuleBase", "Default settings");
}
QString LastUsedSettingsText() {
  return QCoreApplication::translate("CRBScannerQTModuleBase", "Last used settings");
}
QString AttentionTitle() { return QCoreApplication::translate("CRBScannerQTModuleBase", "Attention!"); }

// A name the page can store as DriversProfile and read back as it stands.
// Any other would be listed but lost when chosen: the profile read keeps
// one line of at most 1,023 characters, takes an empty value for the
// default, drops the blanks around a value and one pair of enclosing quotes
// (" or '), and the page writes the fixed entries' texts as their markers.
bool StorableProfileName(const QString& name) {
  if (name.isEmpty() || name.size() > kMaxProfileLength || name.contains(QLatin1Char('\n')) ||
      name.contains(QLatin1Char('\r'))) {
    return false;
  }
  auto blank = [](QChar c) { return c == QLatin1Char(' ') || c == QLatin1Char('\t'); };
  if (blank(name.front()) || blank(name.back())) return false;
  const bool quoted = name.size() >= 2 && name.front() == name.back() &&
                      (name.front() == QLatin1Char('"') || name.front() == QLatin1Char('\''));
  return !quoted && name != DefaultSettingsText() && name != LastUsedSettingsText();
}

// The list was laid out before it had entries: it takes the width its
// longest entry needs, up to kMaxPresetListChars average characters (the
// open list shows a longer name whole), and the page grows to hold it.
void FitPresetList(QWidget* page, QComboBox* list) {
  list->setSizeAdjustPolicy(QComboBox::AdjustToContents);
  list->setMaximumWidth(
      std::max(list->minimumWidth(), list->fontMetrics().averageCharWidth() * kMaxPresetListChars));
  list->view()->setMinimumWidth(list->view()->sizeHintForColumn(0));
  if (QLayout* layout = page->layout()) layout->activate();
  page->resize(page->size().expandedTo(page->sizeHint()));
}

}  // namespace

int CRBScannerQTModuleBase::ReadHwPropsInt(const wchar_t* key, int defaultValue, const wchar_t* section) {
  return static_cast<int>(GetPrivateProfileIntW(section, key, defaultValue, HwPropsPath().c_str()));
}

std::wstring CRBScannerQTModuleBase::ReadHwPropsString(const wchar_t* key, const wchar_t* defaultValue,
                                                       const wchar_t* section) {
  wchar_t buffer[kMaxProfileLength + 1] = {};
  const DWORD count =
      GetPrivateProfileStringW(section, key, defaultValue, buffer, kMaxProfileLength + 1, HwPropsPath().c_str());
  if (count == 0) return defaultValue ? defaultValue : L"";
  return std::wstring(buffer, count);
}

bool CRBScannerQTModuleBase::WriteHwPropsString(const wchar_t* key, const wchar_t* value, const wchar_t* section) {
  return WritePrivateProfileStringW(section, key, value, HwPropsPath().c_str()) != FALSE;
}

bool CRBScannerQTModuleBase::WriteHwPropsInt(const wchar_t* key, int value) {
  return WriteHwPropsString(key, std::to_wstring(value).c_str(), kTwainSection);
}

QString CRBScannerQTModuleBase::PresetFolder() const {
  const std::filesystem::path local = px::ShellFolder(CSIDL_LOCAL_APPDATA);
  return QString::fromStdWString(local.wstring()) + QStringLiteral("/") + QString::fromStdWString(kMakerFolder) +
         QStringLiteral("/TWAIN/") + QString::fromStdWString(m_strHalModel);
}

void CRBScannerQTModuleBase::InitDriversConfig() {
  Ui::DriversConfig* ui = m_pDriversConfig;
  if (!ui) return;

  // "Auto transfer" needs a scanner that sees the paper arrive.
  BSTR answer = nullptr;
  const HRESULT hr = SendHALControl(ZYNHAL_CC_GET_SUPPORTED, nullptr, &answer, nullptr, nullptr);
  bool show = true;
  bool enable = false;
  if (hr == S_OK && answer) {
    MSXML6StoreSTL supported(1);
    if (supported.LoadXml(answer) && supported.MoveToRoot()) {
      if (supported.CountNodes(kMediaSensorXPath) > 0 || IsCombinedDevice()) {
        enable = ui->m_chkDriversTWAINAutoXfer->isEnabled();
      } else {
        show = false;
      }
    }
  }
  SysFreeString(answer);
  ui->m_chkDriversTWAINAutoXfer->setVisible(show);
  ui->m_chkDriversTWAINAutoXfer->setEnabled(show && enable);

  if (!m_bVista) ui->m_chkDriversWIA1->hide();
  // The start value first: setting the box then asks nothing.
  m_nWia1Start = ReadHwPropsInt(L"EMULATE_WIA_1_0", 0, kTwainSection) != 0 ? 1 : 0;
  ui->m_chkDriversWIA1->setChecked(m_nWia1Start == 1);

  for (const SwitchKey& sw : kSwitches) (ui->*sw.box)->setChecked(ReadHwPropsInt(sw.key, 0, kTwainSection) != 0);

  const QString profile = QString::fromStdWString(ReadHwPropsString(L"DriversProfile", kLastUsedProfile, kTwainSection));

  const QString folder = PresetFolder();
  if (!QDir(folder).exists()) QDir().mkpath(folder);

  QComboBox* list = ui->m_cbxDriversProfile;
  list->addItem(DefaultSettingsText(), QVariant());
  list->addItem(LastUsedSettingsText(), QVariant());
  list->setCurrentIndex(profile == QString::fromWCharArray(kDefaultProfile) ? 0 : 1);

  const QDir presets(folder, QString(), QDir::Unsorted, QDir::Files | QDir::NoSymLinks | QDir::Hidden);
  for (const QString& file : presets.entryList()) {
    MSXML6StoreSTL preset(1);
    const std::wstring path = presets.filePath(file).toStdWString();
    if (!preset.LoadFromFile(path.c_str()) || preset.CountNodes(kPresetStreamXPath) <= 0) continue;
    if (file.startsWith(QLatin1String("LastUsed"))) continue;
    const int dot = file.lastIndexOf(QLatin1Char('.'));
    const QString name = dot < 0 ? file : file.left(dot);
    if (!StorableProfileName(name)) continue;
    list->addItem(name, QVariant());
    if (name == profile) list->setCurrentIndex(list->count() - 1);
  }
  FitPresetList(this, list);
}

int CRBScannerQTModuleBase::ApplyDriversConfig() {
  Ui::DriversConfig* ui = m_pDriversConfig;
  if (m_nPageIndex != 1 || !ui) return 1;
  bool stored = true;
  const int wia1 = ui->m_chkDriversWIA1->isChecked() && m_bVista ? 1 : 0;
  stored &= WriteHwPropsInt(L"EMULATE_WIA_1_0", wia1);
  for (int i : kWriteOrder) {
    const SwitchKey& sw = kSwitches[i];
    stored &= WriteHwPropsInt(sw.key, (ui->*sw.box)->checkState() == Qt::Checked ? 1 : 0);
  }
  const QString current = ui->m_cbxDriversProfile->currentText();
  std::wstring profile = current.toStdWString();
  if (current == DefaultSettingsText()) {
    profile = kDefaultProfile;
  } else if (current == LastUsedSettingsText()) {
    profile = kLastUsedProfile;
  }
  stored &= WriteHwPropsString(L"DriversProfile", profile.c_str(), kTwainSection);

  // A standard user's page cannot change anything; its writes fail quietly
  // where the folder is protected.  An administrator learns that nothing
  // was stored.
  if (!stored && ui->m_cbxDriversProfile->isEnabled()) {
    ShowMessage(QMessageBox::Warning, AttentionTitle(),
                QCoreApplication::translate("CRBScannerQTModuleBase", "The driver settings could not be saved to %1.")
                    .arg(QString::fromStdWString(HwPropsPath())));
  }
  if (m_bVista && wia1 != m_nWia1Start) {
    ShowMessage(QMessageBox::Information, AttentionTitle(),
                QCoreApplication::translate("CRBScannerQTModuleBase", "Power cycle the scanner and click OK."));
  }
  return 1;
}

void CRBScannerQTModuleBase::on_m_chkDriversWIA1_stateChanged(int state) {
  const int now = state == Qt::Checked ? 1 : 0;
  if (now == m_nWia1Start) return;
  const int answer = AskYesNo(
      QMessageBox::Information, AttentionTitle(),
      QCoreApplication::translate("CRBScannerQTModuleBase",
                                  "This will change WIA driver behaviour. Do you want to continue?"));
  if (answer == QMessageBox::No) {
    m_pDriversConfig->m_chkDriversWIA1->setChecked(state == Qt::Unchecked);
    return;
  }
  NotifyPageChanged();
}
