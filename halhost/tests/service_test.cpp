// The host copy as its installer and the service manager see it: the
// registration requests of its command line, and service mode with the
// emulated scanner plugged, unplugged and plugged again, clients reaching
// the service through its AppID's LocalService.
#include <grp.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cwctype>
#include <filesystem>
#include <functional>
#include <fstream>
#include <sstream>
#include <thread>

#include "EmulatedBus.h"
#include "HALControlCodes.h"
#include "HALHostService.h"
#include "HALHostStartUp.h"
#include "HALUsbSerial.h"
#include "ZYNHALScannerClass.h"
#include "comtest_support.h"
#include "common/DeviceEventNames.h"
#include "common/StackIdentifiers.h"
#include "emulator/BusServer.h"
#include "emulator/Px480nDevice.h"
#include "platform/clock.h"
#include "platform/comserver.h"
#include "platform/eventlog.h"
#include "platform/process.h"
#include "platform/root.h"
#include "platform/setupapi.h"
#include "platform/sync.h"
#include "platform/textconv.h"
#include "platform/winreg.h"
#include "platform/winsvc.h"
#include "HostProgram.h"
#include "px_test.h"
#include "px_test_layout.h"
#include "zyn/ZYNFramework.h"

PX_TEST_ON_AN_ADMINISTERED_MACHINE();

namespace {

namespace fs = std::filesystem;

constexpr wchar_t kClassKeyRoot[] =
    L"SYSTEM\\CurrentControlSet\\Control\\Class\\{6bdd1fc6-810f-11d0-bec7-08002be2092f}\\";

std::wstring ClassKey(const wchar_t* index) { return std::wstring(kClassKeyRoot) + index; }

bool ReadString(HKEY root, const std::wstring& key, const wchar_t* value, std::wstring* out) {
  wchar_t buffer[1024];
  DWORD size = sizeof buffer;
  if (RegGetValueW(root, key.c_str(), value, RRF_RT_REG_SZ, nullptr, buffer, &size) != ERROR_SUCCESS) return false;
  *out = buffer;
  return true;
}
std::wstring String(HKEY root, const std::wstring& key, const wchar_t* value = nullptr) {
  std::wstring s;
  return ReadString(root, key, value, &s) ? s : L"<missing>";
}
bool KeyExists(HKEY root, const std::wstring& key) {
  HKEY h = nullptr;
  if (RegOpenKeyExW(root, key.c_str(), 0, KEY_READ, &h) != ERROR_SUCCESS) return false;
  RegCloseKey(h);
  return true;
}
using px::test::WaitUntil;
// The owner's event log, then the members' (each user's events are its own
// file's).
std::string EventLog() {
  std::stringstream s;
  std::ifstream(px::EventLogPath()) >> s.rdbuf();
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(px::EventLogPath().parent_path(), ec))
    if (entry.path().filename().string().rfind("events-", 0) == 0) std::ifstream(entry.path()) >> s.rdbuf();
  return s.str();
}

class HostService : public ::testing::Test {
 protected:
  void SetUp() override {
    hosttest::PrepareHostProcesses();
    // The service's device commands time out on its clock (500 ms for
    // most): scaled tenfold, 50 ms, which the emulated scanner's answer
    // misses on a loaded machine.  Nothing here waits out a long time-out.
    px::SetTimeScale(1);
    ASSERT_TRUE(m_harness.Started());
    const px::emu::testing::Scanner& scanner = m_harness.Plug({}, nullptr, /*announce=*/false);
    m_device = scanner.device;
    m_path = scanner.widePath;
    SetClassKeyValue(L"0000", L"SymbolicName", m_path);
    ASSERT_EQ(px::test::RunRegsvr(L"\"" + px::Utf8ToWide(ZYNFRAMEWORK_MODULE) + L"\""), 0u);
    m_scm = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    ASSERT_NE(m_scm, nullptr);
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  }
  void TearDown() override {
    for (const auto& name : m_services) {
      if (SC_HANDLE s = OpenServiceW(m_scm, name.c_str(), SERVICE_ALL_ACCESS)) {
        SERVICE_STATUS st{};
        ControlService(s, SERVICE_CONTROL_STOP, &st);
        WaitUntil([&] { return QueryServiceStatus(s, &st) && st.dwCurrentState == SERVICE_STOPPED; });
        CloseServiceHandle(s);
      }
    }
    CloseServiceHandle(m_scm);
    m_harness.Stop();
    px::SetTimeScale(1);
  }

