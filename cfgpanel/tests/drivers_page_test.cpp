// The driver options page against HWProps.ini and the preset folder: what
// the fill shows, what an apply writes, the WIA 1.0 question and notices.
#include <gtest/gtest.h>

#include <QtCore/QTimer>
#include <QtWidgets/QApplication>
#include <QtWidgets/QCheckBox>
#include <QtWidgets/QComboBox>
#include <QtWidgets/QMessageBox>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>

#include "HALControlCodes.h"
#include "PanelTestSupport.h"
#include "RBScannerQTModule.h"
#include "platform/environment.h"
#include "platform/security.h"
#include "platform/textconv.h"
#include "platform/winreg.h"
#include "ui_DriversConfig.h"

namespace {

using panel_test::ScriptedHAL;

const wchar_t* const kHostClass = L"{A2A672EE-F53B-460B-A4E6-9644ADA2062C}";

constexpr const char* kPreset =
    "<?xml version=\"1.0\"?><Scanner><DocumentSources><List><Item Name=\"DocumentSource\"><ImageSources><List>"
    "<Item Name=\"ImageSource\"><Streams><List><Item Name=\"Stream\"/></List></Streams></Item></List>"
    "</ImageSources></Item></List></DocumentSources></Scanner>";
constexpr const char* kNoStream =
    "<Scanner><DocumentSources><List><Item Name=\"DocumentSource\"/></List></DocumentSources></Scanner>";
const wchar_t* const kMediaSensor =
    L"<Scanner><Sensors><List><Item Name=\"Sensor\" Type=\"Media\"/></List></Sensors></Scanner>";
const wchar_t* const kOtherSensor =
    L"<Scanner><Sensors><List><Item Name=\"Sensor\" Type=\"Cover\"/></List></Sensors></Scanner>";

// The section an apply writes into an empty file, in its order.
const char* const kWrittenKeys[] = {"EMULATE_WIA_1_0",           "DEFAULT_WIA_UI",
                                    "TWAIN_AutoXfer",            "TWAIN_AutoClose",
                                    "TWAIN_ForceUILess",         "TWAIN_ProfileOverrides",
                                    "TWAIN_EndUserCompression",  "TWAIN_RememberCompression",
                                    "TWAIN_FailOpenNotPresent",  "TWAIN_Topmost",
                                    "DriversSettingsLock",       "TWAIN_Seq_Unsupport"};

int g_changes = 0;
void Changed(void* user, int changed) {
  EXPECT_EQ(user, &g_changes);
  EXPECT_EQ(changed, 1);
  ++g_changes;
}

std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream all;
  all << in.rdbuf();
  return all.str();
}

class DriversPageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    panel_test::EnsureApplication();
    px::SetUserKindForTests(px::UserKind::Elevated);
    CRBScannerQTModuleBase::SetMessageBoxHookForTests([this](QWidget*, int, const QString& title, const QString& t) {
      messages.push_back((title + QLatin1Char('|') + t).toStdString());
      return answer;
    });
    SetEnvironmentVariableW(L"PX480N_WINVER", nullptr);
    panel_test::WriteClassSubkey(L"0000", {{L"HAL_CLSID", kHostClass}, {L"HAL_MODEL", L"PX480n"}});
    hal.Script(ZYNHAL_CC_GET_SUPPORTED, {S_OK, kMediaSensor});
    g_changes = 0;
  }
  void TearDown() override {
    if (page) page->setModule_Instance(nullptr);
    page.reset();
    CRBScannerQTModuleBase::SetMessageBoxHookForTests(nullptr);
    SetEnvironmentVariableW(L"PX480N_WINVER", nullptr);
    if (!model.empty()) std::filesystem::remove_all(model);
    if (!presets.empty()) std::filesystem::remove_all(presets);
  }

  // A page on the scanner, its folders known, HWProps.ini holding `ini`
  // (no file when empty), the preset folder holding `files`.
  void Open(const std::string& ini, const std::map<std::string, std::string>& files = {}, bool modelFolder = true) {
    page = std::make_unique<RBScannerQTModule>(nullptr, nullptr, &g_changes, 1, &Changed);
    QString guid = QString::fromWCharArray(kHostClass);
    page->setGuid(guid);
    model = px::WideToUtf8(page->ModelFolder());
    presets = page->PresetFolder().toStdString();
    std::filesystem::remove_all(model);
    std::filesystem::remove_all(presets);
    if (modelFolder) std::filesystem::create_directories(model);
    if (!ini.empty()) std::ofstream(model / "HWProps.ini", std::ios::binary) << ini;
    if (!files.empty()) std::filesystem::create_directories(presets);
    for (const auto& [name, content] : files) {
      if (content.rfind("->", 0) == 0) {
        std::filesystem::create_symlink(presets / content.substr(2), presets / name);
      } else {
        std::ofstream(presets / name, std::ios::binary) << content;
      }
    }
    page->setModule_Instance(&hal);
    page->InitDriversConfig();
    ui = page->DriversForm();
    messages.clear();
  }
  std::string Ini() const { return ReadFile(model / "HWProps.ini"); }
  // The file after an apply into an empty file: every key's value in order.
  static std::string Section(const std::string& ones, int wia1, const std::string& profile) {
    std::string text = "[TWAIN]\r\n";
    for (const char* key : kWrittenKeys) {
      const bool on = std::string(key) == "EMULATE_WIA_1_0" ? wia1 != 0 : ones.find(key) != std::string::npos;
      text += std::string(key) + "=" + (on ? "1" : "0") + "\r\n";
    }
    return text + "DriversProfile=" + profile + "\r\n";
  }
  std::vector<std::string> Entries() const {
    std::vector<std::string> out;
    for (int i = 0; i < ui->m_cbxDriversProfile->count(); ++i) {
      out.push_back(ui->m_cbxDriversProfile->itemText(i).toStdString());
    }
    return out;
  }

  ScriptedHAL hal;
  std::unique_ptr<RBScannerQTModule> page;
  Ui::DriversConfig* ui = nullptr;
  std::filesystem::path model;
  std::filesystem::path presets;
  std::vector<std::string> messages;
  int answer = QMessageBox::Yes;
};

