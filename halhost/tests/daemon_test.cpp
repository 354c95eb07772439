// The host as a daemon: clients in this process and in child processes
// reach it over the socket, with the real lldcore and the emulated scanner
// served from this test process.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include "EmulatedBus.h"
#include "HALControlCodes.h"
#include "ZYNHALScannerClass.h"
#include "comtest_support.h"
#include "emulator/BusServer.h"
#include "emulator/Px480nDevice.h"
#include "platform/clock.h"
#include "platform/guid.h"
#include "platform/process.h"
#include "platform/sync.h"
#include "platform/textconv.h"
#include "platform/winreg.h"
#include "HostProgram.h"
#include "px_test.h"
#include "zyn/ZYNFramework.h"

namespace {

namespace fs = std::filesystem;

constexpr wchar_t kClassKey[] =
    L"SYSTEM\\CurrentControlSet\\Control\\Class\\{6bdd1fc6-810f-11d0-bec7-08002be2092f}\\0000";
constexpr wchar_t kHolding[] = L"Global\\HalTestClientLocked";
constexpr wchar_t kConnected[] = L"Global\\HalTestClientConnected";
constexpr wchar_t kLockTaken[] = L"Global\\HalTestLockTaken";

// Instance 2 serves plainly, instance 3 with the test hook that makes every
// client's buffers another user's.
const CLSID& PlainClass() { return CLSID_ZYNHALPX480n_2; }
const CLSID& ForeignClass() { return CLSID_ZYNHALPX480n_3; }

IZYNHAL* Activate(const CLSID& clsid, HRESULT* hr) {
  void* p = nullptr;
  *hr = CoCreateInstance(clsid, nullptr, CLSCTX_LOCAL_SERVER, IID_IZYNHAL, &p);
  return static_cast<IZYNHAL*>(p);
}

HRESULT Control(IZYNHAL* hal, LONG code, DWORD value = 0, const wchar_t* textIn = nullptr, std::wstring* textOut = nullptr) {
  VARIANT in, out;
  VariantInit(&in);
  VariantInit(&out);
  in.vt = VT_UI4;
  in.ulVal = value;
  BSTR text = nullptr;
  CComBSTR xml(textIn);
  const HRESULT hr = hal->Control(code, xml.m_str, &text, &in, &out);
  if (textOut && text) textOut->assign(text, SysStringLen(text));
  SysFreeString(text);
  VariantClear(&out);
  return hr;
}

// Connected, with this process named as owner.
IZYNHAL* Ready(HRESULT* hr) {
  IZYNHAL* hal = Activate(PlainClass(), hr);
  if (!hal) return nullptr;
  if ((*hr = Control(hal, ZYNHAL_CC_CONNECT)) != S_OK) return hal;
  *hr = Control(hal, ZYNHAL_CC_SET_PROCESS_ID, GetCurrentProcessId());
  return hal;
}

void SetEventNamed(const wchar_t* name) {
  HANDLE e = CreateEventW(nullptr, TRUE, FALSE, name);
  SetEvent(e);
  // The holder dies with the handle open, which keeps the event for the test.
}

// A child client starts the host (or connects to it) before it sets its
// event: seconds of real time under ThreadSanitizer, which the scaled clock
// would make a fraction of.
constexpr DWORD kChildReadyMs = 300000;

bool WaitEventNamed(const wchar_t* name) {
  HANDLE e = CreateEventW(nullptr, TRUE, FALSE, name);
  const bool set = WaitForSingleObject(e, kChildReadyMs) == WAIT_OBJECT_0;
  CloseHandle(e);
  return set;
}

// lldcore's per-device semaphore, "Global\PX480nLLD_" and the instance part
// of the device path: a client's lock call sleeps on it while another
// client holds the scanner.
HANDLE OpenLockSemaphore(const std::wstring& devicePath) {
  const size_t start = devicePath.find(L'#', devicePath.find(L"pid_")) + 1;
  const std::wstring instance = devicePath.substr(start, devicePath.find(L'#', start) - start);
  return OpenSemaphoreW(SYNCHRONIZE, FALSE, (L"Global\\PX480nLLD_" + instance).c_str());
}

// Until a lock call sleeps on the semaphore (in the host, on the
// connection thread of its client): false when none does within a minute.
bool ALockCallWaits(HANDLE semaphore) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!px::HasSleepersForTests(semaphore)) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// A client that takes the lock and holds it until it is killed.
PX_TEST_CHILD(HalHoldingClient) {
  CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  HRESULT hr;
  IZYNHAL* hal = Ready(&hr);
  if (hr != S_OK) return 2;
  LONG status = 0;
  if (hal->LockScanner(static_cast<LONG>(GetCurrentProcessId()), &status, 60000) != S_OK) return 3;
  SetEventNamed(kHolding);
  for (;;) Sleep(60000);
}