  static void SetClassKeyValue(const wchar_t* index, const wchar_t* name, const std::wstring& value) {
    ASSERT_EQ(RegSetKeyValueW(HKEY_LOCAL_MACHINE, ClassKey(index).c_str(), name, REG_SZ, value.c_str(),
                              static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t))),
              ERROR_SUCCESS);
  }

  // A copy of the host program under the given file name.
  static fs::path Copy(const std::string& file) {
    const fs::path folder = px::test::Root() / "Program Files" / "Tolvane" / "PX480n";
    fs::create_directories(folder);
    const fs::path copy = folder / file;
    fs::copy_file(HALHOST_PROGRAM, copy, fs::copy_options::overwrite_existing);
    return copy;
  }
  // A result as a process exit code carries it (its low byte).
  static DWORD ExitCode(HRESULT hr) { return static_cast<DWORD>(hr) & 0xFF; }
  // Runs a copy with one command line; its exit code.
  static DWORD Run(const fs::path& copy, const std::wstring& args) {
    std::wstring cmd = L"\"" + px::Utf8ToWide(copy.string()) + L"\" " + args;
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    if (!CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) return 1000;
    WaitForSingleObject(pi.hProcess, INFINITE);
    DWORD code = 1001;
    GetExitCodeProcess(pi.hProcess, &code);
    CloseHandle(pi.hProcess);
    CloseHandle(pi.hThread);
    return code;
  }

  // The copy registered with -Service, its service started and running;
  // null when any of that failed.
  SC_HANDLE StartAsService(const fs::path& copy) {
    EXPECT_EQ(Run(copy, L"-Service"), 0u);
    SC_HANDLE s = Service(px::Utf8ToWide(copy.stem().string()));
    if (s == nullptr) return nullptr;
    EXPECT_TRUE(StartServiceW(s, 0, nullptr));
    if (!WaitUntil([&] { return State(s) == SERVICE_RUNNING; })) return nullptr;
    return s;
  }
  SC_HANDLE Service(const std::wstring& name) {
    m_services.push_back(name);
    return OpenServiceW(m_scm, name.c_str(), SERVICE_ALL_ACCESS);
  }
  static DWORD State(SC_HANDLE s) {
    SERVICE_STATUS st{};
    return QueryServiceStatus(s, &st) ? st.dwCurrentState : 0;
  }
  bool EventSet() const {
    HANDLE e = OpenEventW(SYNCHRONIZE, FALSE, DevicePresentEventName(m_path).c_str());
    if (!e) return false;
    const bool set = WaitForSingleObject(e, 0) == WAIT_OBJECT_0;
    CloseHandle(e);
    return set;
  }

  px::emu::testing::EmulatedBus m_harness;
  px::emu::BusServer& m_bus = m_harness.Bus();
  std::shared_ptr<px::emu::Px480nDevice> m_device;
  std::wstring m_path;
  SC_HANDLE m_scm = nullptr;
  std::vector<std::wstring> m_services;
};

TEST_F(HostService, RegistrationPerToken) {
  const fs::path copy = Copy("JW_PX480n_0000_2.exe");
  const std::wstring clsid = px::GuidToString(pxids::kHostClasses[2]);
  const std::wstring appId = px::GuidToString(pxids::kHostAppIds[2]);
  const std::wstring classKey = L"CLSID\\" + clsid;
  const std::wstring progId = L"ZYNHALPX480nService.ZYNHALPX480n_2";

  ASSERT_EQ(Run(copy, L"-RegServer"), 0u);
  EXPECT_EQ(String(HKEY_CLASSES_ROOT, classKey), L"ZYNHALPX480n_2 Class");
  EXPECT_EQ(String(HKEY_CLASSES_ROOT, classKey, L"AppID"), appId);
  // Quoted, as the registrar on Windows writes a program's path: the copy's
  // folder, "Program Files", has a blank.
  EXPECT_EQ(String(HKEY_CLASSES_ROOT, classKey + L"\\LocalServer32"), L"\"" + px::Utf8ToWide(copy.string()) + L"\"");
  EXPECT_EQ(String(HKEY_CLASSES_ROOT, classKey + L"\\ProgID"), progId + L".1");
  EXPECT_EQ(String(HKEY_CLASSES_ROOT, classKey + L"\\VersionIndependentProgID"), progId);
  EXPECT_EQ(String(HKEY_CLASSES_ROOT, classKey + L"\\TypeLib"), px::GuidToString(pxids::kHostTypeLib));
  EXPECT_TRUE(KeyExists(HKEY_CLASSES_ROOT,
                        classKey + L"\\Implemented Categories\\" + px::GuidToString(pxids::kHostCategory)));
  EXPECT_EQ(String(HKEY_CLASSES_ROOT, progId + L"\\CLSID"), clsid);
  EXPECT_EQ(String(HKEY_CLASSES_ROOT, progId + L"\\CurVer"), progId + L".1");
  EXPECT_EQ(String(HKEY_CLASSES_ROOT, progId + L".1\\CLSID"), clsid);
  EXPECT_EQ(String(HKEY_CLASSES_ROOT, L"AppID\\" + appId), L"JW_PX480n_0000_2");
  EXPECT_EQ(String(HKEY_CLASSES_ROOT, L"AppID\\JW_PX480n_0000_2.EXE", L"AppID"), appId);
  EXPECT_EQ(String(HKEY_CLASSES_ROOT, L"AppID\\" + appId, L"LocalService"), L"<missing>");

  // The class key's values, exactly.
  const std::wstring key = ClassKey(L"0000");
  std::wstring upper = clsid;
  for (auto& c : upper) c = static_cast<wchar_t>(std::towupper(c));
  EXPECT_EQ(String(HKEY_LOCAL_MACHINE, key, L"HAL_CLSID"), upper);
  EXPECT_EQ(String(HKEY_LOCAL_MACHINE, key, L"INPROC_CLSID"), px::GuidToString(pxids::kInProcClass));
  EXPECT_EQ(String(HKEY_LOCAL_MACHINE, key, L"CONFIG_UI"), L"cfgpanel.dll");
  EXPECT_EQ(String(HKEY_LOCAL_MACHINE, key, L"WIA_DRIVER"), L"PX480nWIAT.DLL");
  EXPECT_EQ(String(HKEY_LOCAL_MACHINE, key, L"WIA_UI"), L"PX480nWUI.DLL");
  EXPECT_EQ(String(HKEY_LOCAL_MACHINE, key, L"FIRMWARE_UPDATER"), L"ZYNFWUpd.exe");
  EXPECT_EQ(String(HKEY_LOCAL_MACHINE, key, L"COLOR_QA"), L"ColorQA.xml");
  EXPECT_EQ(String(HKEY_LOCAL_MACHINE, key, L"IMAGE_PROCESSING"), L"OEM1");
  EXPECT_EQ(String(HKEY_LOCAL_MACHINE, key, L"HAL_PATH"), px::Utf8ToWide(copy.string()));
  DWORD sti = 7, size = sizeof sti;
  EXPECT_EQ(RegGetValueW(HKEY_LOCAL_MACHINE, key.c_str(), L"STI_ESC", RRF_RT_REG_DWORD, nullptr, &sti, &size),
            ERROR_SUCCESS);
  EXPECT_EQ(sti, 0u);

  // Service mode: LocalService and the service entry; RegServer again takes
  // both away (case and '/' do not matter).
  ASSERT_EQ(Run(copy, L"/SERVICE"), 0u);
  EXPECT_EQ(String(HKEY_CLASSES_ROOT, L"AppID\\" + appId, L"LocalService"), L"JW_PX480n_0000_2");
  SC_HANDLE s = Service(L"JW_PX480n_0000_2");
  ASSERT_NE(s, nullptr);
  CloseServiceHandle(s);
  // The permissions record this user, never everyone (S-1-1-0).
  for (const wchar_t* name : {L"LaunchPermission", L"AccessPermission"}) {
    SCOPED_TRACE(px::WideToUtf8(name));
    std::vector<BYTE> sd(256);
    DWORD sdSize = static_cast<DWORD>(sd.size()), type = 0;
    ASSERT_EQ(RegGetValueW(HKEY_CLASSES_ROOT, (L"AppID\\" + appId).c_str(), name, RRF_RT_ANY, &type, sd.data(), &sdSize),
              ERROR_SUCCESS);
    EXPECT_EQ(type, static_cast<DWORD>(REG_BINARY));
    sd.resize(sdSize);
    ASSERT_GE(sd.size(), 20u + 16u + 16u + 8u + 24u);
    EXPECT_EQ(sd[0], 1);
    EXPECT_EQ(sd[2] | (sd[3] << 8), 0x8004);
    const std::vector<BYTE> everyone = {1, 1, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0};
    EXPECT_EQ(std::search(sd.begin(), sd.end(), everyone.begin(), everyone.end()), sd.end());
    EXPECT_EQ(sd, px::OwnerAndScannerGroupPermission());
  }
  ASSERT_EQ(Run(copy, L"-regserver"), 0u);
  EXPECT_EQ(String(HKEY_CLASSES_ROOT, L"AppID\\" + appId, L"LocalService"), L"<missing>");
  EXPECT_EQ(OpenServiceW(m_scm, L"JW_PX480n_0000_2", SERVICE_QUERY_STATUS), nullptr);

  // Unregistering another copy takes only its own class, ProgIDs and AppID.
  const fs::path other = Copy("JW_PX480n_0000_3.exe");
  ASSERT_EQ(Run(other, L"-RegServer"), 0u);
  const std::wstring otherClass = L"CLSID\\" + px::GuidToString(pxids::kHostClasses[3]);
  ASSERT_TRUE(KeyExists(HKEY_CLASSES_ROOT, otherClass));
  ASSERT_EQ(Run(other, L"-UnregServer"), 0u);
  EXPECT_FALSE(KeyExists(HKEY_CLASSES_ROOT, otherClass));
  EXPECT_FALSE(KeyExists(HKEY_CLASSES_ROOT, L"ZYNHALPX480nService.ZYNHALPX480n_3"));
  EXPECT_FALSE(KeyExists(HKEY_CLASSES_ROOT, L"AppID\\" + px::GuidToString(pxids::kHostAppIds[3])));
  EXPECT_FALSE(KeyExists(HKEY_CLASSES_ROOT, L"AppID\\JW_PX480n_0000_3.EXE"));
  EXPECT_TRUE(KeyExists(HKEY_CLASSES_ROOT, classKey));
  EXPECT_TRUE(KeyExists(HKEY_CLASSES_ROOT, progId));
  EXPECT_TRUE(KeyExists(HKEY_CLASSES_ROOT, L"AppID\\" + appId));
}

