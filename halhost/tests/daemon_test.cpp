// The host as a daemon: clients in this process and in child processes
// reach it over the socket, with the real lldcore and the emulated scanner
// served from this test process.
#include <gtest/gtest.h>
#include <signal.h>
#include <grp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <thread>

#include "EmulatedBus.h"
#include "HALControlCodes.h"
#include "ZYNHALScannerClass.h"
#include "comtest_support.h"
#include "emulator/BusServer.h"
#include "emulator/Px480nDevice.h"
#include "platform/clock.h"
#include "platform/peerquota.h"
#include "platform/guid.h"
#include "platform/process.h"
#include "platform/sync.h"
#include "platform/textconv.h"
#include "platform/winreg.h"
#include "HostProgram.h"
#include "px_test.h"
#include "px_test_layout.h"
#include "../../outside/zynframework/ZYNHALMarshal.h"
#include "zyn/ZYNFramework.h"

PX_TEST_ON_AN_ADMINISTERED_MACHINE();

namespace {

namespace fs = std::filesystem;

constexpr wchar_t kClassKey[] =
    L"SYSTEM\\CurrentControlSet\\Control\\Class\\{6bdd1fc6-810f-11d0-bec7-08002be2092f}\\0000";
constexpr wchar_t kHolding[] = L"Global\\HalTestClientLocked";
constexpr wchar_t kConnected[] = L"Global\\HalTestClientConnected";
constexpr wchar_t kLockTaken[] = L"Global\\HalTestLockTaken";

// Instance 2 serves plainly, instance 3 with the test hook that makes every
// client's buffers another user's, instance 4 with a small share of each
// peer user.
const CLSID& PlainClass() { return CLSID_ZYNHALPX480n_2; }
const CLSID& ForeignClass() { return CLSID_ZYNHALPX480n_3; }
const CLSID& SmallShareClass() { return CLSID_ZYNHALPX480n_4; }

IZYNHAL* Activate(const CLSID& clsid, HRESULT* hr) {
  void* p = nullptr;
  *hr = CoCreateInstance(clsid, nullptr, CLSCTX_LOCAL_SERVER, IID_IZYNHAL, &p);
  return static_cast<IZYNHAL*>(p);
}

HRESULT Control(IZYNHAL* hal, LONG code, DWORD value = 0, const wchar_t* textIn = nullptr, std::wstring* textOut = nullptr) {
  return hosttest::ControlCode(hal, code, value, textIn, textOut);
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
    // 20 MiB and 8 descriptors a user.
    InstallCopy(4, L" --px-peer-quota-for-tests=20971520,8");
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
  // Makes the plain class's host count peers of other users apart: other
  // accounts where this test may switch to them (the superuser's), members
  // of the scanner group `*group` as a person added to it is (the root is
  // given the group and opened to it as an installation's root is), else
  // sessions of their own, which the host copy then counts as users.
  // Whether other accounts play them.
  bool OtherUsersCanPlay(gid_t* group) {
    InstallCopy(2, L" --px-peer-user-by-session-for-tests");
    *group = 0;
    if (geteuid() != 0) return false;
    *group = px::test::LetMembersIntoTheRoot(0750);
    return *group != static_cast<gid_t>(-1);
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
  EXPECT_TRUE(px::test::SleeperWithin(semaphore));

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
  EXPECT_TRUE(px::test::SleeperWithin(semaphore));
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
  ASSERT_TRUE(px::test::SleeperWithin(semaphore));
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

// ---- What one user may make the host hold ---------------------------------------------

// A framework buffer of this process, and the parameter block that asks the
// host to keep it.
struct OwnBuffer {
  explicit OwnBuffer(LONGLONG size) {
    EXPECT_EQ(CoCreateInstance(CLSID_VBuffer, nullptr, CLSCTX_INPROC_SERVER, IID_IZYNVBuffer,
                               reinterpret_cast<void**>(&buffer)),
              S_OK);
    CComBSTR tag(L"Share");
    EXPECT_EQ(buffer->Create(size, tag.m_str), S_OK);
    BSTR name = nullptr;
    buffer->get_Name(&name);
    keep = L"<Parameters><MMFName>" + std::wstring(name) + L"</MMFName><ReqSize>1</ReqSize></Parameters>";
    drop = L"<Parameters><MMFName>" + std::wstring(name) + L"</MMFName></Parameters>";
    SysFreeString(name);
  }
  ~OwnBuffer() {
    if (buffer) buffer->Release();
  }
  IZYNVBuffer* buffer = nullptr;
  std::wstring keep, drop;
};

HRESULT PassThrough(IZYNHAL* hal, DWORD answerBytes) {
  VARIANT in, out;
  VariantInit(&in);
  VariantInit(&out);
  in.vt = VT_ARRAY | VT_UI1;
  in.parray = SafeArrayCreateVector(VT_UI1, 0, 4);
  wchar_t words[64];
  std::swprintf(words, 64, L"0x00000001 0x00000000 0x%08X ", answerBytes);
  CComBSTR text(words);
  BSTR answer = nullptr;
  const HRESULT hr = hal->Control(ZYNHAL_CC_PASS_THROUGH, text.m_str, &answer, &in, &out);
  SysFreeString(answer);
  VariantClear(&in);
  VariantClear(&out);
  return hr;
}

// Everything a client's user makes the host hold counts against one share,
// across its connections: device handles, raster blocks, kept buffers (their
// memory and their descriptors), the room a pass-through answer asks for and
// the requests themselves.  What is past the share is refused with "not
// enough quota" and nothing else changes; what a connection held goes with
// it.
TEST_F(HostDaemon, AUsersConnectionsHoldNoMoreThanItsShare) {
  HRESULT hr;
  IZYNHAL* a = Activate(SmallShareClass(), &hr);
  ASSERT_EQ(hr, S_OK);
  IZYNHAL* b = Activate(SmallShareClass(), &hr);
  ASSERT_EQ(hr, S_OK);
  constexpr HRESULT kQuota = px::kComQuotaExceeded;
  // A device handle: its connection and bulk window (8 MiB, 4 descriptors).
  EXPECT_EQ(Control(a, ZYNHAL_CC_CONNECT), S_OK);
  // Raster blocks: 17 MiB are past the 12 left, 5 MiB fit.
  EXPECT_EQ(Control(a, ZYNHAL_CC_ALLOCATE_RBLOCKS, 0,
                    L"<Allocate><MemSize>16777216</MemSize><BlockSize>1048576</BlockSize></Allocate>"),
            kQuota);
  EXPECT_EQ(Control(a, ZYNHAL_CC_ALLOCATE_RBLOCKS, 0,
                    L"<Allocate><MemSize>4194304</MemSize><BlockSize>1048576</BlockSize></Allocate>"),
            S_OK);
  // Kept buffers, on the other connection: the descriptors run out first.
  std::vector<std::unique_ptr<OwnBuffer>> buffers;
  for (int i = 0; i < 4; ++i) buffers.push_back(std::make_unique<OwnBuffer>(65536));
  for (int i = 0; i < 3; ++i) EXPECT_EQ(Control(b, ZYNHAL_CC_ALLOCATEVBUFF, 0, buffers[i]->keep.c_str()), S_OK) << i;
  EXPECT_EQ(Control(b, ZYNHAL_CC_ALLOCATEVBUFF, 0, buffers[3]->keep.c_str()), kQuota);
  EXPECT_EQ(Control(b, ZYNHAL_CC_CONNECT), kQuota);
  // A request of 3 MiB costs 9 MiB while it runs: past the 6.8 MiB left.
  const std::wstring settings(1536 * 1024, L' ');
  EXPECT_EQ(Control(b, ZYNHAL_CC_SET_CURRENT, 0, settings.c_str()), kQuota);
  // The blocks given back, the same request runs (and lldcore refuses it).
  EXPECT_EQ(Control(a, ZYNHAL_CC_RELEASE_RBLOCKS), S_OK);
  EXPECT_EQ(Control(b, ZYNHAL_CC_SET_CURRENT, 0, settings.c_str()), HAL_E_LLD_FAILED);
  // A pass-through answer of 16 MiB: the room counts while the call runs.
  EXPECT_EQ(PassThrough(a, 16 * 1024 * 1024), kQuota);
  EXPECT_EQ(PassThrough(a, 4096), HAL_E_LLD_FAILED);
  EXPECT_EQ(Control(b, ZYNHAL_CC_RELEASEVBUFF, 0, buffers[0]->drop.c_str()), S_OK);
  EXPECT_EQ(Control(b, ZYNHAL_CC_ALLOCATEVBUFF, 0, buffers[3]->keep.c_str()), S_OK);
  a->Release();
  b->Release();
  // Both connections' holdings go once the host has ended them.
  IZYNHAL* c = Activate(SmallShareClass(), &hr);
  ASSERT_EQ(hr, S_OK);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while ((hr = Control(c, ZYNHAL_CC_ALLOCATE_RBLOCKS, 0,
                       L"<Allocate><MemSize>16777216</MemSize><BlockSize>1048576</BlockSize></Allocate>")) == kQuota &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(hr, S_OK);
  c->Release();
}

// ---- A peer that says anything ------------------------------------------------------------

// Another user of the scanner group (a session of its own) drives raw
// connections to the host with random calls, sizes and pauses: every code
// with texts, buffers and sizes up to and past what the host takes, more
// arguments than a method has, frames announced larger than they come,
// connections dropped in the middle.  args: the seed, the threads, the
// calls of each.
constexpr wchar_t kPeerDone[] = L"Global\\HalTestRandomPeerDone";

class WireArgs {
 public:
  WireArgs& U8(uint8_t v) { return Put(&v, 1); }
  WireArgs& U16(uint16_t v) { return Put(&v, 2); }
  WireArgs& U32(uint32_t v) { return Put(&v, 4); }
  WireArgs& I32(int32_t v) { return U8(px::kComArgI32).U32(static_cast<uint32_t>(v)); }
  WireArgs& Text(uint8_t tag, const std::wstring& s) {
    U8(tag).U8(1).U32(static_cast<uint32_t>(s.size() * 2));
    for (wchar_t c : s) U16(static_cast<uint16_t>(c));
    return *this;
  }
  WireArgs& Null() { return U8(px::kComArgNullPtr); }
  WireArgs& Scalar(uint16_t vt, uint64_t data) { return U8(px::kComArgVariantPtr).U16(vt).Put(&data, 8); }
  WireArgs& Bytes(uint32_t n) {
    U8(px::kComArgVariantPtr).U16(VT_ARRAY | VT_UI1).U8(1).U16(1).U16(0).U32(1).U32(n).U32(0);
    bytes.resize(bytes.size() + n, 0x5A);
    return *this;
  }
  WireArgs& Put(const void* p, size_t n) {
    const auto* b = static_cast<const uint8_t*>(p);
    bytes.insert(bytes.end(), b, b + n);
    return *this;
  }
  std::vector<uint8_t> bytes;
};

int ConnectTo(const CLSID& clsid) {
  const std::string path = (px::RootFolder() / "com" / px::GuidToUtf8(clsid)).string();
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

bool SendWire(int fd, uint32_t method, const std::vector<uint8_t>& payload, size_t sent, uint32_t announced) {
  const px::ComFrameHeader h{announced, method, 1, 0};
  if (send(fd, &h, sizeof h, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof h)) return false;
  for (size_t at = 0; at < sent;) {
    const ssize_t n = send(fd, payload.data() + at, sent - at, MSG_NOSIGNAL);
    if (n <= 0) return false;
    at += static_cast<size_t>(n);
  }
  return true;
}

// The reply's result; 0xDEAD when the connection ended.
uint32_t ReplyOf(int fd) {
  px::ComFrameHeader h{};
  if (recv(fd, &h, sizeof h, MSG_WAITALL) != static_cast<ssize_t>(sizeof h)) return 0xDEAD;
  std::vector<uint8_t> payload(h.length);
  if (h.length && recv(fd, payload.data(), h.length, MSG_WAITALL) != static_cast<ssize_t>(h.length)) return 0xDEAD;
  uint32_t result = 0;
  if (payload.size() >= 4) std::memcpy(&result, payload.data(), 4);
  return result;
}

int ActivatedConnection(const CLSID& clsid) {
  const int fd = ConnectTo(clsid);
  if (fd < 0) return -1;
  std::vector<uint8_t> activation(32);
  std::memcpy(activation.data(), &clsid, 16);
  std::memcpy(activation.data() + 16, &IID_IZYNHAL, 16);
  if (!SendWire(fd, px::kComMethodActivate, activation, 32, 32) || ReplyOf(fd) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

void RandomPeerThread(uint32_t seed, int calls, const std::vector<std::wstring>& buffers) {
  std::mt19937 random(seed);
  auto pick = [&](uint32_t n) { return static_cast<uint32_t>(random() % n); };
  // Sizes mostly small, some large, a few past every bound.
  auto size = [&](uint32_t large) {
    switch (pick(8)) {
      case 0: return pick(large) + large / 2;
      case 1: return pick(large);
      default: return pick(4096);
    }
  };
  int fd = ActivatedConnection(PlainClass());
  for (int i = 0; i < calls && fd >= 0; ++i) {
    WireArgs args;
    uint32_t method = zyn::kControl;
    size_t sent = SIZE_MAX;
    uint32_t announced = UINT32_MAX;
    switch (pick(10)) {
      case 0:  // the lock calls and the read, with whatever comes
        method = pick(2) ? zyn::kLockScanner : zyn::kRead;
        if (method == zyn::kLockScanner) {
          args.I32(static_cast<int32_t>(random())).U8(px::kComArgI32Ptr).U32(0).I32(static_cast<int32_t>(pick(50)));
        } else {
          args.Text(px::kComArgBstr, std::wstring(size(1024), L'R')).Text(px::kComArgBstr, L"None").I32(pick(8));
        }
        break;
      case 1: {  // more arguments than Control has
        args.I32(36);
        args.bytes.resize(size(4 * 1024 * 1024) + 5, px::kComArgNullPtr);
        break;
      }
      case 2:  // announced larger than it comes, then dropped
        args.I32(36).Text(px::kComArgBstr, std::wstring(size(1 << 20), L'x'));
        sent = args.bytes.size();
        announced = static_cast<uint32_t>(sent + 1 + pick(64 << 20));
        break;
      default: {
        // Every code, the device-changing ones aside (firmware, resets,
        // counters): what they do to the scanner is not the host's to bound.
        static constexpr LONG kCodes[] = {0, 1, 3, 4, 5, 6, 7, 8, 9, 11, 12, 14, 15, 16, 16, 16, 17, 20, 20, 20, 21,
                                          23, 24, 25, 26, 27, 28, 29, 30, 30, 31, 32, 33, 34, 35, 36, 99};
        const LONG code = kCodes[pick(sizeof kCodes / sizeof kCodes[0])];
        std::wstring text;
        if (code == 16) {
          text = L"<Allocate><MemSize>" + std::to_wstring(size(256u << 20)) + L"</MemSize><BlockSize>" +
                 std::to_wstring(pick(2) ? size(4u << 20) : 15300 + size(4u << 20)) + L"</BlockSize></Allocate>";
        } else if ((code == 20 || code == 21) && !buffers.empty()) {
          text = L"<Parameters><MMFName>" + buffers[pick(static_cast<uint32_t>(buffers.size()))] +
                 L"</MMFName><ReqSize>1</ReqSize></Parameters>";
        } else if (code == 30) {
          wchar_t words[64];
          std::swprintf(words, 64, L"0x%08X 0x00000000 0x%08X ", pick(3), size(32u << 20));
          text = words;
        } else {
          text.assign(size(2u << 20), L'<');
        }
        args.I32(code).Text(px::kComArgBstr, text);
        if (pick(2)) args.Text(px::kComArgBstrPtr, L"old"); else args.Null();
        switch (pick(4)) {
          case 0: args.Bytes(size(1 << 20)); break;
          case 1: args.Scalar(VT_UI4, random()); break;
          case 2: args.Scalar(VT_I8, random()); break;
          default: args.Scalar(VT_EMPTY, 0); break;
        }
        args.Scalar(static_cast<uint16_t>(pick(2) ? VT_UI4 : VT_EMPTY), 0);
        break;
      }
    }
    if (pick(8) == 0) {
      // A peer at its whole share and one that stops reading: a frame of
      // Control's largest request but its last byte, or small calls whose
      // replies it never reads, held a while, then the connection dropped.
      if (pick(2)) {
        std::vector<uint8_t> large(4u << 20, 0x5A);
        SendWire(fd, zyn::kControl, large, large.size() - 1, static_cast<uint32_t>(large.size()));
      } else {
        WireArgs ping;
        ping.I32(36).Text(px::kComArgBstr, L"").Null().Scalar(VT_EMPTY, 0).Scalar(VT_EMPTY, 0);
        const px::ComFrameHeader h{static_cast<uint32_t>(ping.bytes.size()), zyn::kControl, 1, 0};
        std::vector<uint8_t> frame(sizeof h + ping.bytes.size());
        std::memcpy(frame.data(), &h, sizeof h);
        std::memcpy(frame.data() + sizeof h, ping.bytes.data(), ping.bytes.size());
        for (uint32_t n = 500 + pick(2500); n > 0; --n)
          if (send(fd, frame.data(), frame.size(), MSG_NOSIGNAL | MSG_DONTWAIT) != static_cast<ssize_t>(frame.size()))
            break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(pick(400)));
      close(fd);
      fd = ActivatedConnection(PlainClass());
      continue;
    }
    if (sent == SIZE_MAX) sent = args.bytes.size();
    if (announced == UINT32_MAX) announced = static_cast<uint32_t>(args.bytes.size());
    const bool whole = SendWire(fd, method, args.bytes, sent, announced) && sent == announced;
    if (!whole || ReplyOf(fd) == 0xDEAD || pick(20) == 0) {
      // Dropped, or ended by the host: a new connection.
      close(fd);
      fd = ActivatedConnection(PlainClass());
    }
    if (pick(4) == 0) std::this_thread::sleep_for(std::chrono::milliseconds(pick(30)));
  }
  if (fd >= 0) close(fd);
}

// A peer of another user: args seed, threads, calls, then the user and
// group it becomes (the superuser's children), or "-" to stay this user in
// a session of its own, which the host copy counts as a user of its own.
PX_TEST_CHILD(HalRandomPeer) {
  setsid();
  if (args.at(3) != "-") {
    const uid_t uid = static_cast<uid_t>(std::stoul(args.at(3)));
    const gid_t group = static_cast<gid_t>(std::stoul(args.at(4)));
    if (!px::test::BecomeMember(uid, group)) return 100;
  }
  CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  const uint32_t seed = static_cast<uint32_t>(std::stoul(args.at(0)));
  const int threads = std::stoi(args.at(1)), calls = std::stoi(args.at(2));
  // Buffers of its own the host may be asked to keep, of up to 32 MiB.
  std::vector<IZYNVBuffer*> own;
  std::vector<std::wstring> names;
  std::mt19937 sizes(seed);
  for (int i = 0; i < 6; ++i) {
    IZYNVBuffer* b = nullptr;
    if (CoCreateInstance(CLSID_VBuffer, nullptr, CLSCTX_INPROC_SERVER, IID_IZYNVBuffer,
                         reinterpret_cast<void**>(&b)) != S_OK)
      return 2;
    CComBSTR tag(L"Peer");
    if (b->Create(4096 + sizes() % (32 << 20), tag.m_str) != S_OK) return 3;
    BSTR name = nullptr;
    b->get_Name(&name);
    names.emplace_back(name, SysStringLen(name));
    SysFreeString(name);
    own.push_back(b);
  }
  names.push_back(L"Global\\NoSuchBuffer");
  std::vector<std::thread> running;
  for (int t = 0; t < threads; ++t) running.emplace_back(RandomPeerThread, seed * 131 + t, calls, names);
  for (auto& t : running) t.join();
  for (IZYNVBuffer* b : own) b->Release();
  SetEventNamed((std::wstring(kPeerDone) + std::to_wstring(seed)).c_str());
  return 0;
}

struct HostState {
  long rssKiB = -1, peakKiB = -1;
  size_t descriptors = 0, threads = 0;
};

HostState StateOf(DWORD pid) {
  HostState s;
  const std::string proc = "/proc/" + std::to_string(pid);
  std::ifstream status(proc + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) s.rssKiB = std::stol(line.substr(6));
    if (line.rfind("VmHWM:", 0) == 0) s.peakKiB = std::stol(line.substr(6));
  }
  std::error_code ec;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(proc + "/fd", ec)) ++s.descriptors;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(proc + "/task", ec)) ++s.threads;
  return s;
}

size_t FilesUnder(const fs::path& folder) {
  size_t n = 0;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(folder, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec))
    ++n;
  return n;
}

// One scan's worth of a well-behaved client: connect, lock, settings, unlock.
HRESULT ScanSteps() {
  HRESULT hr;
  IZYNHAL* hal = Ready(&hr);
  if (!hal) return hr;
  LONG status = 0;
  std::wstring settings;
  if (hr == S_OK) hr = hal->LockScanner(static_cast<LONG>(GetCurrentProcessId()), &status, 60000);
  if (hr == S_OK) hr = Control(hal, ZYNHAL_CC_GET_CURRENT, 0, nullptr, &settings);
  if (hr == S_OK && settings.find(L"<Scanner") == std::wstring::npos) hr = E_UNEXPECTED;
  if (hr == S_OK) hr = hal->UnlockScanner(&status);
  if (hr == S_OK) hr = Control(hal, ZYNHAL_CC_DISCONNECT);
  hal->Release();
  return hr;
}

// A sanitizer slows every byte the peers send and the host takes some ten
// times: their work is cut down there (and their memory not measured).
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

// A member of the scanner group at its whole share: `args[2]` connections
// each send a Control frame of 4 MiB less a byte but its last byte (so each
// is within the user's 192 MiB), say so, and hold them until let go.
// args: the name of its event, the user and group it becomes ("-": a
// session of its own), the connections.
PX_TEST_CHILD(HalShareHolder) {
  setsid();
  if (args.at(1) != "-") {
    const gid_t group = static_cast<gid_t>(std::stoul(args.at(2)));
    if (!px::test::BecomeMember(static_cast<uid_t>(std::stoul(args.at(1))), group))
      return 100;
  }
  const std::vector<uint8_t> frame(4u << 20, 0x5A);
  std::vector<int> held;
  for (int i = 0; i < std::stoi(args.at(3)); ++i) {
    const int fd = ActivatedConnection(PlainClass());
    if (fd < 0) break;
    SendWire(fd, zyn::kControl, frame, frame.size() - 2, static_cast<uint32_t>(frame.size() - 1));
    held.push_back(fd);
  }
  HANDLE holds = OpenEventW(EVENT_MODIFY_STATE | SYNCHRONIZE, FALSE, px::Utf8ToWide(args.at(0)).c_str());
  HANDLE go = OpenEventW(SYNCHRONIZE, FALSE, L"Global\\HalShareHoldersGo");
  if (!holds || !go || !SetEvent(holds)) return 2;
  if (WaitForSingleObject(go, kChildReadyMs) != WAIT_OBJECT_0) return 3;
  for (int fd : held) close(fd);
  return held.empty() ? 4 : 0;
}

// Six members of the group each at their whole share (forty frames of
// 4 MiB less a byte, each within the user's share, 1 GB sent in all):
// the host holds no more than all peers together may make it hold, and
// another user still scans meanwhile.
TEST_F(HostDaemon, SixMembersAtTheirSharesLeaveTheHostBoundedAndAScanGoing) {
  gid_t group = 0;
  const bool otherAccounts = OtherUsersCanPlay(&group);
  ASSERT_EQ(ScanSteps(), S_OK);
  const std::vector<DWORD> hosts = hosttest::HostCopyProcesses("JW_PX480n_0000_2");
  ASSERT_EQ(hosts.size(), 1u);
  const HostState base = StateOf(hosts[0]);
  HANDLE go = CreateEventW(nullptr, TRUE, FALSE, L"Global\\HalShareHoldersGo");
  std::vector<pid_t> holders;
  std::vector<HANDLE> holding;
  for (int i = 0; i < 6; ++i) {
    const std::string name = "Global\\HalShareHolds" + std::to_string(i);
    holding.push_back(CreateEventW(nullptr, TRUE, FALSE, px::Utf8ToWide(name).c_str()));
    holders.push_back(px::test::StartChild("HalShareHolder", {name, otherAccounts ? std::to_string(5201 + i) : "-",
                                                              std::to_string(group), kSanitized ? "4" : "40"}));
  }
  for (HANDLE h : holding) EXPECT_EQ(WaitForSingleObject(h, kChildReadyMs), WAIT_OBJECT_0);
  const HostState full = StateOf(hosts[0]);
  EXPECT_EQ(ScanSteps(), S_OK);
  SetEvent(go);
  for (pid_t h : holders) EXPECT_EQ(px::test::WaitChild(h), 0);
  const HostState after = StateOf(hosts[0]);
  std::printf("host: resident %ld KiB before six members at their shares, %ld KiB with them, peak %ld KiB\n",
              base.rssKiB, full.rssKiB, after.peakKiB);
  if (!kSanitized) {
    const long bound = static_cast<long>(px::PeerQuotaLimits{}.bytesInAll / 1024);
    EXPECT_LE(after.peakKiB - base.rssKiB, bound + 100 * 1024);
  }
  for (HANDLE h : holding) CloseHandle(h);
  CloseHandle(go);
}

// What the host holds after peers of other users that say anything have
// come and gone (some at their whole shares, some that stop reading their
// replies): no more memory, descriptors, threads or files than before (with
// room for what settles late), and at no moment more memory than all peers
// together may make it hold; this user scans meanwhile.  Each run draws a
// seed of its own and says it first; PX_RANDOM_PEER_SEED repeats a run.
TEST_F(HostDaemon, ARandomPeerLeavesTheHostAsItFoundIt) {
  const char* seedText = std::getenv("PX_RANDOM_PEER_SEED");
  const uint32_t seed = seedText ? static_cast<uint32_t>(std::stoul(seedText)) : std::random_device{}();
  std::printf("random peers: seed %u (PX_RANDOM_PEER_SEED=%u repeats this run)\n", seed, seed);
  std::fflush(stdout);
  RecordProperty("seed", std::to_string(seed));
  SCOPED_TRACE("seed " + std::to_string(seed));
  gid_t group = 0;
  const bool otherAccounts = OtherUsersCanPlay(&group);
  ASSERT_EQ(ScanSteps(), S_OK);
  const std::vector<DWORD> hosts = hosttest::HostCopyProcesses("JW_PX480n_0000_2");
  ASSERT_EQ(hosts.size(), 1u);
  const DWORD host = hosts[0];
  const HostState base = StateOf(host);
  // The host may open what its bounds need: 512 of its own, two a
  // connection (256) and the 2,048 its peers may hold, as far as the hard
  // limit goes.
  std::ifstream limits("/proc/" + std::to_string(host) + "/limits");
  for (std::string line; std::getline(limits, line);) {
    if (line.rfind("Max open files", 0) != 0) continue;
    std::istringstream fields(line.substr(14));
    std::string soft, hard;
    fields >> soft >> hard;
    if (hard != "unlimited") {
      EXPECT_GE(std::stoul(soft), std::min(3072ul, std::stoul(hard))) << line;
    }
  }
  const size_t baseFiles = FilesUnder(px::test::Root() / "kernel");

  // Three users, six connections at a time each, sixty calls a connection
  // (three and twenty under a sanitizer).
  constexpr int kPeers = 3;
  std::vector<pid_t> peers;
  std::vector<HANDLE> done;
  for (int i = 0; i < kPeers; ++i) {
    const uint32_t peerSeed = seed + static_cast<uint32_t>(i) * 7919u;
    // Made here first, so the peer's word outlives the peer.
    done.push_back(CreateEventW(nullptr, TRUE, FALSE, (std::wstring(kPeerDone) + std::to_wstring(peerSeed)).c_str()));
    const std::string uid = otherAccounts ? std::to_string(5101 + i) : "-";
    peers.push_back(px::test::StartChild("HalRandomPeer", {std::to_string(peerSeed), kSanitized ? "3" : "6",
                                                           kSanitized ? "20" : "60", uid, std::to_string(group)}));
  }
  EXPECT_EQ(ScanSteps(), S_OK);
  EXPECT_EQ(ScanSteps(), S_OK);
  for (size_t i = 0; i < peers.size(); ++i) {
    const bool finished = WaitForSingleObject(done[i], kChildReadyMs) == WAIT_OBJECT_0;
    if (!finished) kill(peers[i], SIGKILL);
    EXPECT_EQ(px::test::WaitChild(peers[i]), 0) << "peer " << i;
    CloseHandle(done[i]);
    ASSERT_TRUE(finished) << "peer " << i;
  }
  EXPECT_EQ(ScanSteps(), S_OK);

  // The peers' connections end on the host's side in their own time.
  HostState after = StateOf(host);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while ((after.descriptors > base.descriptors + 4 || after.threads > base.threads + 2) &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    after = StateOf(host);
  }
  EXPECT_LE(after.descriptors, base.descriptors + 4);
  EXPECT_LE(after.threads, base.threads + 2);
  EXPECT_LE(FilesUnder(px::test::Root() / "kernel"), baseFiles + 4);
  // All peers together hold at most 320 MiB; the rest is room for the
  // allocator and the threads.  A sanitizer keeps freed memory a while (and
  // ThreadSanitizer shadows every byte several times over): its peak says
  // little.
  const long kPeakRoomKiB = static_cast<long>(px::PeerQuotaLimits{}.bytesInAll / 1024) + 100 * 1024;
  std::printf("host: resident %ld KiB before the peers, peak %ld KiB, %ld KiB after; descriptors %zu before, %zu after\n",
              base.rssKiB, after.peakKiB, after.rssKiB, base.descriptors, after.descriptors);
  if (!kSanitized) {
    EXPECT_LE(after.peakKiB - base.rssKiB, kPeakRoomKiB);
  }
  // Nothing stays but what the allocator keeps (up to 2 MiB an arena, and
  // eighteen connections at a time may have made as many).
  EXPECT_LE(after.rssKiB - base.rssKiB, kSanitized ? 2 * kPeakRoomKiB : 48 * 1024);
  HRESULT hr;
  IZYNHAL* still = Activate(PlainClass(), &hr);
  ASSERT_EQ(hr, S_OK);
  EXPECT_EQ(Control(still, 36), S_OK);
  still->Release();
}
