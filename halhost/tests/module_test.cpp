// The module's scanner list: the purge of objects whose owner process has
// ended (real child processes), references that keep a purged object for
// the call that runs in it, notifications that do not wait behind a lock
// wait, and the button-polling requests.
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include "HALControlCodes.h"
#include "HALHostService.h"
#include "HostTestSupport.h"
#include "lldcore/LLDControlCodes.h"
#include "ZYNHALScannerClass.h"
#include "platform/clock.h"
#include "px_test.h"

PX_TEST_CHILD(HalSleeper) {
  for (;;) Sleep(60000);
  return 0;
}

namespace {

using haltest::FakeLLD;
typedef CComObject<kPD_CLS_CZYNHALSCANNER_0> HostObject;
constexpr HRESULT kStillWaiting = static_cast<HRESULT>(0x8000000Au);

using px::test::WaitUntil;

// The module, with a look at its list locks from another thread.
struct ProbedModule : CZYNHALScannerServiceModule {
  // Whether another thread could take both list locks now.
  bool ListLocksFree() {
    bool free = false;
    std::thread([&] {
      if (!TryEnterCriticalSection(&m_csScannerList)) return;
      free = TryEnterCriticalSection(&m_csButtonDisable);
      if (free) LeaveCriticalSection(&m_csButtonDisable);
      LeaveCriticalSection(&m_csScannerList);
    }).join();
    return free;
  }
};

class ModuleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    px::SetActiveConsoleSessionId(px::CurrentSessionId());
    HostIdentity().devicePath = haltest::kDevicePath;
    HostIdentity().lldFileName = haltest::kFakeLLD;
  }
  void TearDown() override {
    for (HostObject* o : m_objects) o->Release();
    if (m_child > 0) {
      kill(m_child, SIGKILL);
      px::test::WaitChild(m_child);
    }
  }
  // A host COM object made here, whose client is process `peer`.
  HostObject* Make(DWORD peer) {
    HostObject* o = nullptr;
    EXPECT_EQ(HostObject::CreateInstance(&o), S_OK);
    o->AddRef();
    o->Scanner()->SetPeer(peer, OpenProcess(SYNCHRONIZE, FALSE, peer), 0, false);
    m_objects.push_back(o);
    return o;
  }
  static HRESULT Control(IZYNHAL* o, LONG code, DWORD pid = 0) {
    haltest::Variant in = haltest::Variant::UI4(pid), out;
    BSTR text = nullptr;
    HRESULT hr = o->Control(code, nullptr, &text, &in.v, &out.v);
    SysFreeString(text);
    return hr;
  }
  DWORD StartSleeper() {
    m_child = px::test::StartChild("HalSleeper");
    return static_cast<DWORD>(m_child);
  }
  void KillSleeper() {
    kill(m_child, SIGKILL);
    px::test::WaitChild(m_child);
    m_child = 0;
  }

  ProbedModule m_module;
  FakeLLD m_lld;
  std::vector<HostObject*> m_objects;
  pid_t m_child = 0;
};

TEST_F(ModuleTest, DeadOwnersGoWithTheirButtonRequests) {
  ScannerRef service = ScannerRef::Adopt(
      new CZYNHALScanner(&m_module, haltest::kDevicePath, haltest::kFakeLLD, L"", true));
  m_module.SetServiceScanner(service);
  const DWORD child = StartSleeper();
  const DWORD self = GetCurrentProcessId();

  // Two objects of the child, both with button requests; one of the child
  // that never named an owner; one of this process.
  HostObject* a = Make(child);
  HostObject* b = Make(child);
  HostObject* c = Make(child);
  HostObject* d = Make(self);
  for (HostObject* o : {a, b}) {
    ASSERT_EQ(Control(o, ZYNHAL_CC_SET_PROCESS_ID, child), S_OK);
    ASSERT_EQ(Control(o, ZYNHAL_CC_DISABLE_BUTTON_THREAD, child), S_OK);
  }
  ASSERT_EQ(Control(d, ZYNHAL_CC_SET_PROCESS_ID, self), S_OK);
  // A second request from one scanner keeps one entry.
  ASSERT_EQ(Control(a, ZYNHAL_CC_DISABLE_BUTTON_THREAD, child), S_OK);
  EXPECT_EQ(m_module.ButtonRequestsForTests().size(), 2u);
  EXPECT_FALSE(service->GetButtonPollingEnabled());

  // While the child lives nothing goes.
  m_module.PurgeDeadOwners();
  EXPECT_EQ(m_module.ScannersForTests().size(), 4u);

  KillSleeper();
  m_module.PurgeDeadOwners();
  const auto left = m_module.ScannersForTests();
  ASSERT_EQ(left.size(), 2u);
  EXPECT_EQ(left[0], c->Scanner().get());
  EXPECT_EQ(left[1], d->Scanner().get());
  EXPECT_TRUE(m_module.ButtonRequestsForTests().empty());
  EXPECT_TRUE(service->GetButtonPollingEnabled());
  // The purged objects' forwarders answer E_FAIL.
  LONG status = 0;
  EXPECT_EQ(a->LockScanner(static_cast<LONG>(child), &status, 0), E_FAIL);
  EXPECT_EQ(Control(b, 36), E_FAIL);
  EXPECT_EQ(Control(c, 36), S_OK);
  m_module.SetServiceScanner(ScannerRef());
}