// A copy registered as a plain local server (-RegServer) in "Program
// Files" is started by its class's activation: its command line names the
// whole path, blank and all.  It hears no arrival and keeps no
// device-present event, so lldcore does not open the scanner there, plugged
// in as it is: the connect says the host is no service, not that the
// scanner is unplugged.
TEST_F(HostService, APlainLocalServerInProgramFilesStartsOnActivation) {
  const fs::path copy = Copy("JW_PX480n_0000_2.exe");
  ASSERT_NE(copy.string().find(' '), std::string::npos);
  ASSERT_EQ(Run(copy, L"-RegServer"), 0u);
  void* p = nullptr;
  ASSERT_EQ(CoCreateInstance(CLSID_ZYNHALPX480n_2, nullptr, CLSCTX_LOCAL_SERVER, IID_IZYNHAL, &p), S_OK);
  IZYNHAL* hal = static_cast<IZYNHAL*>(p);
  EXPECT_EQ(hosttest::ControlCode(hal, ZYNHAL_CC_CONNECT, 0), HAL_E_NOT_A_SERVICE);
  EXPECT_FALSE(EventSet());
  hal->Release();
  EXPECT_EQ(hosttest::HostCopyProcesses("JW_PX480n_0000_2.exe").size(), 1u);
  hosttest::EndHostCopies();
}

TEST_F(HostService, RegistrationWithoutItsClassKeyIsRefused) {
  // A class key that does not exist: E_FAIL, and the class key stays absent.
  EXPECT_EQ(Run(Copy("JW_PX480n_0007_4.exe"), L"-Service"), ExitCode(E_FAIL));
  EXPECT_FALSE(KeyExists(HKEY_LOCAL_MACHINE, ClassKey(L"0007")));
  EXPECT_FALSE(KeyExists(HKEY_CLASSES_ROOT, L"CLSID\\" + px::GuidToString(pxids::kHostClasses[4])));
  EXPECT_FALSE(KeyExists(HKEY_CLASSES_ROOT, L"AppID\\" + px::GuidToString(pxids::kHostAppIds[4])));
  EXPECT_EQ(OpenServiceW(m_scm, L"JW_PX480n_0007_4", SERVICE_QUERY_STATUS), nullptr);
  // A middle part too short to name one: refused before anything is written.
  EXPECT_EQ(Run(Copy("JW_12_1.exe"), L"-RegServer"), ExitCode(E_FAIL));
  EXPECT_FALSE(KeyExists(HKEY_CLASSES_ROOT, L"CLSID\\" + px::GuidToString(pxids::kHostClasses[1])));
  EXPECT_EQ(Run(Copy("JW_12_1.exe"), L"-Service"), ExitCode(E_FAIL));
  EXPECT_EQ(OpenServiceW(m_scm, L"JW_12_1", SERVICE_QUERY_STATUS), nullptr);
  // No digit after the last underscore: the start-up fails.
  EXPECT_EQ(Run(Copy("JW_PX480n_0000_x.exe"), L"-RegServer"), ExitCode(-1));
}

