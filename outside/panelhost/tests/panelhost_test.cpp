// The panel host on a stand-in in-process scanner object: it opens the
// scanner with the class key's host class, loads the module CONFIG_UI names,
// shows the scanner's page and writes it as PNG, and closes the scanner.
#include <gtest/gtest.h>

#include <QtGui/QImage>
#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "comtest_support.h"
#include "common/StackIdentifiers.h"
#include "platform/guid.h"
#include "platform/process.h"
#include "platform/sync.h"
#include "platform/textconv.h"
#include "platform/winreg.h"
#include "px_test.h"

namespace {

const wchar_t* const kFakeClass = L"{5E1F3C2A-7B44-4C0D-9E61-0A2B3C4D5E6F}";
const wchar_t* const kClassKey =
    L"SYSTEM\\CurrentControlSet\\Control\\Class\\{6BDD1FC6-810F-11D0-BEC7-08002BE2092F}\\0000";

void SetText(const std::wstring& path, const wchar_t* name, const std::wstring& value) {
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
            ERROR_SUCCESS);
  RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                 static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
  RegCloseKey(key);
}

// Runs the panel host with these arguments and answers its exit code.
DWORD RunPanelHost(const std::wstring& arguments) {
  return px::test::RunCommandLine(L"\"" + px::Utf8ToWide(PX_PANEL_HOST) + L"\" " + arguments);
}

std::vector<std::string> Calls() {
  std::ifstream log(px::test::Root() / "fakeinproc.log");
  std::vector<std::string> lines;
  for (std::string line; std::getline(log, line);) lines.push_back(line);
  return lines;
}

TEST(PanelHostTest, OpensTheScannerShowsItsPageAndClosesIt) {
  SetText(std::wstring(L"Software\\Classes\\CLSID\\") + kFakeClass + L"\\InprocServer32", L"",
          px::Utf8ToWide(PX_FAKEINPROC));
  const std::wstring host = px::GuidToString(pxids::kHostClasses[0]);
  SetText(kClassKey, L"HAL_CLSID", host);
  SetText(kClassKey, L"INPROC_CLSID", kFakeClass);
  SetText(kClassKey, L"CONFIG_UI", L"cfgpanel.dll");
  SetText(kClassKey, L"FriendlyName", L"Quenby Pellix 480n");

  const std::string png = (px::test::Root() / "panel.png").string();
  const std::string dump = (px::test::Root() / "page.txt").string();
  ASSERT_EQ(RunPanelHost(L"--screenshot \"" + px::Utf8ToWide(png) + L"\" --dump \"" + px::Utf8ToWide(dump) + L"\""),
            0u);
  // The page shows what the scanner object answered.
  std::ifstream page(dump);
  std::vector<std::string> texts;
  for (std::string line; std::getline(page, line);) texts.push_back(line);
  for (const char* expected : {"m_lblScnrCfgSerNumVal: QP480NFAKE0001", "m_lblScnrCfgFwVersionVal: 9.99",
                               "m_lblScnrCfgPadCtVal: 777", "m_lblScnrCfgRollerCtVal: 888",
                               "m_lblScnrCfgJamCtVal: 1"}) {
    EXPECT_NE(std::find(texts.begin(), texts.end(), expected), texts.end()) << expected;
  }
  const QImage image(QString::fromStdString(png));
  ASSERT_FALSE(image.isNull());
  EXPECT_GE(image.width(), 514);
  EXPECT_GE(image.height(), 269);
  // Kept for a person to look at when asked (scripts/panel-screenshots.sh).
  if (const char* folder = std::getenv("PX_PANEL_SCREENSHOTS")) {
    image.save(QString::fromLocal8Bit(folder) + "/panel-host-stand-in.png", "PNG");
  }

  const std::vector<std::string> calls = Calls();
  ASSERT_FALSE(calls.empty());
  // Code 14 first, with the host class in the connect document.
  EXPECT_EQ(calls.front(), "Control 14 <HAL_CLSID>" + px::WideToUtf8(host) + "</HAL_CLSID>");
  auto index = [&](const std::string& line) {
    for (size_t i = 0; i < calls.size(); ++i) {
      if (calls[i].rfind(line, 0) == 0) return static_cast<int>(i);
    }
    return -1;
  };
  EXPECT_GT(index("Control 6 "), 0);  // the page read the scanner
  EXPECT_GT(index("Control 4 "), 0);
  EXPECT_GT(index("Control 15 "), index("Control 4 "));  // closed after
  EXPECT_EQ(calls.back(), "Released");
}

TEST(PanelHostTest, WithoutAScannerItSaysSo) {
  EXPECT_EQ(RunPanelHost(L"--screenshot x.png"), 1u);
  EXPECT_EQ(RunPanelHost(L"--bogus"), 2u);
}

// Without a display both windows' programs say so in their own words and
// end with their failure status, where Qt aborted them (exit 134) with a
// text about reinstalling its plug-ins.
TEST(PanelHostTest, WithoutADisplayTheProgramsSaySo) {
  struct Row {
    std::string program;
    const char* display;  // the environment's DISPLAY; null: unset
    const char* words;
  } rows[] = {
      {PX_PANEL_HOST, nullptr, "no display to open its window on (DISPLAY is not set)"},
      {PX_PROPERTIES, nullptr, "no display to open its window on (DISPLAY is not set)"},
      {PX_PANEL_HOST, ":97", "cannot reach the display :97"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.program + " DISPLAY=" + (row.display ? row.display : "(unset)"));
    std::string command = "env -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM ";
    command += row.display ? std::string("DISPLAY=") + row.display : std::string("-u DISPLAY");
    command += " '" + row.program + "' --dump page.txt 2>&1";
    FILE* out = popen(command.c_str(), "r");
    ASSERT_NE(out, nullptr);
    std::string text;
    char buffer[512];
    for (size_t n; (n = fread(buffer, 1, sizeof buffer, out)) > 0;) text.append(buffer, n);
    const int status = pclose(out);
    ASSERT_TRUE(WIFEXITED(status)) << text;
    EXPECT_EQ(WEXITSTATUS(status), 1) << text;
    EXPECT_NE(text.find(row.words), std::string::npos) << text;
  }
}

TEST(PanelHostTest, AModulePathInTheClassKeyIsRefused) {
  SetText(std::wstring(L"Software\\Classes\\CLSID\\") + kFakeClass + L"\\InprocServer32", L"",
          px::Utf8ToWide(PX_FAKEINPROC));
  SetText(kClassKey, L"HAL_CLSID", px::GuidToString(pxids::kHostClasses[0]));
  SetText(kClassKey, L"INPROC_CLSID", kFakeClass);
  SetText(kClassKey, L"CONFIG_UI", L"/tmp/elsewhere/cfgpanel.dll");
  EXPECT_EQ(RunPanelHost(L"--dump page.txt"), 1u);
  // The scanner it opened is closed again.
  const std::vector<std::string> calls = Calls();
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.back(), "Released");
}

}  // namespace