// A client that connects while the scanner is free, then waits for the
// lock the test takes until it is killed.
PX_TEST_CHILD(HalWaitingClient) {
  CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  HRESULT hr;
  IZYNHAL* hal = Ready(&hr);
  if (hr != S_OK) return 2;
  SetEventNamed(kConnected);
  if (!WaitEventNamed(kLockTaken)) return 3;
  LONG status = 0;
  hal->LockScanner(static_cast<LONG>(GetCurrentProcessId()), &status, 600000);
  for (;;) Sleep(60000);
}

class HostDaemon : public ::testing::Test {
 protected:
  void SetUp() override {
    hosttest::PrepareHostProcesses();
    // The host's device commands time out on its clock (500 ms for most),
    // and an activation waits 30 s for the host to start on this process's
    // clock: scaled tenfold, 50 ms and 3 s, which the emulated scanner's
    // answer and a host's start miss on a loaded machine.  Both processes
    // run on the real clock, as in use; the tests connect while the scanner
    // is free, since an open while another client holds it waits out the
    // 10 s the holder may keep it.
    px::SetTimeScale(1);

    ASSERT_TRUE(m_harness.Started());
    const px::emu::testing::Scanner& scanner = m_harness.Plug();
    m_device = scanner.device;
    m_path = scanner.widePath;
    ASSERT_EQ(RegSetKeyValueW(HKEY_LOCAL_MACHINE, kClassKey, L"SymbolicName", REG_SZ, m_path.c_str(),
                              static_cast<DWORD>((m_path.size() + 1) * sizeof(wchar_t))),
              ERROR_SUCCESS);

    ASSERT_EQ(px::test::RunRegsvr(L"\"" + px::Utf8ToWide(ZYNFRAMEWORK_MODULE) + L"\""), 0u);
    InstallCopy(2, L"");
    InstallCopy(3, L" --px-foreign-buffers-for-tests");
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  }
  void TearDown() override {
    for (pid_t c : m_children) {
      kill(c, SIGKILL);
      px::test::WaitChild(c);
    }
    hosttest::EndHostCopies();
    m_harness.Stop();
    px::SetTimeScale(1);
  }

  // A copy of the host program named for instance n of class key 0000,
  // registered as its class's local server.
  void InstallCopy(int n, const std::wstring& extra) {
    const fs::path folder = px::test::Root() / "Program Files" / "Tolvane" / "PX480n";
    fs::create_directories(folder);
    const fs::path copy = folder / ("JW_PX480n_0000_" + std::to_string(n));
    fs::copy_file(HALHOST_PROGRAM, copy, fs::copy_options::overwrite_existing);
    const std::wstring key = L"CLSID\\" + px::GuidToString(pxids::kHostClasses[n]) + L"\\LocalServer32";
    const std::wstring command = L"\"" + px::Utf8ToWide(copy.string()) + L"\"" + extra;
    ASSERT_EQ(RegSetKeyValueW(HKEY_CLASSES_ROOT, key.c_str(), nullptr, REG_SZ, command.c_str(),
                              static_cast<DWORD>((command.size() + 1) * sizeof(wchar_t))),
              ERROR_SUCCESS);
    // An AppID without LocalService: a plain local server.
    const std::wstring appId = L"AppID\\" + px::GuidToString(pxids::kHostAppIds[n]);
    HKEY appKey = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_CLASSES_ROOT, appId.c_str(), 0, nullptr, 0, KEY_WRITE, nullptr, &appKey, nullptr),
              ERROR_SUCCESS);
    RegCloseKey(appKey);
  }
  pid_t Child(const char* name) {
    const pid_t pid = px::test::StartChild(name);
    m_children.push_back(pid);
    return pid;
  }
  void Kill(pid_t pid) {
    kill(pid, SIGKILL);
    px::test::WaitChild(pid);
    std::erase(m_children, pid);
  }
  static LONG Self() { return static_cast<LONG>(GetCurrentProcessId()); }

  px::emu::testing::EmulatedBus m_harness;
  px::emu::BusServer& m_bus = m_harness.Bus();
  std::shared_ptr<px::emu::Px480nDevice> m_device;
  std::wstring m_path;
  std::vector<pid_t> m_children;
};