// The service started by a client's activation, the device-present event
// following the scanner, and the stop.
TEST_F(HostService, ServiceFollowsTheScannerAndServesItsClients) {
  const fs::path copy = Copy("JW_PX480n_0000_2.exe");
  ASSERT_EQ(Run(copy, L"-Service"), 0u);
  SC_HANDLE s = Service(L"JW_PX480n_0000_2");
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(State(s), SERVICE_STOPPED);

  // Activation through LocalService starts the service.
  void* p = nullptr;
  ASSERT_EQ(CoCreateInstance(CLSID_ZYNHALPX480n_2, nullptr, CLSCTX_LOCAL_SERVER, IID_IZYNHAL, &p), S_OK);
  IZYNHAL* hal = static_cast<IZYNHAL*>(p);
  // The service reports running once its class is registered, which is
  // when the activation may already have reached it.
  EXPECT_TRUE(WaitUntil([&] { return State(s) == SERVICE_RUNNING; }));
  // The scanner was present at the start: the event is set, and a client
  // connects and locks it.
  EXPECT_TRUE(EventSet());
  EXPECT_EQ(hosttest::ControlCode(hal, ZYNHAL_CC_CONNECT, 0), S_OK);
  EXPECT_EQ(hosttest::ControlCode(hal, ZYNHAL_CC_SET_PROCESS_ID, GetCurrentProcessId()), S_OK);
  LONG status = 0;
  EXPECT_EQ(hal->LockScanner(static_cast<LONG>(GetCurrentProcessId()), &status, 30000), S_OK);
  EXPECT_EQ(hal->UnlockScanner(&status), S_OK);
  hal->Release();

  // Removal resets the event, arrival sets it again.
  m_bus.Unplug(px::WideToUtf8(m_path));
  EXPECT_TRUE(WaitUntil([&] { return !EventSet(); }));
  ASSERT_TRUE(m_bus.Replug(px::WideToUtf8(m_path)));
  EXPECT_TRUE(WaitUntil([&] { return EventSet(); }));

  // A failed removal request leaves it set; another device's removal too.
  SERVICE_STATUS st{};
  std::vector<BYTE> ours = px::test::DeviceInterfaceRecord(m_path);

  // Its file cut short (as any member of the scanner group may): its state
  // is lost for everyone; the host makes it anew, set, at the next arrival
  // (or at its next look, should that come first).
  fs::path file;
  for (const auto& e : fs::directory_iterator(px::RootFolder() / "kernel" / "global"))
    if (e.path().filename().string().rfind("ZYN_", 0) == 0) file = e.path();
  ASSERT_FALSE(file.empty());
  ASSERT_EQ(truncate(file.c_str(), 0), 0);
  EXPECT_TRUE(px::SendServiceControl(s, SERVICE_CONTROL_DEVICEEVENT, 0x8000, ours.data(),
                                     static_cast<DWORD>(ours.size()), &st));
  EXPECT_TRUE(EventSet()) << "the arrival did not make the event anew";

  EXPECT_TRUE(px::SendServiceControl(s, SERVICE_CONTROL_DEVICEEVENT, 0x8002, ours.data(),
                                     static_cast<DWORD>(ours.size()), &st));
  EXPECT_TRUE(EventSet());
  std::vector<BYTE> other =
      px::test::DeviceInterfaceRecord(L"\\\\?\\usb#vid_2ca7&pid_480e#other#{6bdd1fc6-810f-11d0-bec7-08002be2092f}");
  EXPECT_TRUE(px::SendServiceControl(s, SERVICE_CONTROL_DEVICEEVENT, 0x8004, other.data(),
                                     static_cast<DWORD>(other.size()), &st));
  EXPECT_TRUE(EventSet());
  // The removal as the device's instance path in other letter case is ours.
  std::wstring upper = m_path;
  for (auto& c : upper) c = static_cast<wchar_t>(std::towupper(c));
  std::vector<BYTE> oursUpper = px::test::DeviceInterfaceRecord(upper);
  EXPECT_TRUE(px::SendServiceControl(s, SERVICE_CONTROL_DEVICEEVENT, 0x8004, oursUpper.data(),
                                     static_cast<DWORD>(oursUpper.size()), &st));
  EXPECT_FALSE(EventSet());

  ASSERT_TRUE(ControlService(s, SERVICE_CONTROL_STOP, &st));
  EXPECT_TRUE(WaitUntil([&] { return State(s) == SERVICE_STOPPED; }));
  EXPECT_TRUE(QueryServiceStatus(s, &st));
  EXPECT_EQ(st.dwWin32ExitCode, static_cast<DWORD>(NO_ERROR));
  EXPECT_NE(EventLog().find("Service started"), std::string::npos);
  CloseServiceHandle(s);
}

