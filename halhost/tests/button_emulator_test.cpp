// Host scanner objects against the emulated scanner and the real lldcore.
// The service scanner's button thread: presses made on the bus reach the
// launcher's events (created here, as the launcher would), and the buttons
// move to a client that asks for them (codes 33 and 34) while it has the
// console, and back when the console goes to another session.  Session
// notifications passed on to a client's handle: one that meets the handle
// in another call (its lock wait here) reaches lldcore once that call ends;
// what lldcore does with a removal shows in its own button thread, whose
// token is free again once the thread has ended.
#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "EmulatedBus.h"
#include "HALControlCodes.h"
#include "HALHostService.h"
#include "HostTestSupport.h"
#include "ZYNHALScannerClass.h"
#include "emulator/BusServer.h"
#include "emulator/Px480nDevice.h"
#include "platform/clock.h"
#include "model/px480n.h"
#include "platform/textconv.h"
#include "px_test.h"

namespace {

typedef CComObject<kPD_CLS_CZYNHALSCANNER_0> HostObject;
constexpr wchar_t kRealLLD[] = L"lldcore.dll";
constexpr HRESULT kStillWaiting = static_cast<HRESULT>(0x8000000Au);

using px::test::WaitUntil;

std::wstring AlnumOf(const std::wstring& text) {
  std::wstring out;
  for (wchar_t c : text)
    if ((c >= L'a' && c <= L'z') || (c >= L'A' && c <= L'Z') || (c >= L'0' && c <= L'9')) out.push_back(c);
  return out;
}

struct LauncherEvent {
  explicit LauncherEvent(const std::wstring& name) : handle(CreateEventW(nullptr, TRUE, FALSE, name.c_str())) {}
  ~LauncherEvent() { CloseHandle(handle); }
  bool IsSet() const { return WaitForSingleObject(handle, 0) == WAIT_OBJECT_0; }
  void Reset() { ResetEvent(handle); }
  HANDLE handle;
};

// The module and its client objects, with the scanner plugged in.
class ClientsOnTheBus : public ::testing::Test {
 protected:
  void SetUp() override {
    px::SetTimeScale(10);
    px::SetActiveConsoleSessionId(px::CurrentSessionId());
    ASSERT_TRUE(m_harness.Started());
    const px::emu::testing::Scanner& scanner = m_harness.Plug();
    m_device = scanner.device;
    m_path = scanner.widePath;
    HostIdentity().devicePath = m_path;
    HostIdentity().lldFileName = kRealLLD;
  }
  void TearDown() override {
    for (HostObject* o : m_objects) o->Release();
    m_harness.Stop();
    px::SetTimeScale(1);
  }
  HostObject* MakeClient() {
    HostObject* o = nullptr;
    EXPECT_EQ(HostObject::CreateInstance(&o), S_OK);
    o->AddRef();
    m_objects.push_back(o);
    return o;
  }
  static HRESULT Control(IZYNHAL* o, LONG code, DWORD value, std::wstring* textOut = nullptr,
                         const wchar_t* textIn = nullptr) {
    haltest::Variant in = haltest::Variant::UI4(value), out;
    CComBSTR xml(textIn);
    BSTR text = nullptr;
    HRESULT hr = o->Control(code, xml.m_str, &text, &in.v, &out.v);
    if (textOut) *textOut = text ? std::wstring(text, SysStringLen(text)) : L"";
    SysFreeString(text);
    return hr;
  }

  px::emu::testing::EmulatedBus m_harness;
  px::emu::BusServer& m_bus = m_harness.Bus();
  std::shared_ptr<px::emu::Px480nDevice> m_device;
  std::wstring m_path;
  CZYNHALScannerServiceModule m_module;
  std::vector<HostObject*> m_objects;
};

// And the service's own scanner with its button thread.
class ButtonsOnTheBus : public ClientsOnTheBus {
 protected:
  void SetUp() override {
    ClientsOnTheBus::SetUp();
    m_service = ScannerRef::Adopt(new CZYNHALScanner(&m_module, m_path, kRealLLD, L"", true));
    m_service->SetFriendlyName(px::model::kFriendlyName);
    m_module.SetServiceScanner(m_service);
    ASSERT_EQ(m_service->SessionStateChanged(0x8000), S_OK);
    ASSERT_TRUE(m_service->HasButtonThread());
  }
  void TearDown() override {
    for (HostObject* o : m_objects) o->Release();
    m_objects.clear();
    m_service->SessionStateChanged(0);
    m_module.SetServiceScanner(ScannerRef());
    m_service = ScannerRef();
    ClientsOnTheBus::TearDown();
  }
  static std::wstring Button(bool simplex, int function) {
    return CZYNHALScanner::LauncherButtonEvent(px::model::kFriendlyName, simplex, function);
  }
  // One button of lldcore's table, taken by a client that holds the lock:
  // 0 none, 1 short, 2 long.
  static DWORD PollButton(IZYNHAL* o, int button) {
    haltest::Variant in, out = haltest::Variant::UI4(0);
    CComBSTR item((L"/Scanner/Buttons/List/Item[@ID=\"Button" + std::to_wstring(button) + L"\"]").c_str());
    BSTR text = nullptr;
    const HRESULT hr = o->Control(ZYNHAL_CC_POLL_BUTTON, item.m_str, &text, &in.v, &out.v);
    SysFreeString(text);
    return hr == S_OK ? out.v.ulVal : 0;
  }