// Clients connect while the scanner is free: an open while another client
// holds it waits out the 10 s the holder may keep it.
TEST_F(HostDaemon, ALockWaitHoldsUpNoOtherClient) {
  HRESULT hr;
  IZYNHAL* a = Ready(&hr);
  ASSERT_EQ(hr, S_OK);
  IZYNHAL* b = Ready(&hr);
  ASSERT_EQ(hr, S_OK);
  IZYNHAL* c = Ready(&hr);
  ASSERT_EQ(hr, S_OK);
  HANDLE semaphore = OpenLockSemaphore(m_path);
  ASSERT_NE(semaphore, nullptr);
  LONG status = 0;
  ASSERT_EQ(a->LockScanner(Self(), &status, 10000), S_OK);

  std::atomic<bool> bDone{false};
  std::atomic<HRESULT> bResult{E_FAIL};
  std::thread waiter([&] {
    LONG s = 0;
    bResult = b->LockScanner(Self(), &s, 600000);
    bDone = true;
  });
  EXPECT_TRUE(ALockCallWaits(semaphore));

  // C works and goes while B waits.
  EXPECT_EQ(c->LockScanner(Self() + 1, &status, 0), E_INVALIDARG);
  EXPECT_EQ(c->UnlockScanner(&status), S_OK);
  std::wstring info;
  EXPECT_EQ(Control(c, ZYNHAL_CC_INFO, 0, nullptr, &info), S_OK);
  EXPECT_NE(info.find(L"<ZYNScanner"), std::wstring::npos);
  EXPECT_EQ(Control(c, ZYNHAL_CC_DISCONNECT), S_OK);
  c->Release();
  EXPECT_FALSE(bDone.load());

  // A lets go: B gets the lock.
  EXPECT_EQ(a->UnlockScanner(&status), S_OK);
  waiter.join();
  EXPECT_EQ(bResult.load(), S_OK);
  EXPECT_EQ(b->UnlockScanner(&status), S_OK);
  b->Release();
  a->Release();
  CloseHandle(semaphore);
}

TEST_F(HostDaemon, AKilledHolderFreesTheLock) {
  HRESULT hr;
  IZYNHAL* b = Ready(&hr);
  ASSERT_EQ(hr, S_OK);
  const pid_t holder = Child("HalHoldingClient");
  ASSERT_TRUE(WaitEventNamed(kHolding));
  HANDLE semaphore = OpenLockSemaphore(m_path);
  ASSERT_NE(semaphore, nullptr);
  LONG status = 0;
  EXPECT_EQ(b->LockScanner(Self(), &status, 0), HAL_E_BUSY);
  std::atomic<HRESULT> result{E_FAIL};
  std::thread waiter([&] {
    LONG s = 0;
    result = b->LockScanner(Self(), &s, 600000);
  });
  EXPECT_TRUE(ALockCallWaits(semaphore));
  Kill(holder);
  waiter.join();
  EXPECT_EQ(result.load(), S_OK);
  b->Release();
  CloseHandle(semaphore);
}

TEST_F(HostDaemon, AClientKilledInItsLockWaitLeavesTheLockFree) {
  HRESULT hr;
  IZYNHAL* a = Ready(&hr);
  ASSERT_EQ(hr, S_OK);
  const pid_t waiter = Child("HalWaitingClient");
  ASSERT_TRUE(WaitEventNamed(kConnected));
  HANDLE semaphore = OpenLockSemaphore(m_path);
  ASSERT_NE(semaphore, nullptr);
  LONG status = 0;
  ASSERT_EQ(a->LockScanner(Self(), &status, 0), S_OK);
  HANDLE taken = CreateEventW(nullptr, TRUE, FALSE, kLockTaken);
  SetEvent(taken);
  ASSERT_TRUE(ALockCallWaits(semaphore));
  CloseHandle(taken);
  CloseHandle(semaphore);
  Kill(waiter);
  // The dead client's wait ends when A lets go; its object goes with its
  // connection and gives the lock back.
  EXPECT_EQ(a->UnlockScanner(&status), S_OK);
  IZYNHAL* b = Ready(&hr);
  ASSERT_EQ(hr, S_OK);
  EXPECT_EQ(b->LockScanner(Self(), &status, 600000), S_OK);
  b->Release();
  a->Release();
}

