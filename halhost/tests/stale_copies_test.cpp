// The removal of stale host copies and data-source files on a scanner's
// arrival, in the test's root: copies are a stand-in program that records
// how it was started; services and keys are made here as an installer
// would.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <cwctype>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "HALStaleCopies.h"
#include "common/Utilities.h"
#include "platform/clock.h"
#include "platform/eventlog.h"
#include "platform/root.h"
#include "platform/shellfolders.h"
#include "platform/textconv.h"
#include "platform/winreg.h"
#include "platform/winsvc.h"

namespace {

namespace fs = std::filesystem;

constexpr wchar_t kClassKey[] =
    L"SYSTEM\\CurrentControlSet\\Control\\Class\\{6bdd1fc6-810f-11d0-bec7-08002be2092f}\\";
constexpr wchar_t kOurs[] = L"\\\\?\\usb#vid_2ca7&pid_480e#qp480n0000001#{6bdd1fc6-810f-11d0-bec7-08002be2092f}";
constexpr wchar_t kArriving[] = L"\\\\?\\USB#VID_2CA7&PID_480E#QP480N0000002#{6bdd1fc6-810f-11d0-bec7-08002be2092f}";

std::string ReadAll(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class StaleCopies : public ::testing::Test {
 protected:
  void SetUp() override {
    // Ten times faster: the bounds (30 s for an unregistration, 15 s for a
    // stop) still give a stub copy time to start on a busy machine.
    px::SetTimeScale(10);
    std::wstring copies;
    ASSERT_TRUE(GetProgramFilesFolder(L"PX480n", copies));
    m_copies = px::WideToUtf8(copies);
    wchar_t windows[260] = {};
    ASSERT_GT(GetWindowsDirectoryW(windows, 260), 0u);
    m_ds32 = fs::path(px::WideToUtf8(windows)) / "twain_32" / "PX480n";
    m_ds64 = fs::path(px::WideToUtf8(windows)) / "twain_64" / "PX480n";
    for (const fs::path& p : {m_copies, m_ds32, m_ds64}) fs::create_directories(p);
    fs::create_directories(px::RootFolder() / "log");
    m_scm = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    ASSERT_NE(m_scm, nullptr);

    // The running copy: registered before HAL_PATH was written, with its
    // service.
    Copy("JW_PX480n_0000_2.exe", true);
    // A named copy (its path written with '\' and in other letter case), a
    // stale one of its group, a stale one of a group nobody names, and one
    // of those that hangs when run.
    Copy("JW_PX480n_0001_2.exe", true);
    SetPath(L"0001", L"HAL_PATH", Upper(Windowsish(m_copies / "JW_PX480n_0001_2.exe")));
    Copy("JW_PX480n_0002_2.exe", true);
    AppIdKey(L"JW_PX480n_0002_2.exe");
    Copy("JW_PX480n_0003_5.exe", false);
    Copy("JW_PX480n_0004_7.exe", false);
    std::ofstream(m_copies / "JW_PX480n_0004_7.exe.hang").put('x');
    // Data sources: named ones in either folder, orphans beside them.
    for (const char* f : {"named.ds", "named.dll", "orphan.ds", "orphan.dll"}) std::ofstream(m_ds32 / f).put('x');
    for (const char* f : {"named64.ds", "named64.dll", "orphan64.ds", "orphan64.dll"}) std::ofstream(m_ds64 / f).put('x');
    SetPath(L"0001", L"TWAIN_DS_PATH", Windowsish(m_ds32 / "named.ds"));
    SetPath(L"0002", L"TWAIN_64_PATH", (m_ds64 / "NAMED64.ds").wstring());
  }
  void TearDown() override {
    px::RegistrySetDeniedForTests(L"");
    CloseServiceHandle(m_scm);
    px::SetTimeScale(1);
  }

  static std::wstring Windowsish(const fs::path& p) {
    std::wstring s = p.wstring();
    for (auto& c : s)
      if (c == L'/') c = L'\\';
    return s;
  }
  static std::wstring Upper(std::wstring s) {
    for (auto& c : s) c = static_cast<wchar_t>(std::towupper(c));
    return s;
  }
  static void SetPath(const wchar_t* index, const wchar_t* name, const std::wstring& value) {
    ASSERT_EQ(RegSetKeyValueW(HKEY_LOCAL_MACHINE, (std::wstring(kClassKey) + index).c_str(), name, REG_SZ,
                              value.c_str(), static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t))),
              ERROR_SUCCESS);
  }
  static void AppIdKey(const std::wstring& file) {
    const std::wstring appId = L"{00000000-0000-0000-0000-000000000001}";
    ASSERT_EQ(RegSetKeyValueW(HKEY_CLASSES_ROOT, (L"AppID\\" + file).c_str(), L"AppID", REG_SZ, appId.c_str(),
                              static_cast<DWORD>((appId.size() + 1) * sizeof(wchar_t))),
              ERROR_SUCCESS);
  }
  void Copy(const std::string& file, bool withService) {
    fs::copy_file(HALHOST_COPYSTUB, m_copies / file, fs::copy_options::overwrite_existing);
    if (!withService) return;
    const std::wstring name = px::Utf8ToWide(file.substr(0, file.find('.')));
    const std::wstring image = L"\"" + (m_copies / file).wstring() + L"\"";
    SC_HANDLE s = CreateServiceW(m_scm, name.c_str(), name.c_str(), SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                                 SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL, image.c_str(), nullptr, nullptr,
                                 nullptr, nullptr, nullptr);
    ASSERT_NE(s, nullptr);
    CloseServiceHandle(s);
  }
  bool HasService(const wchar_t* name) {
    SC_HANDLE s = OpenServiceW(m_scm, name, SERVICE_QUERY_STATUS);
    if (s) CloseServiceHandle(s);
    return s != nullptr;
  }
  static bool HasKey(HKEY root, const std::wstring& path) {
    HKEY k = nullptr;
    if (RegOpenKeyExW(root, path.c_str(), 0, KEY_READ, &k) != ERROR_SUCCESS) return false;
    RegCloseKey(k);
    return true;
  }
  StaleCopyRemoval Removal() const {
    StaleCopyRemoval r;
    r.ownProgram = (m_copies / "JW_PX480n_0000_2.exe").wstring();
    r.ownDevicePath = kOurs;
    return r;
  }
  // Every file of the three folders, by name.
  std::vector<std::string> Files() const {
    std::vector<std::string> names;
    for (const fs::path& folder : {m_copies, m_ds32, m_ds64})
      for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  fs::path m_copies, m_ds32, m_ds64;
  SC_HANDLE m_scm = nullptr;
};

TEST_F(StaleCopies, StaleCopiesAndOrphanedDataSourcesGo) {
  Removal().Run(kArriving);

  // The running copy and its service stay; so does the named copy.
  EXPECT_TRUE(fs::exists(m_copies / "JW_PX480n_0000_2.exe"));
  EXPECT_TRUE(HasService(L"JW_PX480n_0000_2"));
  EXPECT_FALSE(fs::exists(m_copies / "JW_PX480n_0000_2.exe.args"));
  EXPECT_TRUE(fs::exists(m_copies / "JW_PX480n_0001_2.exe"));
  EXPECT_TRUE(HasService(L"JW_PX480n_0001_2"));
  EXPECT_FALSE(fs::exists(m_copies / "JW_PX480n_0001_2.exe.args"));

  // Its group still named: service and AppID key deleted, never run.
  EXPECT_FALSE(fs::exists(m_copies / "JW_PX480n_0002_2.exe"));
  EXPECT_FALSE(HasService(L"JW_PX480n_0002_2"));
  EXPECT_FALSE(HasKey(HKEY_CLASSES_ROOT, L"AppID\\JW_PX480n_0002_2.exe"));
  EXPECT_FALSE(fs::exists(m_copies / "JW_PX480n_0002_2.exe.args"));

  // No named copy in its group: run with the one argument, in its folder,
  // then deleted; one that hangs is ended after the bound.
  EXPECT_FALSE(fs::exists(m_copies / "JW_PX480n_0003_5.exe"));
  const std::string args = ReadAll(m_copies / "JW_PX480n_0003_5.exe.args");
  EXPECT_EQ(args, "-UnregServer\n" + fs::path(m_copies).lexically_normal().parent_path().string() + "\n");
  EXPECT_FALSE(fs::exists(m_copies / "JW_PX480n_0004_7.exe"));
  EXPECT_EQ(ReadAll(m_copies / "JW_PX480n_0004_7.exe.args").substr(0, 13), "-UnregServer\n");

  // Data sources a class key names stay with their ".dll"; orphans go.
  EXPECT_TRUE(fs::exists(m_ds32 / "named.ds"));
  EXPECT_TRUE(fs::exists(m_ds32 / "named.dll"));
  EXPECT_FALSE(fs::exists(m_ds32 / "orphan.ds"));
  EXPECT_FALSE(fs::exists(m_ds32 / "orphan.dll"));
  EXPECT_TRUE(fs::exists(m_ds64 / "named64.ds"));
  EXPECT_TRUE(fs::exists(m_ds64 / "named64.dll"));
  EXPECT_FALSE(fs::exists(m_ds64 / "orphan64.ds"));
  EXPECT_FALSE(fs::exists(m_ds64 / "orphan64.dll"));

  // The co-installer log tells what happened.
  const std::string log = ReadAll(px::RootFolder() / "log" / "CoInstaller.log");
  EXPECT_NE(log.find("Attempt to stop service JW_PX480n_0002_2"), std::string::npos);
  EXPECT_NE(log.find("The service JW_PX480n_0003_5 is not installed"), std::string::npos);
  EXPECT_NE(log.find("did not end within"), std::string::npos);
  EXPECT_EQ(log.find("JW_PX480n_0000_2"), std::string::npos);
}

TEST_F(StaleCopies, NothingChangesWhenItCannotTellOrItIsNotOurs) {
  const std::vector<std::string> before = Files();
  // Another product, a name without ids, an own path without ids.
  Removal().Run(L"\\\\?\\usb#vid_2ca7&pid_480f#x#{6bdd1fc6-810f-11d0-bec7-08002be2092f}");
  Removal().Run(L"\\\\?\\usb#vid_1234&pid_480e#x#{6bdd1fc6-810f-11d0-bec7-08002be2092f}");
  Removal().Run(L"root\\image\\0000");
  StaleCopyRemoval noIds = Removal();
  noIds.ownDevicePath = L"\\\\?\\usb#nothing";
  noIds.Run(kArriving);
  EXPECT_EQ(Files(), before);

  // A class key that cannot be read: nothing is deleted at all.
  px::RegistrySetDeniedForTests(L"HKEY_LOCAL_MACHINE\\" + std::wstring(kClassKey) + L"0002", KEY_QUERY_VALUE);
  Removal().Run(kArriving);
  EXPECT_EQ(Files(), before);
  px::RegistrySetDeniedForTests(L"");
  // Nor when a path value is longer than can be read whole.
  SetPath(L"0003", L"TWAIN_DS_PATH", std::wstring(300, L'x'));
  Removal().Run(kArriving);
  EXPECT_EQ(Files(), before);
  EXPECT_TRUE(HasService(L"JW_PX480n_0002_2"));
  EXPECT_NE(ReadAll(px::RootFolder() / "log" / "CoInstaller.log").find("cannot be read whole"), std::string::npos);
}

TEST_F(StaleCopies, TheLogIsNeverWrittenThroughALinkNorItsFolderMade) {
  const fs::path log = px::RootFolder() / "log";
  const fs::path target = px::RootFolder() / "elsewhere.txt";
  fs::create_symlink(target, log / "CoInstaller.log");
  CoInstallerLog(L"line %d", 1);
  EXPECT_FALSE(fs::exists(target));
  fs::remove(log / "CoInstaller.log");
  fs::remove_all(log);
  CoInstallerLog(L"line %d", 2);
  EXPECT_FALSE(fs::exists(log));
  fs::create_directories(log);
  CoInstallerLog(L"line %d", 3);
  const std::string text = ReadAll(log / "CoInstaller.log");
  EXPECT_NE(text.find(":000 line 3\r\n"), std::string::npos) << text;
}

// A service that never stops (it never even reports running) is ended
// after the bound through the process the service manager vouches for.
TEST_F(StaleCopies, AServiceThatDoesNotStopIsEnded) {
  Copy("JW_PX480n_0005_2.exe", true);
  std::ofstream(m_copies / "JW_PX480n_0005_2.exe.hang").put('x');
  SC_HANDLE s = OpenServiceW(m_scm, L"JW_PX480n_0005_2", SERVICE_ALL_ACCESS);
  ASSERT_NE(s, nullptr);
  ASSERT_TRUE(StartServiceW(s, 0, nullptr));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!fs::exists(m_copies / "JW_PX480n_0005_2.exe.args") && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_TRUE(fs::exists(m_copies / "JW_PX480n_0005_2.exe.args"));

  EXPECT_TRUE(StopService(L"JW_PX480n_0005_2"));
  SERVICE_STATUS st{};
  ASSERT_TRUE(QueryServiceStatus(s, &st));
  EXPECT_EQ(st.dwCurrentState, static_cast<DWORD>(SERVICE_STOPPED));
  CloseServiceHandle(s);
  const std::string log = ReadAll(px::RootFolder() / "log" / "CoInstaller.log");
  EXPECT_NE(log.find("StopService JW_PX480n_0005_2  TimeOut"), std::string::npos) << log;
  EXPECT_NE(log.find("KillTheProcess Terminate Process successful."), std::string::npos);
  EXPECT_NE(log.find("SERVICE_START_PENDING"), std::string::npos);
  // A service that is not installed is no failure of anything else.
  EXPECT_FALSE(StopService(L"JW_PX480n_0009_2"));
}

TEST(StaleCopyIds, VendorAndProductFromADevicePath) {
  struct Row {
    const wchar_t* name;
    bool ok;
    unsigned vendor, product;
  };
  const Row rows[] = {
      {kOurs, true, 0x2CA7, 0x480E},
      {kArriving, true, 0x2CA7, 0x480E},
      {L"usb#vid_0000&pid_480e#x", false, 0, 0},
      {L"usb#vid_2ca7#x", false, 0, 0},
      {L"root\\image\\0000", false, 0, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(px::WideToUtf8(row.name));
    unsigned v = 0, p = 0;
    EXPECT_EQ(DeviceIds(row.name, v, p), row.ok);
    EXPECT_EQ(v, row.vendor);
    EXPECT_EQ(p, row.product);
  }
}

}  // namespace