  ScannerRef m_service;
};

TEST_F(ButtonsOnTheBus, PressesReachTheLaunchersEvents) {
  LauncherEvent configure(CZYNHALScanner::LauncherConfigureEvent(px::model::kFriendlyName));
  LauncherEvent duplex0(Button(false, 1));
  LauncherEvent simplex9(Button(true, 1));

  m_device->PressButton(3, /*longPress=*/true, 1);
  EXPECT_TRUE(WaitUntil([&] { return duplex0.IsSet(); }));
  EXPECT_TRUE(configure.IsSet());
  EXPECT_FALSE(simplex9.IsSet());
  configure.Reset();

  m_device->PressButton(2, /*longPress=*/false, 1);
  EXPECT_TRUE(WaitUntil([&] { return simplex9.IsSet(); }));
  EXPECT_FALSE(configure.IsSet());

  // Removal stops the thread; arrival brings it back, and presses count.
  ASSERT_EQ(m_service->SessionStateChanged(0x8004), S_OK);
  EXPECT_FALSE(m_service->HasButtonThread());
  ASSERT_EQ(m_service->SessionStateChanged(0x8000), S_OK);
  simplex9.Reset();
  m_device->PressButton(2, false, 1);
  EXPECT_TRUE(WaitUntil([&] { return simplex9.IsSet(); }));
}

TEST_F(ButtonsOnTheBus, TheButtonsFollowTheClientAtTheConsole) {
  const DWORD self = GetCurrentProcessId();
  const DWORD session = px::CurrentSessionId();
  HostObject* client = MakeClient();
  ASSERT_EQ(Control(client, ZYNHAL_CC_CONNECT, 0), S_OK);
  ASSERT_EQ(Control(client, ZYNHAL_CC_SET_PROCESS_ID, self), S_OK);
  ASSERT_EQ(Control(client, ZYNHAL_CC_DISABLE_BUTTON_THREAD, self), S_OK);
  EXPECT_FALSE(m_service->GetButtonPollingEnabled());
  // Once a cycle has seen it, the service polls no more.
  EXPECT_TRUE(WaitUntil([&] { return m_service->DrainPending(); }));

  // The client polls the press itself; the launcher hears nothing.
  LauncherEvent simplex10(Button(true, 2));
  m_device->PressButton(2, false, 2);
  LONG status = 0;
  ASSERT_EQ(client->LockScanner(static_cast<LONG>(self), &status, 10000), S_OK);
  std::wstring doc;
  EXPECT_TRUE(WaitUntil([&] {
    return Control(client, ZYNHAL_CC_POLL_BUTTONS, 0, &doc) == S_OK && doc.find(L"ID=\"2\"") != std::wstring::npos;
  })) << px::WideToUtf8(doc);
  ASSERT_EQ(client->UnlockScanner(&status), S_OK);
  EXPECT_FALSE(simplex10.IsSet());

  // The console goes to another session: the service polls again.
  px::SetActiveConsoleSessionId(session + 1);
  m_module.NotifyAllLLDs(1);
  EXPECT_TRUE(m_service->GetButtonPollingEnabled());
  EXPECT_TRUE(WaitUntil([&] { return !m_service->DrainPending(); }));
  LauncherEvent duplex2(Button(false, 3));
  m_device->PressButton(3, false, 3);
  EXPECT_TRUE(WaitUntil([&] { return duplex2.IsSet(); }));

  // Back at the console: off again.  A press meanwhile is polled away
  // without an event once the client gives the buttons back.
  px::SetActiveConsoleSessionId(session);
  m_module.NotifyAllLLDs(1);
  EXPECT_FALSE(m_service->GetButtonPollingEnabled());
  EXPECT_TRUE(WaitUntil([&] { return m_service->DrainPending(); }));
  LauncherEvent simplex11(Button(true, 3));
  // Both buttons in one event: the client takes the duplex one, which
  // shows the event in lldcore's table, and leaves the simplex one there.
  m_device->QueueEventRecord({0x80 | 2, 2, 3, 0, 0, 0, 3});
  ASSERT_EQ(client->LockScanner(static_cast<LONG>(self), &status, 10000), S_OK);
  EXPECT_TRUE(WaitUntil([&] { return PollButton(client, 3) != 0; }));
  ASSERT_EQ(client->UnlockScanner(&status), S_OK);
  EXPECT_TRUE(m_service->DrainPending());
  ASSERT_EQ(Control(client, ZYNHAL_CC_ENABLE_BUTTON_THREAD, 0), S_OK);
  EXPECT_TRUE(m_service->GetButtonPollingEnabled());
  EXPECT_TRUE(WaitUntil([&] { return !m_service->DrainPending(); }));
  // A new press counts.  Its event is set after the drained cycle's would
  // have been, had that cycle reported the old press.
  LauncherEvent simplex12(Button(true, 4));
  m_device->PressButton(2, false, 4);
  EXPECT_TRUE(WaitUntil([&] { return simplex12.IsSet(); }));
  EXPECT_FALSE(simplex11.IsSet());
}

// lldcore's token of the scanner's button thread is taken while the thread
// runs; a free token is given back as it was found.
bool ButtonThreadRuns(const std::wstring& path) {
  const std::wstring name = L"Global\\" + AlnumOf(path) + L"_ButtonThreadEvent";
  HANDLE token = OpenEventW(SYNCHRONIZE | EVENT_MODIFY_STATE, FALSE, name.c_str());
  if (token == nullptr) return false;
  const bool free = WaitForSingleObject(token, 0) == WAIT_OBJECT_0;
  if (free) SetEvent(token);
  CloseHandle(token);
  return !free;
}

TEST_F(ClientsOnTheBus, ARemovalDuringALockWaitReachesTheHandleWhenTheWaitEnds) {
  const DWORD self = GetCurrentProcessId();
  HostObject* client = MakeClient();
  ASSERT_EQ(Control(client, ZYNHAL_CC_CONNECT, 0), S_OK);
  ASSERT_EQ(Control(client, ZYNHAL_CC_SET_PROCESS_ID, self), S_OK);
  ASSERT_TRUE(ButtonThreadRuns(m_path));

  // Another program holds the scanner through the lock it shares with
  // lldcore (as the classic driver does): the client's lock waits.
  HANDLE shared = CreateEventW(nullptr, FALSE, TRUE, (L"YTHjl7940BDDBMZ" + AlnumOf(m_path)).c_str());
  ASSERT_NE(shared, nullptr);
  ASSERT_EQ(WaitForSingleObject(shared, 0), WAIT_OBJECT_0);
  std::atomic<HRESULT> locked(kStillWaiting);
  std::thread waiter([&] {
    // A lock that meets the handle in the test's own call below answers
    // 170 at once; the client tries again, as clients do.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    HRESULT hr;
    do {
      LONG status = 0;
      hr = client->LockScanner(static_cast<LONG>(self), &status, 600000);
    } while (hr == HAL_E_BUSY && std::chrono::steady_clock::now() < deadline);
    locked = hr;
  });
  // The handle is in its lock call: lldcore answers another call on it
  // "in use", which code 8 reports as 170.
  ASSERT_TRUE(
      WaitUntil([&] { return Control(client, ZYNHAL_CC_SET_CURRENT, 0, nullptr, L"<Scanner/>") == HAL_E_BUSY; }));

  // The scanner goes; the service passes the removal on while the handle
  // still waits.
  m_bus.Unplug(px::WideToUtf8(m_path));
  m_module.NotifyAllLLDs(kHalEventRemovalComplete);
  EXPECT_EQ(locked.load(), kStillWaiting);
  EXPECT_TRUE(ButtonThreadRuns(m_path));

  // The other program lets go: the lock call ends, and the handle hears
  // the removal then (it ends lldcore's button thread).
  SetEvent(shared);
  waiter.join();
  EXPECT_EQ(locked.load(), S_OK);
  EXPECT_FALSE(ButtonThreadRuns(m_path));
  LONG status = 0;
  EXPECT_EQ(client->UnlockScanner(&status), S_OK);
  EXPECT_EQ(Control(client, ZYNHAL_CC_DISCONNECT, 0), S_OK);
  CloseHandle(shared);
}

}  // namespace