// The switches as the file holds them: the boxes after the fill, and the
// whole section an apply then writes (into a fresh file).
TEST_F(DriversPageTest, SwitchesFillAndApply) {
  struct Row {
    const char* name;
    const char* ini;
    const char* winver;  // PX480N_WINVER, or null for today's Windows
    const char* checked;  // boxes' keys shown checked after the fill
    int wia1Written;
  } rows[] = {
      {"absent file", "", nullptr, "", 0},
      {"wia 2 reads as on", "[TWAIN]\r\nEMULATE_WIA_1_0=2\r\n", nullptr, "EMULATE_WIA_1_0", 1},
      {"every switch",
       "[twain]\r\nDEFAULT_WIA_UI=1\r\nTWAIN_AutoXfer=1\r\nTWAIN_AutoClose=7\r\nTWAIN_ForceUILess=1\r\n"
       "TWAIN_ProfileOverrides=1\r\nTWAIN_EndUserCompression=1\r\nTWAIN_RememberCompression=1\r\n"
       "TWAIN_FailOpenNotPresent=1\r\nTWAIN_Topmost=1\r\nTWAIN_Seq_Unsupport=1\r\nDriversSettingsLock=1\r\n",
       nullptr,
       "DEFAULT_WIA_UI TWAIN_AutoXfer TWAIN_AutoClose TWAIN_ForceUILess TWAIN_ProfileOverrides "
       "TWAIN_EndUserCompression TWAIN_RememberCompression TWAIN_FailOpenNotPresent TWAIN_Topmost "
       "TWAIN_Seq_Unsupport DriversSettingsLock",
       0},
      {"the last two apart", "[TWAIN]\r\nTWAIN_Seq_Unsupport=1\r\nDriversSettingsLock=0\r\n", nullptr,
       "TWAIN_Seq_Unsupport", 0},
      {"another section", "[WIA]\r\nDEFAULT_WIA_UI=1\r\n", nullptr, "", 0},
      {"before vista", "[TWAIN]\r\nEMULATE_WIA_1_0=1\r\nTWAIN_Topmost=1\r\n", "5.1.2600",
       "EMULATE_WIA_1_0 TWAIN_Topmost", 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    if (row.winver) SetEnvironmentVariableW(L"PX480N_WINVER", px::Utf8ToWide(row.winver).c_str());
    Open(row.ini);
    const std::string checked = row.checked;
    EXPECT_EQ(ui->m_chkDriversWIA1->isChecked(), checked.find("EMULATE_WIA_1_0") != std::string::npos);
    EXPECT_EQ(ui->m_chkDriversWIA1->isHidden(), row.winver != nullptr);
    EXPECT_EQ(page->Wia1StartValue(), checked.find("EMULATE_WIA_1_0") != std::string::npos ? 1 : 0);
    EXPECT_EQ(ui->m_chkDriversDefaultWIAUI->isChecked(), checked.find("DEFAULT_WIA_UI") != std::string::npos);
    EXPECT_EQ(ui->m_chkDriversTWAINAutoClose->isChecked(), checked.find("TWAIN_AutoClose") != std::string::npos);
    EXPECT_EQ(ui->m_chkDriversTWAINUnsupportedErr->isChecked(),
              checked.find("TWAIN_Seq_Unsupport") != std::string::npos);
    EXPECT_EQ(ui->m_chkDriversLock->isChecked(), checked.find("DriversSettingsLock") != std::string::npos);
    EXPECT_EQ(ui->m_chkDriversTWAINFailOpenNotPresent->isChecked(),
              checked.find("TWAIN_FailOpenNotPresent") != std::string::npos);
    EXPECT_TRUE(messages.empty()) << "no question while filling";
    // Filling counts as a change: OK writes every key.
    EXPECT_EQ(page->Changed(), 1);

    std::filesystem::remove(model / "HWProps.ini");
    EXPECT_EQ(page->ApplyChanges(), 1);
    std::string ones = checked;
    EXPECT_EQ(Ini(), Section(ones, row.wia1Written, "@Last@used@"));
    EXPECT_TRUE(messages.empty()) << "the WIA 1.0 state did not change";
    SetEnvironmentVariableW(L"PX480N_WINVER", nullptr);
  }
}

// The preset list from the folder's files and DriversProfile: the entries,
// the current one and what an apply writes back.
TEST_F(DriversPageTest, PresetList) {
  const std::map<std::string, std::string> folder = {
      {"Office.2011.xml", kPreset}, {"LastUsed.xml", kPreset}, {"LastUsedOld.xml", kPreset},
      {"Plain", kPreset},           {"broken.xml", "<Scanner>"}, {"other.xml", kNoStream},
      {"link.xml", "->Plain"},      {"lastused.xml", kPreset}};
  struct Row {
    const char* name;
    const char* ini;
    std::map<std::string, std::string> files;
    const char* current;
    const char* written;
  } rows[] = {
      {"no key", "", {}, "Last used settings", "@Last@used@"},
      {"default", "[TWAIN]\r\nDriversProfile=_\r\n", {}, "Default settings", "_"},
      {"last used", "[TWAIN]\r\nDriversProfile=@Last@used@\r\n", folder, "Last used settings", "@Last@used@"},
      {"empty value", "[TWAIN]\r\nDriversProfile=\r\n", {}, "Last used settings", "@Last@used@"},
      {"a preset", "[TWAIN]\r\nDriversProfile=Office.2011\r\n", folder, "Office.2011", "Office.2011"},
      {"no extension", "[TWAIN]\r\nDriversProfile=Plain\r\n", folder, "Plain", "Plain"},
      {"case counts", "[TWAIN]\r\nDriversProfile=office.2011\r\n", folder, "Last used settings", "@Last@used@"},
      {"unknown", "[TWAIN]\r\nDriversProfile=Nothing\r\n", folder, "Last used settings", "@Last@used@"},
      {"a link is no preset", "[TWAIN]\r\nDriversProfile=link\r\n", folder, "Last used settings", "@Last@used@"},
      {"_.xml against _", "[TWAIN]\r\nDriversProfile=_\r\n", {{"_.xml", kPreset}}, "_", "_"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Open(row.ini, row.files);
    std::vector<std::string> entries = Entries();
    ASSERT_GE(entries.size(), 2u);
    EXPECT_EQ(entries[0], "Default settings");
    EXPECT_EQ(entries[1], "Last used settings");
    const std::set<std::string> listed(entries.begin() + 2, entries.end());
    if (row.files.size() == folder.size()) {
      EXPECT_EQ(listed, (std::set<std::string>{"Office.2011", "Plain", "lastused"}));
    }
    EXPECT_EQ(ui->m_cbxDriversProfile->currentText().toStdString(), row.current);
    page->ApplyChanges();
    EXPECT_NE(Ini().find(std::string("DriversProfile=") + row.written + "\r\n"), std::string::npos) << Ini();
  }
}

// Choosing the fixed entries writes their markers; the preset folder is made
// when it is missing.
TEST_F(DriversPageTest, ChoosingAnEntry) {
  Open("[TWAIN]\r\nDriversProfile=Office\r\n", {{"Office.xml", kPreset}});
  EXPECT_EQ(ui->m_cbxDriversProfile->currentText(), QStringLiteral("Office"));
  struct Row {
    int index;
    const char* written;
  } rows[] = {{0, "_"}, {1, "@Last@used@"}, {2, "Office"}};
  for (const Row& row : rows) {
    g_changes = 0;
    ui->m_cbxDriversProfile->setCurrentIndex(row.index == 2 ? 0 : row.index == 0 ? 1 : 2);
    ui->m_cbxDriversProfile->setCurrentIndex(row.index);
    EXPECT_EQ(g_changes, 2);
    page->ApplyChanges();
    EXPECT_NE(Ini().find(std::string("DriversProfile=") + row.written + "\r\n"), std::string::npos) << Ini();
  }
  // A fresh page on a scanner without a preset folder makes it.
  std::filesystem::remove_all(presets);
  Open("");
  EXPECT_TRUE(std::filesystem::is_directory(presets));
  EXPECT_EQ(Entries(), (std::vector<std::string>{"Default settings", "Last used settings"}));
}

// A preset whose name could not be stored and read back is not offered;
// every one offered, chosen and applied, is the next page's current entry.
TEST_F(DriversPageTest, UnstorablePresetNamesLeftOut) {
  const std::string longName(240, 'n');
  std::map<std::string, std::string> files;
  for (const std::string& name :
       {std::string("Two\nLines"), longName, std::string("Fine"), std::string("Office "), std::string(" Lead"),
        std::string("\tTab"), std::string("Tab\t"), std::string("\"Quoted\""), std::string("'Single'"),
        std::string(""), std::string("Default settings"), std::string("Last used settings"),
        std::string("Inner \"quotes\" and blanks"), std::string("\"Half"), std::string("'Mixed\""),
        std::string("\""), std::string("_")}) {
    files[name + ".xml"] = kPreset;
  }
  Open("", files);
  const std::vector<std::string> entries = Entries();
  const std::set<std::string> listed(entries.begin() + 2, entries.end());
  // A file name cannot outgrow 1,023 characters here; the line break can.
  const std::set<std::string> kept = {longName,        "Fine", "Inner \"quotes\" and blanks", "\"Half", "'Mixed\"",
                                      "\"",            "_"};
  EXPECT_EQ(listed, kept);
  for (const std::string& name : kept) {
    SCOPED_TRACE(name);
    Open(Ini(), files);
    ui->m_cbxDriversProfile->setCurrentText(QString::fromStdString(name));
    ASSERT_EQ(ui->m_cbxDriversProfile->currentText().toStdString(), name);
    page->ApplyChanges();
    Open(Ini(), files);
    EXPECT_EQ(ui->m_cbxDriversProfile->currentText().toStdString(), name);
  }
}

// "Auto transfer": a media sensor or a combined device keeps the set-up's
// state; another scanner hides it; a failed or unreadable answer disables it.
TEST_F(DriversPageTest, AutoTransferRule) {
  struct Row {
    const char* name;
    HRESULT result;
    const wchar_t* answer;
    bool combined;
    px::UserKind user;
    bool visible, enabled;
  } rows[] = {
      {"media sensor", S_OK, kMediaSensor, false, px::UserKind::Elevated, true, true},
      {"combined device", S_OK, kOtherSensor, true, px::UserKind::Elevated, true, true},
      {"neither", S_OK, kOtherSensor, false, px::UserKind::Elevated, false, false},
      {"failed request", E_FAIL, kMediaSensor, false, px::UserKind::Elevated, true, false},
      {"host's 12", 12, kMediaSensor, false, px::UserKind::Elevated, true, false},
      {"not xml", S_OK, L"<Scanner", true, px::UserKind::Elevated, true, false},
      {"standard user", S_OK, kMediaSensor, false, px::UserKind::User, true, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    px::SetUserKindForTests(row.user);
    std::vector<std::pair<std::wstring, std::wstring>> values = {{L"HAL_CLSID", kHostClass}, {L"HAL_MODEL", L"PX480n"}};
    values.push_back({L"CombineWith", row.combined ? L"0001" : L""});
    panel_test::WriteClassSubkey(L"0000", values);
    hal.Script(ZYNHAL_CC_GET_SUPPORTED, {row.result, row.answer});
    Open("[TWAIN]\r\nTWAIN_AutoXfer=1\r\n");
    EXPECT_EQ(!ui->m_chkDriversTWAINAutoXfer->isHidden(), row.visible);
    EXPECT_EQ(ui->m_chkDriversTWAINAutoXfer->isEnabled(), row.enabled);
    // Hidden or not, the key is written from the box.
    std::filesystem::remove(model / "HWProps.ini");
    page->ApplyChanges();
    EXPECT_NE(Ini().find("TWAIN_AutoXfer=1\r\n"), std::string::npos);
  }
}

// Writes that fail: an administrator's page says so once per apply, naming
// the file; a standard user's page, whose controls are off, stays silent.
TEST_F(DriversPageTest, FailedWrites) {
  struct Row {
    px::UserKind user;
    size_t warnings;
  } rows[] = {{px::UserKind::Elevated, 1}, {px::UserKind::User, 0}};
  for (const Row& row : rows) {
    px::SetUserKindForTests(row.user);
    Open("", {}, /*modelFolder=*/false);
    EXPECT_EQ(ui->m_chkDriversLock->isEnabled(), row.user == px::UserKind::Elevated);
    EXPECT_EQ(page->ApplyChanges(), 1);
    ASSERT_EQ(messages.size(), row.warnings);
    if (row.warnings) {
      EXPECT_NE(messages[0].find(px::WideToUtf8(page->HwPropsPath())), std::string::npos) << messages[0];
    }
    EXPECT_FALSE(std::filesystem::exists(model / "HWProps.ini"));
  }
}

// The notice names the file by the class key's model, as it stands: a
// model that reads as markup is shown as text.
TEST_F(DriversPageTest, TheNoticeShowsThePathAsText) {
  panel_test::WriteClassSubkey(L"0000", {{L"HAL_CLSID", kHostClass}, {L"HAL_MODEL", L"<b>PX480n</b>"}});
  Open("", {}, /*modelFolder=*/false);
  CRBScannerQTModuleBase::SetMessageBoxHookForTests(nullptr);
  QString text;
  int format = -1;
  QTimer closer;
  QObject::connect(&closer, &QTimer::timeout, [&] {
    if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
      text = box->text();
      format = box->textFormat();
      box->accept();
    }
  });
  closer.start(10);
  EXPECT_EQ(page->ApplyChanges(), 1);
  EXPECT_EQ(format, Qt::PlainText);
  EXPECT_NE(text.indexOf(QStringLiteral("<b>PX480n</b>")), -1) << text.toStdString();
}

// The WIA 1.0 question: No puts the box back and changes nothing, Yes marks
// the page changed; going back to the start state asks nothing.  Each apply
// after a change asks for the power cycle.
TEST_F(DriversPageTest, Wia1Question) {
  Open("[TWAIN]\r\nEMULATE_WIA_1_0=0\r\n");
  g_changes = 0;
  answer = QMessageBox::No;
  ui->m_chkDriversWIA1->setChecked(true);
  EXPECT_FALSE(ui->m_chkDriversWIA1->isChecked());
  EXPECT_EQ(messages, (std::vector<std::string>{
                          "Attention!|This will change WIA driver behaviour. Do you want to continue?"}));
  EXPECT_EQ(g_changes, 0);

  messages.clear();
  answer = QMessageBox::Yes;
  ui->m_chkDriversWIA1->setChecked(true);
  EXPECT_TRUE(ui->m_chkDriversWIA1->isChecked());
  EXPECT_EQ(messages.size(), 1u);
  EXPECT_EQ(g_changes, 1);

  messages.clear();
  page->ApplyChanges();
  page->ApplyChanges();
  EXPECT_EQ(messages, (std::vector<std::string>{"Attention!|Power cycle the scanner and click OK.",
                                                "Attention!|Power cycle the scanner and click OK."}));
  EXPECT_NE(Ini().find("EMULATE_WIA_1_0=1\r\n"), std::string::npos);

  messages.clear();
  ui->m_chkDriversWIA1->setChecked(false);
  EXPECT_TRUE(messages.empty());
  page->ApplyChanges();
  EXPECT_TRUE(messages.empty());
  EXPECT_NE(Ini().find("EMULATE_WIA_1_0=0\r\n"), std::string::npos);
}

// The file's own functions: a missing key or an empty value reads as the
// default; a write goes into section TWAIN.
TEST_F(DriversPageTest, HwPropsAccess) {
  Open("[TWAIN]\r\nEmpty=\r\nNumber=42\r\n[Other]\r\nText=abc\r\n");
  EXPECT_EQ(page->ReadHwPropsInt(L"Number", 3, L"TWAIN"), 42);
  EXPECT_EQ(page->ReadHwPropsInt(L"Missing", 3, L"TWAIN"), 3);
  EXPECT_EQ(page->ReadHwPropsString(L"Empty", L"dflt", L"TWAIN"), L"dflt");
  EXPECT_EQ(page->ReadHwPropsString(L"Text", L"dflt", L"Other"), L"abc");
  EXPECT_TRUE(page->WriteHwPropsInt(L"Number", -5));
  EXPECT_EQ(page->ReadHwPropsInt(L"Number", 3, L"TWAIN"), -5);
  EXPECT_FALSE(page->WriteHwPropsString(L"Bad", L"two\nlines", L"TWAIN"));
}

}  // namespace