TEST_F(ModuleTest, APurgedObjectLivesUntilTheCallInItReturns) {
  const DWORD child = StartSleeper();
  HostObject* a = Make(child);
  ASSERT_EQ(Control(a, ZYNHAL_CC_CONNECT), S_OK);
  ASSERT_EQ(Control(a, ZYNHAL_CC_SET_PROCESS_ID, child), S_OK);
  LONG status = 0;
  ASSERT_EQ(a->Scanner()->raw_LockScanner(static_cast<LONG>(child), &status, 10), S_OK);

  // A call in flight holds its reference.
  ScannerRef inCall = a->Scanner();
  KillSleeper();
  m_lld.Reset();
  m_module.PurgeDeadOwners();
  EXPECT_TRUE(m_module.ScannersForTests().empty());
  EXPECT_TRUE(m_lld.Calls().empty());
  haltest::Variant none;
  BSTR text = nullptr;
  EXPECT_EQ(inCall->raw_Control(36, nullptr, &text, &none.v, &none.v), S_OK);
  // The call returns: the object gives the scanner back.
  inCall = ScannerRef();
  EXPECT_EQ(m_lld.Codes(), (std::vector<DWORD>{LLD_CC_UNLOCK, LLD_CC_CLOSE}));
}

TEST_F(ModuleTest, ALockWaitHoldsUpNoOtherClient) {
  const DWORD self = GetCurrentProcessId();
  HostObject* waiter = Make(self);
  HostObject* other = Make(self);
  for (HostObject* o : {waiter, other}) {
    ASSERT_EQ(Control(o, ZYNHAL_CC_CONNECT), S_OK);
    ASSERT_EQ(Control(o, ZYNHAL_CC_SET_PROCESS_ID, self), S_OK);
  }
  HANDLE release = CreateEventW(nullptr, TRUE, FALSE, kFakeLLDReleaseEvent);
  m_lld.Reset();
  m_lld.Answer(LLD_CC_LOCK, TRUE, 0, 0, 0, false, true);
  std::atomic<HRESULT> locked(kStillWaiting);
  std::thread t([&] {
    LONG status = 0;
    locked = waiter->LockScanner(static_cast<LONG>(self), &status, 60000);
  });
  ASSERT_TRUE(WaitUntil([&] { return !m_lld.Calls().empty(); }));

  // Notifications reach every object, the other client disconnects and
  // goes, while the lock still waits.
  m_module.NotifyAllLLDs(5);
  EXPECT_EQ(Control(other, ZYNHAL_CC_DISCONNECT), S_OK);
  m_objects.pop_back();
  other->Release();
  EXPECT_EQ(m_module.ScannersForTests().size(), 1u);
  EXPECT_EQ(locked.load(), kStillWaiting);
  size_t notified = 0;
  for (const auto& c : m_lld.Calls()) notified += c.code == LLD_CC_SESSION_STATE_CHANGED;
  EXPECT_EQ(notified, 2u);

  SetEvent(release);
  t.join();
  EXPECT_EQ(locked.load(), S_OK);
  CloseHandle(release);
}

TEST_F(ModuleTest, ButtonPollingFollowsTheConsole) {
  ScannerRef service = ScannerRef::Adopt(
      new CZYNHALScanner(&m_module, haltest::kDevicePath, haltest::kFakeLLD, L"", true));
  const DWORD self = GetCurrentProcessId();
  HostObject* a = Make(self);

  // Without a service scanner requests are kept and dropped all the same.
  ASSERT_EQ(Control(a, ZYNHAL_CC_DISABLE_BUTTON_THREAD, self), S_OK);
  EXPECT_EQ(m_module.ButtonRequestsForTests().size(), 1u);
  ASSERT_EQ(Control(a, ZYNHAL_CC_ENABLE_BUTTON_THREAD), S_OK);
  EXPECT_TRUE(m_module.ButtonRequestsForTests().empty());

  m_module.SetServiceScanner(service);
  const DWORD session = px::CurrentSessionId();
  ASSERT_EQ(Control(a, ZYNHAL_CC_DISABLE_BUTTON_THREAD, self), S_OK);
  EXPECT_FALSE(service->GetButtonPollingEnabled());
  px::SetActiveConsoleSessionId(session + 1);
  m_module.NotifyAllLLDs(1);
  EXPECT_TRUE(service->GetButtonPollingEnabled());
  px::SetActiveConsoleSessionId(session);
  m_module.NotifyAllLLDs(1);
  EXPECT_FALSE(service->GetButtonPollingEnabled());
  // Code 34 gives the buttons back at once.
  ASSERT_EQ(Control(a, ZYNHAL_CC_ENABLE_BUTTON_THREAD), S_OK);
  EXPECT_TRUE(service->GetButtonPollingEnabled());
  // The release of an object takes its request with it.
  ASSERT_EQ(Control(a, ZYNHAL_CC_DISABLE_BUTTON_THREAD, self), S_OK);
  m_objects.clear();
  a->Release();
  EXPECT_TRUE(m_module.ButtonRequestsForTests().empty());
  EXPECT_TRUE(service->GetButtonPollingEnabled());
  m_module.SetServiceScanner(ScannerRef());
}

