// How long each front end waits for a scanner another application holds,
// and what it says then, through the whole stack in real processes
// (emulator daemon, host service, the front end, the holder).  The holders
// are of each kind that can keep the scanner: lldcore loaded by another
// program, the classic driver (its device lock, taken by name) and a job of
// the host.  Every process runs on one clock, sped up, so the 10 s of the
// launcher's data source pass in a fraction of that.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "DeviceLockTaker.h"
#include "LLDClient.h"
#include "ProcessChain.h"
#include "ScannerHolder.h"
#include "common/DeviceLockName.h"
#include "lldcore/LLDControlCodes.h"
#include "platform/clock.h"
#include "platform/process.h"
#include "platform/sync.h"
#include "platform/textconv.h"
#include "platform/winreg.h"
#include "px_test.h"

namespace {

namespace fs = std::filesystem;
using chain::Slurp;

const fs::path kBin = fs::path(PX480N_LAUNCHER).parent_path();
// Every process of the test runs its clock this many times faster.
constexpr double kScale = 2;

PX_TEST_CHILD(in_use_host_job) { return holdtest::HoldScanner(args); }

PX_TEST_CHILD(in_use_device_lock) { return holdtest::TakeDeviceLock(args); }

// Another program that drives the scanner through lldcore: it opens and
// locks the scanner, says so, and keeps it until the parent lets go.
PX_TEST_CHILD(in_use_lldcore) {
  HANDLE held = OpenEventW(EVENT_MODIFY_STATE, FALSE, holdtest::kHolderHeld);
  HANDLE letGo = OpenEventW(SYNCHRONIZE, FALSE, holdtest::kHolderLetGo);
  if (!held || !letGo) return 2;
  px::SetCurrentSessionId(0);  // the host's namespace, where its locks are
  pxscan::LLDClient lld;
  std::string error;
  if (!lld.Load(L"lldcore.dll", &error)) return 3;
  std::wstring list;
  if (!lld.Control(0, LLD_CC_GET_DEVICE_LIST, nullptr, &list).ok) return 4;
  const std::vector<std::wstring> paths = pxscan::ParseDeviceList(list);
  if (paths.empty()) return 5;
  uint64_t handle = 0;
  SIZE_T size = sizeof(handle);
  if (!lld.Control(0, LLD_CC_OPEN, &paths[0], nullptr, nullptr, 0, &handle, &size).ok) return 6;
  // The host's button poll may hold the scanner for a moment.
  DWORD timeout = 10000;
  if (!lld.Control(handle, LLD_CC_LOCK, nullptr, nullptr, &timeout, sizeof(timeout)).ok) return 7;
  SetEvent(held);
  const DWORD let = WaitForSingleObject(letGo, 600000);
  lld.Control(handle, LLD_CC_UNLOCK);
  lld.Control(handle, LLD_CC_CLOSE);
  return let == WAIT_OBJECT_0 ? 0 : 8;
}

class InUseWaits : public ::testing::Test {
 protected:
  void SetUp() override {
    px::SetTimeScale(kScale);  // exported: the stack and every child follow
    const std::string failed = chain::StartLauncherStack(m_stack, kBin, px::test::Root(),
                                                         "[F1]\nresolution=200\ntype=grey\nwidth=8.5\nlength=2\n");
    ASSERT_TRUE(failed.empty()) << failed;
    // A front end that got the scanner would meet an empty feeder, not scan.
    ASSERT_EQ(m_stack.Ctl({"clear-feeder"}), 0);
    m_keys = pxscan::FindScannerClassKeys();
    ASSERT_FALSE(m_keys.empty());
    m_held = CreateEventW(nullptr, TRUE, FALSE, holdtest::kHolderHeld);
    m_letGo = CreateEventW(nullptr, TRUE, FALSE, holdtest::kHolderLetGo);
    m_lockTaken = CreateSemaphoreW(nullptr, 0, 1, holdtest::kDeviceLockTaken);
    ASSERT_TRUE(m_held && m_letGo && m_lockTaken);
  }
  void TearDown() override {
    m_stack.Stop();
    CloseHandle(m_held);
    CloseHandle(m_letGo);
    CloseHandle(m_lockTaken);
    px::SetTimeScale(1);
  }
  std::string DeviceLock() const {
    wchar_t path[512] = {};
    DWORD size = sizeof path;
    RegGetValueW(HKEY_LOCAL_MACHINE, m_keys[0].path.c_str(), L"SymbolicName", RRF_RT_REG_SZ, nullptr, path, &size);
    return px::WideToUtf8(L"Global\\" + DeviceLockName(kDeviceLockPrefix, path));
  }