TEST_F(HostDaemon, BuffersOfOtherUsersAreRefused) {
  IZYNVBuffer* buffer = nullptr;
  ASSERT_EQ(CoCreateInstance(CLSID_VBuffer, nullptr, CLSCTX_INPROC_SERVER, IID_IZYNVBuffer,
                             reinterpret_cast<void**>(&buffer)),
            S_OK);
  CComBSTR meta(L"Meta");
  ASSERT_EQ(buffer->Create(4096, meta.m_str), S_OK);
  BSTR name = nullptr;
  ASSERT_EQ(buffer->get_Name(&name), S_OK);
  const std::wstring request =
      L"<Parameters><MMFName>" + std::wstring(name) + L"</MMFName><ReqSize>4096</ReqSize></Parameters>";
  const std::wstring release = L"<Parameters><MMFName>" + std::wstring(name) + L"</MMFName></Parameters>";
  SysFreeString(name);

  HRESULT hr;
  IZYNHAL* plain = Activate(PlainClass(), &hr);
  ASSERT_EQ(hr, S_OK);
  EXPECT_EQ(Control(plain, ZYNHAL_CC_ALLOCATEVBUFF, 0, request.c_str()), S_OK);
  EXPECT_EQ(Control(plain, ZYNHAL_CC_ALLOCATEVBUFF, 0, request.c_str()), HRESULT_FROM_WIN32(ERROR_FILE_EXISTS));
  EXPECT_EQ(Control(plain, ZYNHAL_CC_RELEASEVBUFF, 0, release.c_str()), S_OK);
  EXPECT_EQ(Control(plain, ZYNHAL_CC_RELEASEVBUFF, 0, release.c_str()), HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
  // A mapping that is no buffer of the caller's.
  HANDLE other = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 4096, L"Global\\HalTestOther");
  EXPECT_EQ(Control(plain, ZYNHAL_CC_ALLOCATEVBUFF, 0,
                    L"<Parameters><MMFName>Global\\HalTestOther</MMFName><ReqSize>1</ReqSize></Parameters>"),
            E_ACCESSDENIED);
  CloseHandle(other);
  plain->Release();

  IZYNHAL* foreign = Activate(ForeignClass(), &hr);
  ASSERT_EQ(hr, S_OK);
  EXPECT_EQ(Control(foreign, ZYNHAL_CC_ALLOCATEVBUFF, 0, request.c_str()), E_ACCESSDENIED);
  foreign->Release();
  buffer->Release();
}

TEST_F(HostDaemon, EndsWhenIdleAndNotBefore) {
  // The hosts started here run fifty times faster: their 5,000 ms of idle
  // time pass in 100 ms.  This process stays on the real clock, so that an
  // activation still gives the host its 30 s to start.
  setenv(px::kTimeScaleEnvVar, "50", 1);
  const fs::path socket = px::test::Root() / "com" / px::GuidToUtf8(PlainClass());
  HRESULT hr;
  IZYNHAL* a = Activate(PlainClass(), &hr);
  ASSERT_EQ(hr, S_OK);
  ASSERT_TRUE(fs::exists(socket));
  // Long past the idle time (20 s on the host's clock), the host still
  // serves the object it has.
  Sleep(400);
  EXPECT_EQ(Control(a, 36), S_OK);
  EXPECT_TRUE(fs::exists(socket));
  a->Release();
  // Without objects it revokes its class and ends.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (fs::exists(socket) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_FALSE(fs::exists(socket));
  // The next activation starts it again.
  IZYNHAL* b = Activate(PlainClass(), &hr);
  ASSERT_EQ(hr, S_OK);
  EXPECT_EQ(Control(b, 36), S_OK);
  b->Release();
}

}  // namespace