// The service's scanner as the dispatcher meets it: a resume that has taken
// the module's scanner is held at the object's door until the service's
// stop has run, as a control in flight at the stop would be.
HANDLE g_inFlight = nullptr;
HANDLE g_stopDone = nullptr;
std::atomic<bool> g_inCall{false};
std::atomic<bool> g_destroyed{false};
std::atomic<bool> g_destroyedInCall{false};

struct DoorScanner : CZYNHALScanner {
  using CZYNHALScanner::CZYNHALScanner;
  ~DoorScanner() override {
    g_destroyed = true;
    if (g_inCall) g_destroyedInCall = true;
  }
  HRESULT SessionStateChanged(DWORD event) override {
    if (event != kHalEventResumeAutomatic) return CZYNHALScanner::SessionStateChanged(event);
    g_inCall = true;
    SetEvent(g_inFlight);
    WaitForSingleObject(g_stopDone, 30000);
    const HRESULT hr = CZYNHALScanner::SessionStateChanged(event);
    g_inCall = false;
    return hr;
  }
};

TEST_F(ModuleTest, AControlInFlightAtTheStopKeepsTheServiceScanner) {
  g_inFlight = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  g_stopDone = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  {
    ScannerRef service =
        ScannerRef::Adopt(new DoorScanner(&m_module, haltest::kDevicePath, haltest::kFakeLLD, L"", true));
    m_module.SetServiceScanner(service);
    ASSERT_EQ(service->SessionStateChanged(kHalEventArrival), S_OK);
    ASSERT_TRUE(service->HasButtonThread());
  }
  // The dispatcher delivers a resume; the service stops meanwhile.
  std::thread dispatcher([&] { m_module.NotifyAllLLDs(kHalEventResumeAutomatic); });
  ASSERT_EQ(WaitForSingleObject(g_inFlight, 30000), WAIT_OBJECT_0);
  m_module.EndServiceScanner();
  EXPECT_FALSE(m_module.ServiceScanner());
  const size_t afterStop = m_lld.Calls().size();
  SetEvent(g_stopDone);
  dispatcher.join();

  // The resume ran on a live object, which went when it returned, and it
  // started no button thread after the stop: nothing opened the scanner.
  EXPECT_FALSE(g_destroyedInCall.load());
  EXPECT_TRUE(g_destroyed.load());
  const auto calls = m_lld.Calls();
  for (size_t i = afterStop; i < calls.size(); ++i) EXPECT_NE(calls[i].code, LLD_CC_OPEN);
  CloseHandle(g_inFlight);
  CloseHandle(g_stopDone);
}

// A service scanner whose stop lands in the one window a client's giving
// back of the buttons has: while the module hands it the polling state.
std::atomic<ProbedModule*> g_stopWhilePolled{nullptr};
// Set by the scanner's end: -1 not yet, 1 with the module's list locks
// free, 0 under them.
std::atomic<int> g_endedWithLocksFree{-1};

struct StoppedWhilePolledScanner : CZYNHALScanner {
  StoppedWhilePolledScanner(ProbedModule* module)
      : CZYNHALScanner(module, haltest::kDevicePath, haltest::kFakeLLD, L"", true), m_probed(module) {}
  ~StoppedWhilePolledScanner() override { g_endedWithLocksFree = m_probed->ListLocksFree() ? 1 : 0; }
  void SetButtonPollingEnabled(bool enabled) override {
    CZYNHALScanner::SetButtonPollingEnabled(enabled);
    if (ProbedModule* module = g_stopWhilePolled.exchange(nullptr)) module->EndServiceScanner();
  }
  ProbedModule* m_probed;
};