// A client's lock that waits longer than the end's bound (its own 600 s
// time-out, the scanner held by another program) when the service stops:
// the stop cuts that wait off, the call returns, and the host ends at once
// and cleanly.  (The end once waited its 20 s for that call and then took
// lldcore apart under it.)
TEST_F(HostService, AStopEndsALockThatWaitsLongerThanTheEndsBound) {
  SC_HANDLE s = StartAsService(Copy("JW_PX480n_0000_2.exe"));
  ASSERT_NE(s, nullptr);
  HANDLE host = px::OpenServiceProcess(s, SYNCHRONIZE | PROCESS_QUERY_INFORMATION);
  ASSERT_NE(host, nullptr);
  void* p = nullptr;
  ASSERT_EQ(CoCreateInstance(CLSID_ZYNHALPX480n_2, nullptr, CLSCTX_LOCAL_SERVER, IID_IZYNHAL, &p), S_OK);
  auto* waiter = static_cast<IZYNHAL*>(p);
  ASSERT_EQ(hosttest::ControlCode(waiter, ZYNHAL_CC_CONNECT), S_OK);
  ASSERT_EQ(hosttest::ControlCode(waiter, ZYNHAL_CC_SET_PROCESS_ID, GetCurrentProcessId()), S_OK);
  // The scanner's lock, taken here as another program of the owner's
  // takes it.
  const size_t start = m_path.find(L'#', m_path.find(L"pid_")) + 1;
  const std::wstring name = L"Global\\PX480nLLD_" + m_path.substr(start, m_path.find(L'#', start) - start);
  HANDLE lock = OpenSemaphoreW(SYNCHRONIZE | SEMAPHORE_MODIFY_STATE, FALSE, name.c_str());
  ASSERT_NE(lock, nullptr);
  ASSERT_EQ(WaitForSingleObject(lock, 10000), WAIT_OBJECT_0);
  std::atomic<HRESULT> waited{S_OK};
  std::thread wait([&] {
    LONG status = 0;
    waited = waiter->LockScanner(static_cast<LONG>(GetCurrentProcessId()), &status, 600000);
  });
  // The client's call is asleep on the lock in the host.
  EXPECT_TRUE(WaitUntil([&] { return px::HasSleepersForTests(lock); }));

  SERVICE_STATUS st{};
  const ULONGLONG asked = GetTickCount64();
  ASSERT_TRUE(ControlService(s, SERVICE_CONTROL_STOP, &st));
  EXPECT_EQ(WaitForSingleObject(host, 60000), WAIT_OBJECT_0);
  const ULONGLONG took = GetTickCount64() - asked;
  EXPECT_LT(took, 10000u) << "the host ended " << took << " ms after the stop";
  DWORD code = 1;
  EXPECT_TRUE(GetExitCodeProcess(host, &code));
  EXPECT_EQ(code, 0u) << "the host's end";
  CloseHandle(host);
  wait.join();
  EXPECT_NE(waited.load(), S_OK);
  waiter->Release();
  ReleaseSemaphore(lock, 1, nullptr);
  CloseHandle(lock);
  EXPECT_TRUE(QueryServiceStatus(s, &st));
  EXPECT_EQ(st.dwCurrentState, SERVICE_STOPPED);
  EXPECT_EQ(st.dwWin32ExitCode, static_cast<DWORD>(NO_ERROR));
}

// ---- Other users of the scanner group ---------------------------------------------
// Played by children started as the superuser that become users of their
// own with the scanner group added, as a person added to the group has it:
// the stack the superuser set up serves them.
bool PlayingOtherUsersIsPossible() { return geteuid() == 0; }

// The scanner group; the root given it and opened to it as an
// installation's root is.
gid_t LetMembersIn() { return px::test::LetMembersIntoTheRoot(0750); }

// args: uid, group, then what to do.  "scan": activates the service's
// class, connects, names itself owner, locks the scanner (waiting for
// another member's lock), reads the current settings, unlocks and
// disconnects; answers 0 or the step that failed (its result in the
// event log).  "write": tries to change the machine's registry (a value in
// HKLM, a class in HKCR); answers a mask of what it could change.
PX_TEST_CHILD(HostMember) {
  const uid_t uid = static_cast<uid_t>(std::stoul(args.at(0)));
  const gid_t group = static_cast<gid_t>(std::stoul(args.at(1)));
  if (!px::test::BecomeMember(uid, group)) return 100;
  if (args.at(2) == "write") {
    int changed = 0;
    const DWORD one = 1;
    const LSTATUS machine =
        RegSetKeyValueW(HKEY_LOCAL_MACHINE, L"Software\\Tolvane\\PX480n", L"Member", REG_DWORD, &one, sizeof one);
    const LSTATUS classes = RegSetKeyValueW(HKEY_CLASSES_ROOT, L"CLSID\\{00000000-0000-0000-0000-00000000F00D}",
                                            nullptr, REG_DWORD, &one, sizeof one);
    if (machine != ERROR_ACCESS_DENIED) changed |= 1;
    if (classes != ERROR_ACCESS_DENIED) changed |= 2;
    if (changed)
      px::WriteEventLog(L"HostMember", EVENTLOG_ERROR_TYPE, 0,
                        {L"registry writes " + std::to_wstring(machine) + L" " + std::to_wstring(classes) + L" " +
                         px::Utf8ToWide(px::RegistryFailure())});
    return changed;
  }
  CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  const auto failed = [&](int step, HRESULT hr) {
    px::WriteEventLog(L"HostMember", EVENTLOG_ERROR_TYPE, 0,
                      {L"user " + std::to_wstring(uid) + L" step " + std::to_wstring(step) + L": " + px::HResultText(hr)});
    return step;
  };
  void* p = nullptr;
  HRESULT hr = CoCreateInstance(CLSID_ZYNHALPX480n_2, nullptr, CLSCTX_LOCAL_SERVER, IID_IZYNHAL, &p);
  if (hr != S_OK) return failed(1, hr);
  IZYNHAL* hal = static_cast<IZYNHAL*>(p);
  const auto control = [&](LONG code, DWORD value, std::wstring* textOut) {
    return hosttest::ControlCode(hal, code, value, nullptr, textOut);
  };
  int step = 0;
  LONG status = 0;
  std::wstring settings;
  if ((hr = control(ZYNHAL_CC_CONNECT, 0, nullptr)) != S_OK) {
    step = 2;
  } else if ((hr = control(ZYNHAL_CC_SET_PROCESS_ID, GetCurrentProcessId(), nullptr)) != S_OK) {
    step = 3;
  } else if ((hr = hal->LockScanner(static_cast<LONG>(GetCurrentProcessId()), &status, 60000)) != S_OK) {
    step = 4;
  } else if ((hr = control(ZYNHAL_CC_GET_CURRENT, 0, &settings)) != S_OK ||
             settings.find(L"<Scanner") == std::wstring::npos) {
    step = 5;
  } else if ((hr = hal->UnlockScanner(&status)) != S_OK) {
    step = 6;
  } else if ((hr = control(ZYNHAL_CC_DISCONNECT, 0, nullptr)) != S_OK) {
    step = 7;
  }
  hal->Release();
  return step ? failed(step, hr) : 0;
}