  chain::Stack m_stack{kBin, PX_INSTALL_HOST};
  std::vector<pxscan::ScannerClassKey> m_keys;
  HANDLE m_held = nullptr;
  HANDLE m_letGo = nullptr;
  HANDLE m_lockTaken = nullptr;
};

// Each front end waits as long as its option or its document says, counted
// from its start, then says the scanner is in use.  The waits are the
// caller's: lldcore's open in the host, which has read the scanner before,
// does not wait in front of the lock, and the second of lldcore's two locks
// waits only what is left of the caller's time-out.
TEST_F(InUseWaits, EveryFrontEndWaitsWhatItSaysThenSaysInUse) {
  struct Holder {
    const char* name;
    std::function<pid_t()> start;  // answers once the holder has the scanner
    bool killed;                   // let go by ending it
  };
  const Holder holders[] = {
      {"lldcore in another program",
       [&] {
         const pid_t pid = px::test::StartChild("in_use_lldcore", {});
         EXPECT_EQ(WaitForSingleObject(m_held, 120000), WAIT_OBJECT_0);
         return pid;
       },
       false},
      {"the classic driver's device lock",
       [&] {
         const pid_t pid = px::test::StartChild("in_use_device_lock", {DeviceLock()});
         EXPECT_EQ(WaitForSingleObject(m_lockTaken, 120000), WAIT_OBJECT_0);
         return pid;
       },
       true},
      {"a job of the host",
       [&] {
         const pid_t pid = px::test::StartChild(
             "in_use_host_job",
             {px::WideToUtf8(m_keys[0].inprocClass), px::WideToUtf8(m_keys[0].halClass), "lock", "until"});
         EXPECT_EQ(WaitForSingleObject(m_held, 120000), WAIT_OBJECT_0);
         return pid;
       },
       false},
  };
  struct FrontEnd {
    const char* name;
    std::vector<std::string> args;
    DWORD waitMs;  // what its option or its document says
    int exitCode;
    const char* says;
  };
  const std::string out = (px::test::Root() / "scans").string();
  const FrontEnd frontEnds[] = {
      {"px480n-scan through the host", {PX480N_SCAN, "-q", "--lock-timeout", "1000", "-o", out}, 1000, 3,
       "the scanner is in use by another application"},
      {"px480n-scan --driver lldcore",
       {PX480N_SCAN, "-q", "--driver", "lldcore", "--lock-timeout", "1000", "-o", out}, 1000, 3,
       "The scanner is in use by another application. (error 0x8008)"},
      {"px480n-launcher scan, through the data source (10 s)", {PX480N_LAUNCHER, "scan", "-o", out}, 10000, 1,
       "KFHARDWARE_STATUS_DRIVERBUSY: the scanner is in use by another application"},
  };
  for (const Holder& holder : holders) {
    SCOPED_TRACE(holder.name);
    ResetEvent(m_held);
    ResetEvent(m_letGo);
    const pid_t pid = holder.start();
    for (const FrontEnd& front : frontEnds) {
      SCOPED_TRACE(front.name);
      const auto start = std::chrono::steady_clock::now();
      const int code = chain::Run(front.args, "front");
      const double tookMs =
          std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count() * kScale;
      const std::string said = Slurp(px::test::Root() / "front.out") + Slurp(px::test::Root() / "front.err");
      EXPECT_EQ(code, front.exitCode) << said;
      EXPECT_NE(said.find(front.says), std::string::npos) << said;
      // Of the clock, with room for starting the program on a loaded
      // machine; a wait started afresh behind another (lldcore's open in
      // front of the lock, a second lock's own full time-out) makes it at
      // least 9 s longer than asked.
      std::printf("%s, %s: %.0f ms of the clock (%u asked)\n", holder.name, front.name, tookMs, front.waitMs);
      EXPECT_GE(tookMs, front.waitMs);
      EXPECT_LT(tookMs, front.waitMs + 8000) << said;
    }
    if (holder.killed) {
      kill(pid, SIGKILL);
      px::test::WaitChild(pid);
    } else {
      SetEvent(m_letGo);
      EXPECT_EQ(px::test::WaitChild(pid), 0);
    }
  }
}

}  // namespace