// The service stops while a client's button request goes (code 34, the
// client's release, the purge of an ended client): the service scanner's
// last reference then goes after the module's list locks, since its end
// closes lldcore and unloads it.
TEST_F(ModuleTest, TheServiceScannerStoppedAsARequestGoesEndsOutsideTheListLocks) {
  enum class Way { kCode34, kRelease, kPurge };
  const struct {
    const char* name;
    Way way;
  } rows[] = {{"code 34", Way::kCode34}, {"the client's release", Way::kRelease}, {"the purge", Way::kPurge}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    m_module.SetServiceScanner(ScannerRef::Adopt(new StoppedWhilePolledScanner(&m_module)));
    const DWORD owner = row.way == Way::kPurge ? StartSleeper() : GetCurrentProcessId();
    HostObject* client = Make(owner);
    ASSERT_EQ(Control(client, ZYNHAL_CC_SET_PROCESS_ID, owner), S_OK);
    ASSERT_EQ(Control(client, ZYNHAL_CC_DISABLE_BUTTON_THREAD, owner), S_OK);
    ASSERT_FALSE(m_module.ServiceScanner()->GetButtonPollingEnabled());
    g_endedWithLocksFree = -1;
    g_stopWhilePolled = &m_module;
    switch (row.way) {
      case Way::kCode34:
        EXPECT_EQ(Control(client, ZYNHAL_CC_ENABLE_BUTTON_THREAD, owner), S_OK);
        break;
      case Way::kRelease:
        m_objects.erase(std::find(m_objects.begin(), m_objects.end(), client));
        client->Release();
        break;
      case Way::kPurge:
        KillSleeper();
        m_module.PurgeDeadOwners();
        break;
    }
    EXPECT_EQ(g_stopWhilePolled.load(), nullptr) << "the polling state was never handed on";
    EXPECT_FALSE(m_module.ServiceScanner());
    EXPECT_EQ(g_endedWithLocksFree.load(), 1);
  }
}

TEST_F(ModuleTest, OnlyThePlainConnectCodePurges) {
  const DWORD child = StartSleeper();
  HostObject* dead = Make(child);
  ASSERT_EQ(Control(dead, ZYNHAL_CC_SET_PROCESS_ID, child), S_OK);
  KillSleeper();
  HostObject* a = Make(GetCurrentProcessId());
  // Connect with a value or flag bit set runs without a purge.
  EXPECT_EQ(Control(a, 0x0100 | ZYNHAL_CC_CONNECT), S_OK);
  EXPECT_EQ(Control(a, 0x01000000 | ZYNHAL_CC_CONNECT), S_OK);
  EXPECT_EQ(m_module.ScannersForTests().size(), 2u);
  EXPECT_EQ(Control(a, ZYNHAL_CC_CONNECT), S_OK);
  EXPECT_EQ(m_module.ScannersForTests().size(), 1u);
}

// A minimal outer object for aggregation.
struct Outer : IUnknown {
  IUnknown* inner = nullptr;
  LONG refs = 1;
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** ppv) override {
    if (IsEqualIID(iid, IID_IUnknown)) {
      *ppv = this;
      AddRef();
      return S_OK;
    }
    return inner->QueryInterface(iid, ppv);
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs; }
  ULONG STDMETHODCALLTYPE Release() override { return --refs; }
};

TEST_F(ModuleTest, PlainOrAggregatedWithAConnectionPointNeverFired) {
  IClassFactory* factory = nullptr;
  ASSERT_EQ(kPD_CLS_CZYNHALSCANNER_0::GetClassObject(IID_IClassFactory, reinterpret_cast<void**>(&factory)), S_OK);
  Outer outer;
  ASSERT_EQ(factory->CreateInstance(&outer, IID_IUnknown, reinterpret_cast<void**>(&outer.inner)), S_OK);
  IZYNHAL* hal = nullptr;
  ASSERT_EQ(outer.QueryInterface(IID_IZYNHAL, reinterpret_cast<void**>(&hal)), S_OK);
  EXPECT_EQ(m_module.ScannersForTests().size(), 1u);
  EXPECT_EQ(Control(hal, 36), S_OK);
  hal->Release();

  IZYNHAL* plain = nullptr;
  ASSERT_EQ(factory->CreateInstance(nullptr, IID_IZYNHAL, reinterpret_cast<void**>(&plain)), S_OK);
  IConnectionPointContainer* container = nullptr;
  ASSERT_EQ(plain->QueryInterface(IID_IConnectionPointContainer, reinterpret_cast<void**>(&container)), S_OK);
  IConnectionPoint* point = nullptr;
  EXPECT_EQ(container->FindConnectionPoint(DIID__IZYNHALEvents, &point), S_OK);
  if (point) point->Release();
  container->Release();
  EXPECT_EQ(m_module.ScannersForTests().size(), 2u);

  // Releasing each takes its scanner out of the list.
  outer.inner->Release();
  plain->Release();
  factory->Release();
  EXPECT_TRUE(m_module.ScannersForTests().empty());
}

}  // namespace