// The stack the superuser set up serves every user of the scanner group:
// two other users reach the service, find its identity in its record and
// scan, one after the other and at once (the lock takes them in turn), and
// neither may change the machine's part of the registry; nor can they
// change the service's records.
TEST_F(HostService, OtherUsersOfTheGroupScanOnTheStackTheSuperuserStarted) {
  if (!PlayingOtherUsersIsPossible()) GTEST_SKIP() << "playing other users takes the superuser";
  SC_HANDLE s = StartAsService(Copy("JW_PX480n_0000_2.exe"));
  ASSERT_NE(s, nullptr);
  const gid_t group = LetMembersIn();
  const std::string g = std::to_string(group);
  for (const char* uid : {"5001", "5002"}) {
    SCOPED_TRACE(uid);
    EXPECT_EQ(px::test::WaitChild(px::test::StartChild("HostMember", {uid, g, "scan"})), 0) << EventLog();
  }
  const pid_t first = px::test::StartChild("HostMember", {"5001", g, "scan"});
  const pid_t second = px::test::StartChild("HostMember", {"5002", g, "scan"});
  EXPECT_EQ(px::test::WaitChild(first), 0) << EventLog();
  EXPECT_EQ(px::test::WaitChild(second), 0) << EventLog();
  // A service its owner stopped stays stopped: a member is told so, and
  // that the owner starts it.
  SERVICE_STATUS stopped{};
  ASSERT_TRUE(ControlService(s, SERVICE_CONTROL_STOP, &stopped));
  ASSERT_TRUE(WaitUntil([&] { return State(s) == SERVICE_STOPPED; }));
  EXPECT_EQ(px::test::WaitChild(px::test::StartChild("HostMember", {"5002", g, "scan"})), 1) << EventLog();
  EXPECT_NE(EventLog().find("user 5002 step 1: ERROR_SERVICE_NOT_ACTIVE (0x80070426): The service (the scanner "
                            "host) is stopped: its owner stopped it, and its owner starts it again"),
            std::string::npos)
      << EventLog();
  EXPECT_EQ(State(s), SERVICE_STOPPED);
  EXPECT_EQ(px::test::WaitChild(px::test::StartChild("HostMember", {"5001", g, "write"})), 0)
      << "1: wrote HKLM, 2: wrote HKCR\n" << EventLog();
  // The records: read by the group, written by their owner alone.
  const fs::path records = px::test::Root() / "services";
  fs::path mine;
  for (const auto& entry : fs::directory_iterator(records)) mine = entry.path();
  for (const auto& [path, mode] : {std::pair{records, 0750u}, {mine, 0750u}, {mine / "status", 0640u},
                                   {mine / "start.lock", 0600u}, {mine / "run.lock", 0600u},
                                   {px::test::Root() / "registry.members.db", 0640u}}) {
    struct stat st {};
    ASSERT_EQ(lstat(path.c_str(), &st), 0) << path;
    EXPECT_EQ(st.st_mode & 07777, mode) << path;
    EXPECT_EQ(st.st_gid, group) << path;
  }
  CloseServiceHandle(s);
}

TEST_F(HostService, ControlTable) {
  SC_HANDLE s = StartAsService(Copy("JW_PX480n_0000_2.exe"));
  ASSERT_NE(s, nullptr);
  struct Row {
    DWORD control, type, result;
    const char* text;  // the event-log line it writes, if any
  };
  const Row rows[] = {
      {SERVICE_CONTROL_PAUSE, 0, NO_ERROR, nullptr},
      {SERVICE_CONTROL_CONTINUE, 0, NO_ERROR, nullptr},
      {SERVICE_CONTROL_INTERROGATE, 0, NO_ERROR, nullptr},
      // Not among the accepted controls (0xE7): the manager refuses them.
      {SERVICE_CONTROL_PARAMCHANGE, 0, ERROR_INVALID_SERVICE_CONTROL, nullptr},
      {SERVICE_CONTROL_NETBINDADD, 0, ERROR_INVALID_SERVICE_CONTROL, nullptr},
      {SERVICE_CONTROL_NETBINDDISABLE, 0, ERROR_INVALID_SERVICE_CONTROL, nullptr},
      {SERVICE_CONTROL_HARDWAREPROFILECHANGE, 0, ERROR_CALL_NOT_IMPLEMENTED, "Bad service request"},
      {SERVICE_CONTROL_POWEREVENT, PBT_APMSUSPEND, NO_ERROR, nullptr},
      {SERVICE_CONTROL_POWEREVENT, PBT_APMRESUMEAUTOMATIC, NO_ERROR, nullptr},
      {SERVICE_CONTROL_POWEREVENT, 0x99, NO_ERROR, nullptr},
      {SERVICE_CONTROL_SESSIONCHANGE, WTS_CONSOLE_CONNECT, NO_ERROR, "WTS_CONSOLE_CONNECT"},
      {SERVICE_CONTROL_SESSIONCHANGE, WTS_REMOTE_DISCONNECT, NO_ERROR, "WTS_REMOTE_DISCONNECT"},
      {SERVICE_CONTROL_SESSIONCHANGE, WTS_SESSION_LOGOFF, NO_ERROR, "WTS_SESSION_LOGOFF"},
      {SERVICE_CONTROL_SESSIONCHANGE, WTS_SESSION_UNLOCK, NO_ERROR, "WTS_SESSION_UNLOCK"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::Message() << "control " << row.control << " type " << row.type);
    SERVICE_STATUS st{};
    WTSSESSION_NOTIFICATION n{sizeof n, 1};
    const bool session = row.control == SERVICE_CONTROL_SESSIONCHANGE;
    const BOOL ok = px::SendServiceControl(s, row.control, row.type, session ? &n : nullptr, session ? sizeof n : 0, &st);
    EXPECT_EQ(ok ? static_cast<DWORD>(NO_ERROR) : GetLastError(), row.result);
    if (row.text) {
      EXPECT_NE(EventLog().find(row.text), std::string::npos);
    }
    EXPECT_EQ(st.dwCurrentState, SERVICE_RUNNING);
  }
  // Shutdown ends the service too.
  SERVICE_STATUS st{};
  EXPECT_TRUE(px::SendServiceControl(s, SERVICE_CONTROL_SHUTDOWN, 0, nullptr, 0, &st));
  EXPECT_TRUE(WaitUntil([&] { return State(s) == SERVICE_STOPPED; }));
  CloseServiceHandle(s);
}

// Registration and the service's start and stop leave their traces in the
// host's log, under the module's names, with the arguments and results.
TEST_F(HostService, RegistrationAndTheServiceAreTraced) {
  const fs::path log = px::test::Root() / "host.log";
  const fs::path config = px::test::Root() / "diagnostics.conf";
  std::ofstream(config) << "emitter = " << PX_LOGWRITER << "\n[PX480nHAL]\n* = 7\n";
  SetEnvironmentVariableW(L"PX480N_DIAG_CONFIG", px::Utf8ToWide(config.string()).c_str());
  SetEnvironmentVariableW(L"PX480N_LOG_FILE", px::Utf8ToWide(log.string()).c_str());

  const fs::path copy = Copy("JW_PX480n_0000_2.exe");
  SC_HANDLE s = StartAsService(copy);
  ASSERT_NE(s, nullptr);
  SERVICE_STATUS st{};
  ASSERT_TRUE(ControlService(s, SERVICE_CONTROL_STOP, &st));
  ASSERT_TRUE(WaitUntil([&] { return State(s) == SERVICE_STOPPED; }));
  CloseServiceHandle(s);
  ASSERT_EQ(Run(copy, L"-UnregServer"), 0u);

  std::ifstream in(log);
  std::stringstream read;
  read << in.rdbuf();
  const std::string text = read.str();
  const char* const lines[] = {
      "CZYNHALServiceModuleT::RegisterAppId Entered.",
      "CZYNHALServiceModuleT::RegisterAppId: bool bService = 1",
      "CZYNHALServiceModuleT::RegisterAppId: rc = 0x00000000",
      "CZYNHALServiceModuleT::RegisterAppId Exited: (0x00000000)",
      "CZYNHALServiceModuleT::Install Entered.",
      "CZYNHALServiceModuleT::Install Exited: (TRUE)",
      "CZYNHALServiceModuleT::RegisterServer: BOOL bRegTypeLib = 1, const CLSID* pCLSID = 0x00000000",
      "CZYNHALServiceModuleT::RegisterServer: hr = 0x00000000",
      "CZYNHALScannerServiceModule::SetCLSID: void",
      "CZYNHALScannerServiceModule::SetCLSID: hr = 0x00000000",
      "CZYNHALServiceModuleT::RegisterDeviceNotification Entered.",
      "CZYNHALServiceModuleT::UnregisterDeviceNotification Entered.",
      "CZYNHALServiceModuleT::UnregisterDeviceNotification Exited: (1)",
      "CZYNHALServiceModuleT::UnregisterServer: BOOL bUnRegTypeLib = 1, const CLSID* pCLSID = 0x00000000",
      "CZYNHALServiceModuleT::UnregisterServer Exited: (0x00000000)",
  };
  for (const char* line : lines) EXPECT_NE(text.find(line), std::string::npos) << line;
}

TEST_F(HostService, AHandlerThatCannotBeInstalledEndsTheServiceStopped) {
  const fs::path copy = Copy("JW_PX480n_0000_2.exe");
  ASSERT_EQ(Run(copy, L"-Service"), 0u);
  const std::wstring image = L"\"" + px::Utf8ToWide(copy.string()) + L"\" --px-fail-device-notification-for-tests";
  ASSERT_EQ(RegSetKeyValueW(HKEY_LOCAL_MACHINE, L"SYSTEM\\CurrentControlSet\\services\\JW_PX480n_0000_2",
                            L"ImagePath", REG_SZ, image.c_str(),
                            static_cast<DWORD>((image.size() + 1) * sizeof(wchar_t))),
            ERROR_SUCCESS);
  SC_HANDLE s = Service(L"JW_PX480n_0000_2");
  ASSERT_NE(s, nullptr);
  ASSERT_TRUE(StartServiceW(s, 0, nullptr));
  EXPECT_TRUE(WaitUntil([&] { return State(s) == SERVICE_STOPPED; }));
  SERVICE_STATUS st{};
  EXPECT_TRUE(QueryServiceStatus(s, &st));
  EXPECT_EQ(st.dwWin32ExitCode, static_cast<DWORD>(ERROR_SERVICE_SPECIFIC_ERROR));
  EXPECT_NE(EventLog().find("DeviceNotificationHandler is not installed"), std::string::npos);
  CloseServiceHandle(s);
}

}  // namespace

namespace {

// The serial number, read from the emulated hubs in this process.
class HostSerial : public HostService {
 protected:
  HALStartUpIdentity Identity(const wchar_t* index) {
    HALStartUpIdentity id;
    EXPECT_EQ(StartUpIdentity(std::wstring(L"/opt/Tolvane/JW_PX480n_") + index + L"_2.exe", &id), 0);
    return id;
  }
  // The class key the device database gave a device.
  static std::wstring IndexOf(const std::string& path) {
    for (int i = 0; i < 8; ++i) {
      wchar_t index[8];
      swprintf(index, 8, L"%04d", i);
      std::wstring value;
      if (ReadString(HKEY_LOCAL_MACHINE, ClassKey(index), L"SymbolicName", &value) &&
          EqualNoCase(value, px::Utf8ToWide(path)))
        return index;
    }
    return L"";
  }
};

TEST_F(HostSerial, WrittenWhenNewAndDifferent) {
  HALStartUpIdentity id = Identity(L"0000");
  ASSERT_EQ(id.symbolicName, m_path);
  const std::wstring key = ClassKey(L"0000");
  EXPECT_TRUE(UpdateSerialNumber(id));
  const std::wstring serial = String(HKEY_LOCAL_MACHINE, key, L"SerialNumber");
  EXPECT_NE(serial, L"<missing>");
  std::wstring upperPath = m_path;
  for (auto& c : upperPath) c = static_cast<wchar_t>(std::towupper(c));
  EXPECT_NE(upperPath.find(serial), std::wstring::npos) << "the device's own serial";
  // The same serial is not written again; another one is replaced.
  EXPECT_FALSE(UpdateSerialNumber(id));
  SetClassKeyValue(L"0000", L"SerialNumber", L"OLD");
  EXPECT_TRUE(UpdateSerialNumber(id));
  EXPECT_EQ(String(HKEY_LOCAL_MACHINE, key, L"SerialNumber"), serial);
  // Without the device nothing is found, and the stored value stays.
  m_bus.Unplug(px::WideToUtf8(m_path));
  EXPECT_FALSE(UpdateSerialNumber(id));
  EXPECT_EQ(String(HKEY_LOCAL_MACHINE, key, L"SerialNumber"), serial);
  // A symbolic name without "vid_" makes no search.
  id.symbolicName = L"\\\\?\\usb#nothing";
  EXPECT_FALSE(UpdateSerialNumber(id));
}

TEST_F(HostSerial, FoundBehindTheExternalHub) {
  m_bus.Unplug(px::WideToUtf8(m_path));
  px::emu::Px480nOptions options;
  options.serial = "QP480N0000042";
  auto device = std::make_shared<px::emu::Px480nDevice>(options);
  const std::string path = m_bus.Plug(device, 9);
  const std::wstring index = IndexOf(path);
  ASSERT_FALSE(index.empty());
  HALStartUpIdentity id = Identity(index.c_str());
  EXPECT_TRUE(UpdateSerialNumber(id));
  EXPECT_EQ(String(HKEY_LOCAL_MACHINE, ClassKey(index.c_str()), L"SerialNumber"), L"QP480N0000042");
}

}  // namespace

namespace {

TEST(HostDeviceEvents, WhichEventsAreThisCopysScanner) {
  const std::wstring symbolic = L"\\\\?\\usb#vid_2ca7&pid_480e#qp480n0000001#{6bdd1fc6-810f-11d0-bec7-08002be2092f}";
  const std::wstring instance = L"USB\\VID_2CA7&PID_480E\\QP480N0000001";
  struct Row {
    const char* name;
    std::wstring event;
    std::wstring instanceId;
    bool ours;
  };
  const Row rows[] = {
      {"the symbolic name", symbolic, instance, true},
      {"in other letter case", L"\\\\?\\USB#VID_2CA7&PID_480E#QP480N0000001#{6BDD1FC6-810F-11D0-BEC7-08002BE2092F}",
       instance, true},
      {"another scanner", L"\\\\?\\usb#vid_2ca7&pid_480e#qp480n0000002#{6bdd1fc6-810f-11d0-bec7-08002be2092f}",
       instance, false},
      {"the instance id (no usb in it)", L"root\\image\\0000", L"ROOT\\IMAGE\\0000", true},
      {"no instance id to compare", L"root\\image\\0000", L"", false},
      {"empty", L"", L"", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(IsOurDevice(row.event, symbolic, row.instanceId), row.ours);
  }
}

TEST(HostDeviceEvents, RecordsAreReadWithinTheirSize) {
  const std::wstring name = L"\\\\?\\usb#vid_2ca7&pid_480e#x#{6bdd1fc6-810f-11d0-bec7-08002be2092f}";
  std::vector<BYTE> bytes = px::test::DeviceInterfaceRecord(name);
  auto* r = reinterpret_cast<DEV_BROADCAST_DEVICEINTERFACE_W*>(bytes.data());
  EXPECT_EQ(DeviceEventName(r), name);
  // A name without its terminator ends with the record.
  r->dbcc_size -= 2 * sizeof(WCHAR);
  EXPECT_EQ(DeviceEventName(r), name.substr(0, name.size() - 1));
  // A size short of the header, another type or another class: no name.
  r->dbcc_size = 8;
  EXPECT_EQ(DeviceEventName(r), L"");
  r->dbcc_size = static_cast<DWORD>(bytes.size());
  r->dbcc_classguid = GUID_DEVINTERFACE_USB_DEVICE;
  EXPECT_EQ(DeviceEventName(r), L"");
  r->dbcc_classguid = GUID_DEVINTERFACE_IMAGE;
  r->dbcc_devicetype = 2;
  EXPECT_EQ(DeviceEventName(r), L"");
  EXPECT_EQ(DeviceEventName(nullptr), L"");
}

}  // namespace
