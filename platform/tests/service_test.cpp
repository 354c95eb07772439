// The service manager and service programs: a child entry of this test
// program stands in for the host service, started through the manager with
// the command line its ImagePath holds.  It writes every call it sees to a
// trace file in the root, which the tests read.
#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <signal.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "../src/access.h"
#include "../src/service_internal.h"
#include "platform/root.h"
#include "platform/clock.h"
#include "platform/com.h"
#include "platform/console.h"
#include "platform/guid.h"
#include "platform/module.h"
#include "platform/eventlog.h"
#include "platform/process.h"
#include "platform/setupapi.h"
#include "platform/sync.h"
#include "platform/textconv.h"
#include "platform/usbbus.h"
#include "platform/winreg.h"
#include "platform/winsvc.h"
#include "px_test.h"
#include "px_test_layout.h"

PX_TEST_ON_AN_ADMINISTERED_MACHINE();

namespace {

using namespace std::chrono_literals;

// ---- The test service -------------------------------------------------------

struct HostOptions {
  std::string name = "PxTestSvc";
  DWORD accept = SERVICE_ACCEPT_STOP;
  int slowMs = 0;
  bool notify = false;
  bool noHandler = false;
  bool giveUp = false;  // returns after registering, before running
  bool refusePeers = false;
  int lingerMs = 0;     // the process ends this long after its dispatcher returned
  bool crashAfter = false;  // the process dies on SIGABRT after its dispatcher returned
  bool gate = false;        // starts its dispatcher once GatePath(name) exists
  bool pauses = false;      // reports SERVICE_PAUSED at a pause, SERVICE_RUNNING at a continue
  bool stoppedFirst = false;  // its status begins as SERVICE_STOPPED, as an ATL service module's does
  bool holdStart = false;     // between its handler's registration and its first report until
                              // StartGatePath(name) exists
  DWORD stopFirst = 0;        // reports SERVICE_STOPPED with this exit code first, and returns
};

HostOptions g_host;
DWORD g_dispatcherThread = 0;
HANDLE g_stop = nullptr;
// The status and its handle: ServiceMain's thread sets them, the handler
// reports the status again at an interrogate, which may come as soon as
// the handler is registered.
std::mutex g_statusLock;
SERVICE_STATUS_HANDLE g_status = nullptr;
SERVICE_STATUS g_current{};
std::atomic<int> g_inHandler{0};
std::vector<std::string> g_imageArgs;

// A user-defined control on which the test service's process ends at once.
constexpr DWORD kControlExitUnreported = 250;

std::string TracePath(const std::string& name) { return (px::test::Root() / ("trace-" + name + ".txt")).string(); }

// The file a service with the `gate` option waits for before it starts its
// dispatcher: until it is there, the service shows SERVICE_START_PENDING,
// its process recorded and its control socket not up yet.
std::string GatePath(const std::string& name) { return (px::test::Root() / ("gate-" + name)).string(); }
// The file a service with the `holdstart` option waits for between its
// handler's registration and its first report.
std::string StartGatePath(const std::string& name) { return (px::test::Root() / ("startgate-" + name)).string(); }

// One line per call, appended in one write so lines never mix.
void Trace(const std::string& line) {
  int fd = ::open(TracePath(g_host.name).c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  std::string text = line + "\n";
  if (fd >= 0 && write(fd, text.data(), text.size()) < 0) {
  }
  if (fd >= 0) close(fd);
}

void Report(DWORD state, DWORD exitCode = 0) {
  std::lock_guard hold(g_statusLock);
  g_current.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  g_current.dwCurrentState = state;
  g_current.dwControlsAccepted = state == SERVICE_RUNNING || state == SERVICE_PAUSED ? g_host.accept : 0;
  g_current.dwWin32ExitCode = exitCode;
  g_current.dwCheckPoint = state == SERVICE_RUNNING ? 7 : 0;  // seen again by interrogate
  SetServiceStatus(g_status, &g_current);
}

DWORD HandlerEx(DWORD control, DWORD type, LPVOID data, LPVOID context) {
  int overlap = g_inHandler.fetch_add(1);
  std::ostringstream line;
  line << "ctl=" << control << " type=" << std::hex << type << std::dec
       << " onDispatcher=" << (GetCurrentThreadId() == g_dispatcherThread) << " overlap=" << overlap
       << " context=" << (context == &g_host);
  if (control == SERVICE_CONTROL_DEVICEEVENT && data) {
    auto* b = static_cast<DEV_BROADCAST_DEVICEINTERFACE_W*>(data);
    wchar_t guid[40] = {};
    StringFromGUID2(b->dbcc_classguid, guid, 40);
    line << " class=" << px::WideToUtf8(guid) << " name=" << px::WideToUtf8(b->dbcc_name);
  }
  if (control == SERVICE_CONTROL_SESSIONCHANGE && data) {
    line << " session=" << static_cast<WTSSESSION_NOTIFICATION*>(data)->dwSessionId
         << " console=" << WTSGetActiveConsoleSessionId();
  }
  if (g_host.slowMs) std::this_thread::sleep_for(std::chrono::milliseconds(g_host.slowMs));
  Trace(line.str());
  DWORD result = 0;
  switch (control) {
    case SERVICE_CONTROL_STOP:
      Report(SERVICE_STOP_PENDING);
      SetEvent(g_stop);
      break;
    case SERVICE_CONTROL_INTERROGATE: {
      std::lock_guard hold(g_statusLock);
      SetServiceStatus(g_status, &g_current);
      break;
    }
    case SERVICE_CONTROL_SHUTDOWN:
      SetEvent(g_stop);
      break;
    case SERVICE_CONTROL_PAUSE:
    case SERVICE_CONTROL_CONTINUE:
      if (g_host.pauses) Report(control == SERVICE_CONTROL_PAUSE ? SERVICE_PAUSED : SERVICE_RUNNING);
      break;
    case SERVICE_CONTROL_DEVICEEVENT:
    case SERVICE_CONTROL_POWEREVENT:
    case SERVICE_CONTROL_SESSIONCHANGE:
      break;
    case kControlExitUnreported:
      _exit(5);  // as a program that falls over without a word
    default:
      result = control >= 128 ? NO_ERROR : ERROR_CALL_NOT_IMPLEMENTED;
  }
  g_inHandler.fetch_sub(1);
  return result;
}

void WINAPI ServiceMain(DWORD argc, LPWSTR* argv) {
  std::string args, image;
  for (DWORD i = 0; i < argc; ++i) args += (i ? "|" : "") + px::WideToUtf8(argv[i]);
  for (size_t i = 0; i < g_imageArgs.size(); ++i) image += (i ? "|" : "") + g_imageArgs[i];
  Trace("main args=" + args + " image=" + image + " session=" + std::to_string(px::CurrentSessionId()) +
        " pid=" + std::to_string(getpid()));
  if (g_host.noHandler) return;
  {
    std::lock_guard hold(g_statusLock);
    g_status = RegisterServiceCtrlHandlerExW(argv[0], HandlerEx, &g_host);
  }
  if (!g_status) {
    Trace("register-failed=" + std::to_string(GetLastError()));
    return;
  }
  if (g_host.giveUp) return;  // as a host whose device notification failed
  if (g_host.stopFirst) {
    // As a host whose console handler could not be installed.
    Report(SERVICE_STOPPED, g_host.stopFirst);
    return;
  }
  // Bounded, so that a test that fails first leaves no process behind.
  for (int waited = 0; g_host.holdStart && waited < 60000 && !std::filesystem::exists(StartGatePath(g_host.name));
       ++waited)
    std::this_thread::sleep_for(1ms);
  g_stop = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  HDEVNOTIFY notify = nullptr;
  if (g_host.notify) {
    DEV_BROADCAST_DEVICEINTERFACE_W filter{};
    filter.dbcc_size = sizeof filter;
    filter.dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
    filter.dbcc_classguid = GUID_DEVINTERFACE_IMAGE;
    notify = RegisterDeviceNotificationW(g_status, &filter, DEVICE_NOTIFY_SERVICE_HANDLE);
    if (!notify) Trace("notify-failed=" + std::to_string(GetLastError()));
  }
  std::printf("service %s running\n", g_host.name.c_str());
  std::fflush(stdout);
  Report(SERVICE_RUNNING);
  WaitForSingleObject(g_stop, INFINITE);
  if (notify) UnregisterDeviceNotification(notify);
  Report(SERVICE_STOPPED);
}

HostOptions ParseHost(const std::vector<std::string>& args) {
  HostOptions o;
  for (const std::string& a : args) {
    if (a.rfind("name=", 0) == 0) o.name = a.substr(5);
    if (a.rfind("accept=", 0) == 0) o.accept = std::stoul(a.substr(7), nullptr, 0);
    if (a.rfind("slow=", 0) == 0) o.slowMs = std::stoi(a.substr(5));
    if (a == "notify") o.notify = true;
    if (a == "nohandler") o.noHandler = true;
    if (a == "giveup") o.giveUp = true;
    if (a == "refuse") o.refusePeers = true;
    if (a.rfind("linger=", 0) == 0) o.lingerMs = std::stoi(a.substr(7));
    if (a == "crashafter") o.crashAfter = true;
    if (a == "gate") o.gate = true;
    if (a == "pauses") o.pauses = true;
    if (a == "stoppedfirst") o.stoppedFirst = true;
    if (a == "holdstart") o.holdStart = true;
    if (a.rfind("stopfirst=", 0) == 0) o.stopFirst = std::stoul(a.substr(10));
  }
  return o;
}

PX_TEST_CHILD(svc_host) {
  g_host = ParseHost(args);
  g_imageArgs = args;
  g_dispatcherThread = GetCurrentThreadId();
  if (g_host.stoppedFirst) g_current = SERVICE_STATUS{SERVICE_WIN32_OWN_PROCESS, SERVICE_STOPPED, 0, 0, 0, 0, 0};
  if (g_host.refusePeers) px::SetForeignPeersForTests(true);
  // Bounded, so that a test that fails before it opens the gate leaves no
  // process behind.
  for (int waited = 0; g_host.gate && waited < 60000 && !std::filesystem::exists(GatePath(g_host.name)); ++waited)
    std::this_thread::sleep_for(1ms);
  std::wstring name = px::Utf8ToWide(g_host.name);
  SERVICE_TABLE_ENTRYW table[] = {{name.data(), ServiceMain}, {nullptr, nullptr}};
  if (!StartServiceCtrlDispatcherW(table)) {
    Trace("dispatcher-failed=" + std::to_string(GetLastError()));
    return 3;
  }
  Trace("dispatcher-returned");
  if (g_host.lingerMs) Sleep(static_cast<DWORD>(g_host.lingerMs));
  if (g_host.crashAfter) std::abort();
  return 0;
}

// A copy of the service program that got hold of the service's run lock
// file by itself, as if started by hand while the service runs.
PX_TEST_CHILD(svc_impostor) {
  g_host = ParseHost(args);
  std::string lock = px::svc::ServiceFolder(px::Utf8ToWide(g_host.name), false) + "/run.lock";
  int fd = ::open(lock.c_str(), O_RDWR);
  setenv(px::svc::kNameEnv, g_host.name.c_str(), 1);
  setenv(px::svc::kLockFdEnv, std::to_string(fd).c_str(), 1);
  std::wstring name = px::Utf8ToWide(g_host.name);
  SERVICE_TABLE_ENTRYW table[] = {{name.data(), ServiceMain}, {nullptr, nullptr}};
  if (!StartServiceCtrlDispatcherW(table)) {
    Trace("impostor-failed=" + std::to_string(GetLastError()));
    return 3;
  }
  return 0;
}

PX_TEST_CHILD(sleeper) {
  pause();
  return 0;
}

// ---- Helpers ------------------------------------------------------------------

std::string SelfPath() {
  char buf[4096] = {};
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  return std::string(buf, n > 0 ? static_cast<size_t>(n) : 0);
}

std::wstring HostCommand(const std::string& options) {
  return px::Utf8ToWide("\"" + SelfPath() + "\" --px-child=svc_host " + options);
}

std::vector<std::string> TraceLines(const std::string& name) {
  std::ifstream in(TracePath(name));
  std::vector<std::string> lines;
  std::string line;
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

std::vector<std::string> Matching(const std::string& name, const std::string& prefix) {
  std::vector<std::string> out;
  for (auto& l : TraceLines(name)) {
    if (l.rfind(prefix, 0) == 0) out.push_back(l);
  }
  return out;
}

using px::test::WaitUntil;

SERVICE_STATUS_PROCESS Status(SC_HANDLE s) {
  SERVICE_STATUS_PROCESS st{};
  DWORD needed = 0;
  EXPECT_TRUE(QueryServiceStatusEx(s, SC_STATUS_PROCESS_INFO, reinterpret_cast<LPBYTE>(&st), sizeof st, &needed));
  return st;
}

bool WaitState(SC_HANDLE s, DWORD state) {
  return WaitUntil([&] { return Status(s).dwCurrentState == state; });
}

// For the clean-up: false at once for a service that has gone.
bool Starting(SC_HANDLE s) {
  SERVICE_STATUS_PROCESS st{};
  DWORD needed = 0;
  return QueryServiceStatusEx(s, SC_STATUS_PROCESS_INFO, reinterpret_cast<LPBYTE>(&st), sizeof st, &needed) &&
         st.dwCurrentState == SERVICE_START_PENDING;
}

class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override { scm_ = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS); }
  void TearDown() override {
    // Every service process ends before the test's root goes.
    for (SC_HANDLE s : opened_) {
      WaitUntil([&] { return !Starting(s); });
      HANDLE process = px::OpenServiceProcess(s, SYNCHRONIZE | PROCESS_TERMINATE);
      SERVICE_STATUS st;
      ControlService(s, SERVICE_CONTROL_STOP, &st);
      if (process && WaitForSingleObject(process, 20000) != WAIT_OBJECT_0) {
        ADD_FAILURE() << "a service did not stop";
        TerminateProcess(process, 1);
        WaitForSingleObject(process, 5000);
      }
      if (process) CloseHandle(process);
      CloseServiceHandle(s);
    }
    // Services that stopped by themselves may still be on their way out.
    for (HANDLE process : processes_) {
      EXPECT_EQ(WaitForSingleObject(process, 20000), WAIT_OBJECT_0);
      CloseHandle(process);
    }
    CloseServiceHandle(scm_);
  }

  SC_HANDLE Install(const std::string& name, const std::string& options, LPCWSTR deps = nullptr) {
    SC_HANDLE s = CreateServiceW(scm_, px::Utf8ToWide(name).c_str(), nullptr, SERVICE_ALL_ACCESS,
                                 SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START, SERVICE_ERROR_NORMAL,
                                 HostCommand("name=" + name + " " + options).c_str(), nullptr, nullptr, deps,
                                 nullptr, nullptr);
    EXPECT_NE(s, nullptr) << GetLastError();
    if (s) opened_.push_back(s);
    return s;
  }

  SC_HANDLE InstallAndStart(const std::string& name, const std::string& options) {
    SC_HANDLE s = Install(name, options);
    EXPECT_TRUE(StartServiceW(s, 0, nullptr)) << GetLastError();
    EXPECT_TRUE(WaitState(s, SERVICE_RUNNING));
    if (HANDLE process = px::OpenServiceProcess(s, SYNCHRONIZE)) processes_.push_back(process);
    return s;
  }

  SC_HANDLE scm_ = nullptr;
  std::vector<SC_HANDLE> opened_;
  std::vector<HANDLE> processes_;
};

// ---- Life cycle ------------------------------------------------------------

TEST_F(ServiceTest, AServiceThatNeverRanIsDeletedAtOnce) {
  SC_HANDLE s = Install("PxNeverRan", "accept=0x1");
  ASSERT_NE(s, nullptr);
  EXPECT_TRUE(DeleteService(s));
  EXPECT_EQ(OpenServiceW(scm_, L"PxNeverRan", SERVICE_QUERY_STATUS), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SERVICE_DOES_NOT_EXIST));
  // The name is free again.
  SC_HANDLE again = Install("PxNeverRan", "accept=0x1");
  EXPECT_NE(again, nullptr);
}

TEST_F(ServiceTest, LifeCycleWithItsErrors) {
  SC_HANDLE s = Install("PxLife", "accept=0x1 \"two words\"", L"RPCSS\0");
  ASSERT_NE(s, nullptr);

  // What an installer leaves in the database.
  const std::wstring key = L"SYSTEM\\CurrentControlSet\\services\\PxLife";
  DWORD v = 0, size = sizeof v;
  ASSERT_EQ(RegGetValueW(HKEY_LOCAL_MACHINE, key.c_str(), L"Start", RRF_RT_REG_DWORD, nullptr, &v, &size), 0);
  EXPECT_EQ(v, SERVICE_AUTO_START);
  size = sizeof v;
  ASSERT_EQ(RegGetValueW(HKEY_LOCAL_MACHINE, key.c_str(), L"Type", RRF_RT_REG_DWORD, nullptr, &v, &size), 0);
  EXPECT_EQ(v, SERVICE_WIN32_OWN_PROCESS);
  WCHAR text[512];
  size = sizeof text;
  ASSERT_EQ(RegGetValueW(HKEY_LOCAL_MACHINE, key.c_str(), L"ObjectName", RRF_RT_REG_SZ, nullptr, text, &size), 0);
  EXPECT_STREQ(text, L"LocalSystem");
  size = sizeof text;
  ASSERT_EQ(RegGetValueW(HKEY_LOCAL_MACHINE, key.c_str(), L"DependOnService", RRF_RT_REG_MULTI_SZ, nullptr, text,
                         &size),
            0);
  EXPECT_STREQ(text, L"RPCSS");

  // Errors of a stopped service, and of names that are not there.
  EXPECT_EQ(CreateServiceW(scm_, L"pxlife", nullptr, SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                           SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL, L"x", nullptr, nullptr, nullptr, nullptr,
                           nullptr),
            nullptr);
  EXPECT_EQ(GetLastError(), ERROR_SERVICE_EXISTS);
  EXPECT_EQ(OpenServiceW(scm_, L"PxNoSuch", SERVICE_ALL_ACCESS), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_SERVICE_DOES_NOT_EXIST);
  SERVICE_STATUS st{};
  EXPECT_FALSE(ControlService(s, SERVICE_CONTROL_STOP, &st));
  EXPECT_EQ(GetLastError(), ERROR_SERVICE_NOT_ACTIVE);
  EXPECT_EQ(Status(s).dwCurrentState, SERVICE_STOPPED);
  EXPECT_EQ(Status(s).dwProcessId, 0u);

  LPCWSTR startArgs[] = {L"first", L"with space"};
  ASSERT_TRUE(StartServiceW(s, 2, startArgs)) << GetLastError();
  EXPECT_FALSE(StartServiceW(s, 0, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_SERVICE_ALREADY_RUNNING);
  ASSERT_TRUE(WaitState(s, SERVICE_RUNNING));
  SERVICE_STATUS_PROCESS running = Status(s);
  EXPECT_NE(running.dwProcessId, 0u);
  EXPECT_EQ(running.dwControlsAccepted, SERVICE_ACCEPT_STOP);

  // ServiceMain's arguments are the name and the start's; the program's own
  // are the ImagePath's, as given; the service runs in session 0.
  auto mains = Matching("PxLife", "main ");
  ASSERT_EQ(mains.size(), 1u);
  EXPECT_NE(mains[0].find("args=PxLife|first|with space "), std::string::npos) << mains[0];
  EXPECT_NE(mains[0].find("image=name=PxLife|accept=0x1|two words "), std::string::npos) << mains[0];
  EXPECT_NE(mains[0].find("session=0 "), std::string::npos) << mains[0];
  EXPECT_NE(mains[0].find("pid=" + std::to_string(running.dwProcessId)), std::string::npos);
  DWORD session = 99;
  ASSERT_TRUE(ProcessIdToSessionId(running.dwProcessId, &session));
  EXPECT_EQ(session, 0u);

  // Its output lands in its own log under the root.
  EXPECT_TRUE(WaitUntil([] {
    std::ifstream in(px::test::Root() / "log" / "service-PxLife.log");
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return all.find("service PxLife running") != std::string::npos;
  }));

  // Controls it does not accept, and the interrogation of its last status.
  EXPECT_FALSE(ControlService(s, SERVICE_CONTROL_PAUSE, &st));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_SERVICE_CONTROL);
  EXPECT_FALSE(ControlService(s, 42, &st));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  ASSERT_TRUE(ControlService(s, SERVICE_CONTROL_INTERROGATE, &st)) << GetLastError();
  EXPECT_EQ(st.dwCurrentState, SERVICE_RUNNING);
  EXPECT_EQ(st.dwCheckPoint, 7u);

  // Deleting a running service marks it; it goes with the stop.
  ASSERT_TRUE(DeleteService(s));
  EXPECT_FALSE(DeleteService(s));
  EXPECT_EQ(GetLastError(), ERROR_SERVICE_MARKED_FOR_DELETE);
  EXPECT_EQ(CreateServiceW(scm_, L"PxLife", nullptr, SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                           SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL, L"x", nullptr, nullptr, nullptr, nullptr,
                           nullptr),
            nullptr);
  EXPECT_EQ(GetLastError(), ERROR_SERVICE_MARKED_FOR_DELETE);

  ASSERT_TRUE(ControlService(s, SERVICE_CONTROL_STOP, &st)) << GetLastError();
  // The service may have finished stopping before the answer went out.
  EXPECT_TRUE(st.dwCurrentState == SERVICE_STOP_PENDING || st.dwCurrentState == SERVICE_STOPPED);
  EXPECT_TRUE(WaitUntil([&] { return !Matching("PxLife", "dispatcher-returned").empty(); }));
  HKEY k = nullptr;
  EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, KEY_READ, &k), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(OpenServiceW(scm_, L"PxLife", SERVICE_ALL_ACCESS), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_SERVICE_DOES_NOT_EXIST);

  // Every control ran on the dispatcher's thread.
  for (auto& l : Matching("PxLife", "ctl=")) EXPECT_NE(l.find("onDispatcher=1"), std::string::npos) << l;
}

// Starts a service from another process: 0 started, 1 already running.
PX_TEST_CHILD(svc_starter) {
  SC_HANDLE scm = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
  SC_HANDLE s = OpenServiceW(scm, px::Utf8ToWide(args.at(0)).c_str(), SERVICE_START);
  if (StartServiceW(s, 0, nullptr)) return 0;
  return GetLastError() == ERROR_SERVICE_ALREADY_RUNNING ? 1 : 2;
}

TEST_F(ServiceTest, ConcurrentStartsMakeOneProcess) {
  SC_HANDLE s = Install("PxTwice", "accept=0x1");
  std::atomic<int> started{0}, already{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) {
    threads.emplace_back([&] {
      int rc = px::test::WaitChild(px::test::StartChild("svc_starter", {"PxTwice"}));
      if (rc == 0) ++started;
      if (rc == 1) ++already;
    });
  }
  for (int i = 0; i < 2; ++i) {
    threads.emplace_back([&] {
      SC_HANDLE mine = OpenServiceW(scm_, L"PxTwice", SERVICE_START);
      if (StartServiceW(mine, 0, nullptr)) {
        ++started;
      } else if (GetLastError() == ERROR_SERVICE_ALREADY_RUNNING) {
        ++already;
      }
      CloseServiceHandle(mine);
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(started.load(), 1);
  EXPECT_EQ(already.load(), 3);
  ASSERT_TRUE(WaitState(s, SERVICE_RUNNING));
  EXPECT_EQ(Matching("PxTwice", "main ").size(), 1u);
}

std::string ServiceLog(const std::string& name) {
  std::ifstream in(px::test::Root() / "log" / ("service-" + name + ".log"));
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST_F(ServiceTest, AKilledServiceShowsProcessAbortedUntilItsRestart) {
  SC_HANDLE s = InstallAndStart("PxKilled", "accept=0x1");
  DWORD first = Status(s).dwProcessId;
  EXPECT_TRUE(px::ServiceProcessAlive(L"PxKilled"));
  EXPECT_EQ(px::StartServiceByName(L"PxKilled"), static_cast<DWORD>(ERROR_SUCCESS));  // runs already
  EXPECT_EQ(Status(s).dwProcessId, first);
  HANDLE process = px::OpenServiceProcess(s, PROCESS_TERMINATE | SYNCHRONIZE);
  ASSERT_NE(process, nullptr) << GetLastError();
  EXPECT_EQ(GetProcessId(process), first);
  ASSERT_TRUE(TerminateProcess(process, 1));
  EXPECT_EQ(WaitForSingleObject(process, 10000), WAIT_OBJECT_0);
  CloseHandle(process);

  // Until the supervisor starts it again (1 s later), the record shows the
  // end; the process the record named is gone.
  SERVICE_STATUS_PROCESS st = Status(s);
  if (st.dwProcessId == 0) {
    EXPECT_EQ(st.dwCurrentState, SERVICE_STOPPED);
    EXPECT_EQ(st.dwWin32ExitCode, static_cast<DWORD>(ERROR_PROCESS_ABORTED));
  }
  EXPECT_NE(st.dwProcessId, first);
  ASSERT_TRUE(WaitUntil([&] { return Status(s).dwCurrentState == SERVICE_RUNNING; }));
  EXPECT_NE(Status(s).dwProcessId, first);
  EXPECT_EQ(Matching("PxKilled", "main ").size(), 2u) << ServiceLog("PxKilled");
  EXPECT_EQ(Status(s).dwWin32ExitCode, 0u);
  if (HANDLE p = px::OpenServiceProcess(s, SYNCHRONIZE)) processes_.push_back(p);
}

// ---- Recovery: the supervisor -------------------------------------------------

bool SupervisorListens(const std::string& name) {
  DWORD answer = 0;
  // An unknown request: answered, and changes nothing.
  return px::svc::AskSupervisor(px::svc::ServiceFolder(px::Utf8ToWide(name), false), 99, &answer);
}

// What ends a service abnormally (and is followed by a start) and what is a
// stop on purpose (the service reported SERVICE_STOPPED itself, not on a
// signal from outside the manager).  Every end is a line of the service's
// log.
TEST_F(ServiceTest, AnAbnormalEndIsRestartedAndAStopOnPurposeIsNot) {
  px::SetTimeScale(4);  // the supervisors wait 250 ms before a restart
  struct Row {
    const char* name;
    const char* options;
    std::function<void(SC_HANDLE, pid_t)> end;
    bool restarted;
    const char* logged;
  };
  const auto signal = [](int sig) { return [sig](SC_HANDLE, pid_t pid) { ASSERT_EQ(kill(pid, sig), 0); }; };
  const Row rows[] = {
      {"PxEndKill", "accept=0x1", signal(SIGKILL), true, "was killed by signal 9"},
      {"PxEndInt", "accept=0x1", signal(SIGINT), true, "was killed by signal 2"},
      {"PxEndTerm", "accept=0x5", signal(SIGTERM), true, "stopped on a signal from outside the service manager"},
      {"PxEndExit", "accept=0x1",
       [](SC_HANDLE s, pid_t) {
         SERVICE_STATUS st;
         px::SendServiceControl(s, kControlExitUnreported, 0, nullptr, 0, &st);
       },
       true, "ended with exit status 5 without reporting that it stopped"},
      {"PxEndStop", "accept=0x1",
       [](SC_HANDLE s, pid_t) {
         SERVICE_STATUS st;
         ASSERT_TRUE(ControlService(s, SERVICE_CONTROL_STOP, &st));
       },
       false, "stopped (exit code 0); not supervised further"},
      // Its owner stopped it; that its process then died in its end is no
      // reason to start it again.
      {"PxEndStopCrash", "accept=0x1 crashafter",
       [](SC_HANDLE s, pid_t) {
         SERVICE_STATUS st;
         ASSERT_TRUE(ControlService(s, SERVICE_CONTROL_STOP, &st));
       },
       false, "stopped (exit code 0); its process then ended on signal 6 (Aborted); not supervised further"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    SC_HANDLE s = InstallAndStart(row.name, row.options);
    const pid_t first = static_cast<pid_t>(Status(s).dwProcessId);
    ASSERT_GT(first, 0);
    ASSERT_TRUE(SupervisorListens(row.name));
    row.end(s, first);
    if (row.restarted) {
      EXPECT_TRUE(WaitUntil([&] {
        const SERVICE_STATUS_PROCESS st = Status(s);
        return st.dwCurrentState == SERVICE_RUNNING && st.dwProcessId != static_cast<DWORD>(first);
      }));
      EXPECT_EQ(Matching(row.name, "main ").size(), 2u);
      EXPECT_NE(ServiceLog(row.name).find("restart 1 of 3"), std::string::npos) << ServiceLog(row.name);
      if (HANDLE p = px::OpenServiceProcess(s, SYNCHRONIZE)) processes_.push_back(p);
    } else {
      EXPECT_TRUE(WaitUntil([&] { return !SupervisorListens(row.name); }));
      EXPECT_EQ(Status(s).dwCurrentState, SERVICE_STOPPED);
      EXPECT_EQ(Matching(row.name, "main ").size(), 1u);
    }
    EXPECT_NE(ServiceLog(row.name).find(row.logged), std::string::npos) << ServiceLog(row.name);
  }
  // A service that gives up at its start (its own stop, with an error)
  // says why; starting it again would only repeat that.
  SC_HANDLE s = Install("PxGivesUp", "accept=0x1 giveup");
  ASSERT_TRUE(StartServiceW(s, 0, nullptr));
  EXPECT_TRUE(WaitUntil([&] { return !SupervisorListens("PxGivesUp"); }));
  EXPECT_EQ(Matching("PxGivesUp", "main ").size(), 1u);
  EXPECT_NE(ServiceLog("PxGivesUp").find("not supervised further"), std::string::npos) << ServiceLog("PxGivesUp");
  px::SetTimeScale(1);
}

// The service's own stop while it waits for its restart: it stays stopped.
TEST_F(ServiceTest, AStopWhileTheRestartIsPendingKeepsTheServiceStopped) {
  SC_HANDLE s = InstallAndStart("PxStopGap", "accept=0x1");
  HANDLE process = px::OpenServiceProcess(s, PROCESS_TERMINATE | SYNCHRONIZE);
  ASSERT_NE(process, nullptr);
  ASSERT_TRUE(TerminateProcess(process, 1));
  ASSERT_EQ(WaitForSingleObject(process, 10000), WAIT_OBJECT_0);
  CloseHandle(process);
  // Answered as for any stopped service; on a machine slow enough to let
  // the restart come first, the stop reaches the restarted process.
  SERVICE_STATUS st;
  if (!ControlService(s, SERVICE_CONTROL_STOP, &st)) {
    EXPECT_EQ(GetLastError(), ERROR_SERVICE_NOT_ACTIVE);
  }
  EXPECT_TRUE(WaitUntil([&] { return !SupervisorListens("PxStopGap"); }));
  EXPECT_EQ(Status(s).dwCurrentState, SERVICE_STOPPED);
  const size_t mains = Matching("PxStopGap", "main ").size();
  EXPECT_NE(ServiceLog("PxStopGap").find("not supervised further"), std::string::npos) << ServiceLog("PxStopGap");
  EXPECT_LE(mains, 2u);
}

constexpr uid_t kNobody = 65534;
constexpr uid_t kFloodingMember = 5311;

// args: the group, the service's name.  Activates the service as a member
// of the scanner group (another user); answers 0 when it was served, 1 when
// told the owner stopped it, 2 for access denied, 3 otherwise.
PX_TEST_CHILD(svc_member) {
  const gid_t group = static_cast<gid_t>(std::stoul(args.at(0)));
  if (!px::test::BecomeMember(kNobody, group)) return 100;
  const std::wstring name = px::Utf8ToWide(args.at(1));
  const HRESULT hr = px::ActivateLocalService(name, [&] { return px::ServiceProcessAlive(name); });
  if (hr == S_OK) return 0;
  if (hr == HRESULT_FROM_WIN32(ERROR_SERVICE_NOT_ACTIVE)) return 1;
  return hr == E_ACCESSDENIED ? 2 : 3;
}

// The user of a live process.
uid_t UserOf(DWORD pid) {
  struct stat st {};
  return stat(("/proc/" + std::to_string(pid)).c_str(), &st) == 0 ? st.st_uid : static_cast<uid_t>(-1);
}

// No start runs a program another user could have put at its path: one in
// a folder the group may write is refused, the owner's own start as a
// member's request (the same check), and the refusal is logged.
TEST_F(ServiceTest, NoStartRunsAProgramAnotherUserCouldHavePlaced) {
  const std::filesystem::path folder = px::test::Root() / "planted";
  std::filesystem::create_directories(folder);
  const std::filesystem::path copy = folder / "service-program";
  std::filesystem::copy_file(SelfPath(), copy);
  chmod(folder.c_str(), 0770);
  SC_HANDLE s = CreateServiceW(scm_, L"PxPlanted", nullptr, SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                               SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL,
                               px::Utf8ToWide("\"" + copy.string() + "\" --px-child=svc_host name=PxPlanted").c_str(),
                               nullptr, nullptr, nullptr, nullptr, nullptr);
  ASSERT_NE(s, nullptr);
  opened_.push_back(s);
  EXPECT_FALSE(StartServiceW(s, 0, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  EXPECT_NE(ServiceLog("PxPlanted").find("PxPlanted not started: " + folder.string() + " may be written by others"),
            std::string::npos)
      << ServiceLog("PxPlanted");
  EXPECT_TRUE(Matching("PxPlanted", "main ").empty());
  EXPECT_EQ(Status(s).dwCurrentState, SERVICE_STOPPED);
}

// ---- The root a member shares ----------------------------------------------
// Two layouts: the superuser's root, and a plain owner's whose primary
// group is the group the root's files carry (the scanner group), with the
// umask such a user has (002).  The owner and a member are children of
// their own, started as the superuser.

constexpr uid_t kRootOwner = 5301;
constexpr uid_t kRootMember = 5302;

// The program a member puts in the owner's place: it leaves a mark beside
// the root when it runs.
std::string MembersProgram(const std::filesystem::path& root) {
  return "#!/bin/sh\necho \"$(id -u)\" >> '" + (root.parent_path() / "member-ran").string() + "'\n";
}
std::filesystem::path HostInRoot(const std::filesystem::path& root) {
  return root / "Program Files" / "Tolvane" / "PX480n" / "host";
}

// args: uid, group, root, then "install" or "start".  As the root's owner
// (the superuser stays one): "install" lets the platform make the root and
// the host's folder, copies this program there and installs it as service
// PxRooted; "start" starts it (0 when it ran, stopped again; 5 when the
// start was refused; other failures 1-4).
PX_TEST_CHILD(root_owner) {
  const uid_t uid = static_cast<uid_t>(std::stoul(args.at(0)));
  const gid_t group = static_cast<gid_t>(std::stoul(args.at(1)));
  // The superuser keeps its groups; a plain owner's primary group is the
  // scanner group.
  if (uid != 0 && (setgroups(0, nullptr) != 0 || setgid(group) != 0 || setuid(uid) != 0)) return 100;
  umask(002);
  setenv(px::kRootEnvVar, args.at(2).c_str(), 1);
  SC_HANDLE scm = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  if (!scm) return 1;
  if (args.at(3) == "install") {
    const std::filesystem::path folder = px::RootSubfolder("Program Files/Tolvane/PX480n");
    std::error_code ec;
    std::filesystem::copy_file(SelfPath(), folder / "host", ec);
    if (ec || chmod((folder / "host").c_str(), 0755) != 0) return 2;
    const std::wstring command = px::Utf8ToWide("\"" + (folder / "host").string() +
                                                "\" --px-child=svc_host name=PxRooted accept=0x1");
    SC_HANDLE s = CreateServiceW(scm, L"PxRooted", nullptr, SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                                 SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL, command.c_str(), nullptr, nullptr,
                                 nullptr, nullptr, nullptr);
    return s ? 0 : 3;
  }
  SC_HANDLE s = OpenServiceW(scm, L"PxRooted", SERVICE_ALL_ACCESS);
  if (!s) return 1;
  if (!StartServiceW(s, 0, nullptr)) return GetLastError() == ERROR_ACCESS_DENIED ? 5 : 2;
  if (!WaitState(s, SERVICE_RUNNING)) return 3;
  SERVICE_STATUS st;
  if (!ControlService(s, SERVICE_CONTROL_STOP, &st) || !WaitState(s, SERVICE_STOPPED)) return 4;
  return 0;
}

// args: group, root, step.  As a member of the group, tries to put its own
// program where the owner's start finds the host's: 0 when refused, 1 when
// it got its program there (or the services' records out of the owner's
// hands).
PX_TEST_CHILD(root_member) {
  const gid_t group = static_cast<gid_t>(std::stoul(args.at(0)));
  if (!px::test::BecomeMember(kRootMember, group)) return 100;
  const std::filesystem::path root = args.at(1), host = HostInRoot(root);
  const std::string& step = args.at(2);
  const std::string program = MembersProgram(root);
  const auto plant = [&] {
    const int fd = ::open(host.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0755);
    if (fd < 0) return 0;
    const bool written = write(fd, program.data(), program.size()) == static_cast<ssize_t>(program.size());
    close(fd);
    return written ? 1 : 0;
  };
  if (step == "replace the program") {
    if (rename(host.c_str(), (host.string() + ".old").c_str()) != 0) return 0;
    return plant();
  }
  if (step == "write over the program") return plant();
  if (step == "replace Program Files") {
    if (rename((root / "Program Files").c_str(), (root / "Program Files.old").c_str()) != 0) return 0;
    std::error_code ec;
    std::filesystem::create_directories(host.parent_path(), ec);
    return plant();
  }
  if (step == "replace the services folder") {
    if (rename((root / "services").c_str(), (root / "services.old").c_str()) != 0 && errno != ENOENT) return 0;
    return mkdir((root / "services").c_str(), 0777) == 0 ? 1 : 0;
  }
  return 99;
}

// No member gets a program of its own run by the owner, on either layout:
// the root the platform makes, and an older root whose folders the group
// may write (0770 and 0775, as an earlier version and a umask of 002 left
// them), which the owner's next start narrows or, once a member planted a
// file of its own in it, refuses.
TEST_F(ServiceTest, NoMemberGetsItsProgramRunByTheRootsOwner) {
  if (geteuid() != 0) GTEST_SKIP() << "playing other users takes the superuser";
  const gid_t scanner = px::test::MachineScannerGroup();
  struct Layout {
    const char* name;
    uid_t owner;
    gid_t group;
  };
  const Layout layouts[] = {
      {"the superuser's root", 0, px::SharingGroup()},
      {"a plain owner's root", kRootOwner, scanner},
  };
  const char* const steps[] = {"replace the program", "write over the program", "replace Program Files",
                               "replace the services folder"};
  chmod(px::test::Root().c_str(), 0755);
  for (const Layout& layout : layouts) {
    SCOPED_TRACE(layout.name);
    const std::filesystem::path base = px::test::Root() / (layout.owner ? "plain" : "superuser");
    const std::filesystem::path root = base / "root";
    std::filesystem::create_directories(base);
    ASSERT_EQ(chown(base.c_str(), layout.owner, layout.group), 0);
    const std::string uid = std::to_string(layout.owner), group = std::to_string(layout.group);
    const auto owner = [&](const char* what) {
      return px::test::WaitChildWithin(px::test::StartChild("root_owner", {uid, group, root.string(), what}));
    };
    const auto member = [&](const char* step) {
      return px::test::WaitChildWithin(px::test::StartChild("root_member", {group, root.string(), step}));
    };
    const auto membersProgramRan = [&] { return std::filesystem::exists(base / "member-ran"); };
    const auto serviceLog = [&] {
      std::ifstream in(root / "log" / "service-PxRooted.log");
      std::stringstream text;
      text << in.rdbuf();
      return text.str();
    };
    // An older root: the group may write the root and the host's folders.
    const auto openToTheGroup = [&] {
      chmod(root.c_str(), 0770);
      for (const auto& at : {root / "Program Files", root / "Program Files" / "Tolvane", HostInRoot(root).parent_path()})
        chmod(at.c_str(), 0775);
      chmod(HostInRoot(root).c_str(), 0775);
    };

    ASSERT_EQ(owner("install"), 0);
    struct stat st {};
    ASSERT_EQ(lstat(root.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0750u);
    EXPECT_EQ(st.st_gid, layout.group);
    // Made with it, the folders members write in: no member is refused.
    for (const char* shared : {"Users", "log", "com", "kernel/global"}) {
      ASSERT_EQ(lstat((root / shared).c_str(), &st), 0) << shared;
      EXPECT_EQ(st.st_mode & 07777, 01770u) << shared;
    }
    for (const char* step : steps) EXPECT_EQ(member(step), 0) << step;
    EXPECT_EQ(owner("start"), 0) << serviceLog();
    EXPECT_FALSE(membersProgramRan());

    openToTheGroup();
    EXPECT_EQ(owner("start"), 0) << serviceLog();
    for (const auto& at : {root, root / "Program Files", HostInRoot(root).parent_path(), HostInRoot(root)}) {
      ASSERT_EQ(lstat(at.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & (S_IWGRP | S_IWOTH), 0u) << at << " narrowed by the owner's start";
    }
    for (const char* step : steps) EXPECT_EQ(member(step), 0) << step;

    openToTheGroup();
    ASSERT_EQ(member("replace Program Files"), 1) << "the older root lets a member in";
    EXPECT_EQ(owner("start"), 5);
    EXPECT_FALSE(membersProgramRan());
    EXPECT_NE(serviceLog().find("PxRooted not started: " + (root / "Program Files").string() + " belongs to user " +
                                std::to_string(kRootMember)),
              std::string::npos)
        << serviceLog();
  }
}

// Kills the service's process and waits for its end; its process id (0
// when there was none to kill).
DWORD KillService(SC_HANDLE s) {
  HANDLE process = px::OpenServiceProcess(s, PROCESS_TERMINATE | SYNCHRONIZE);
  EXPECT_NE(process, nullptr);
  if (!process) return 0;
  const DWORD pid = GetProcessId(process);
  EXPECT_TRUE(TerminateProcess(process, 1));
  EXPECT_EQ(WaitForSingleObject(process, 10000), WAIT_OBJECT_0);
  CloseHandle(process);
  return pid;
}

// At most three restarts within the minute, then a pause before the next
// (logged, and told to whoever asks), after which the service is started
// again; a member of the scanner group may ask for the start sooner, which
// the supervisor makes as the owner's.  A service its owner stopped stays
// stopped, and the member is told so.
TEST_F(ServiceTest, RestartsPauseAfterTheBoundAndAMemberAsksTheSupervisorToStart) {
  if (geteuid() != 0) GTEST_SKIP() << "playing another user takes the superuser";
  px::SetTimeScale(10);  // restarts 100 ms after an end, the minute and the pause 6 s
  SC_HANDLE s = InstallAndStart("PxBounded", "accept=0x1");
  EXPECT_EQ(px::ServiceRestartDelay(L"PxBounded"), 0u) << "runs";
  const auto runsAnew = [&](DWORD killed) {
    return WaitUntil([&] {
      const SERVICE_STATUS_PROCESS st = Status(s);
      return st.dwCurrentState == SERVICE_RUNNING && st.dwProcessId != killed;
    });
  };
  // Three ends restarted at once, then a fourth within the minute: paused.
  // The pause lasts the minute, so each round starts afresh.
  const auto endFourTimes = [&](size_t round) {
    for (int end = 1; end <= 3; ++end) {
      SCOPED_TRACE(end);
      ASSERT_TRUE(runsAnew(KillService(s)));
    }
    KillService(s);
    ASSERT_TRUE(WaitUntil([round] {
      const std::string log = ServiceLog("PxBounded");
      size_t pauses = 0;
      for (size_t at = 0; (at = log.find("paused: restarted in 60 s", at)) != std::string::npos; ++at) ++pauses;
      return pauses == round;
    })) << ServiceLog("PxBounded");
    const DWORD delay = px::ServiceRestartDelay(L"PxBounded");
    EXPECT_TRUE(delay > 0 && delay <= 60000) << delay;
    EXPECT_EQ(Status(s).dwCurrentState, SERVICE_STOPPED);
  };
  endFourTimes(1);
  // Back after the pause.
  ASSERT_TRUE(runsAnew(0));
  EXPECT_EQ(Matching("PxBounded", "main ").size(), 5u);

  // Paused again; a member's activation starts it at once, as the owner's.
  endFourTimes(2);
  if (HasFatalFailure()) return;
  struct stat folder {};
  ASSERT_EQ(stat(px::svc::ServiceFolder(L"PxBounded", false).c_str(), &folder), 0);
  ASSERT_EQ(px::test::LetMembersIntoTheRoot(0770), folder.st_gid);
  const std::string group = std::to_string(folder.st_gid);
  EXPECT_EQ(px::test::WaitChildWithin(px::test::StartChild("svc_member", {group, "PxBounded"})), 0)
      << ServiceLog("PxBounded");
  ASSERT_TRUE(WaitState(s, SERVICE_RUNNING));
  EXPECT_EQ(Matching("PxBounded", "main ").size(), 9u);
  EXPECT_EQ(UserOf(Status(s).dwProcessId), geteuid()) << "runs as the owner's";
  EXPECT_NE(ServiceLog("PxBounded").find("started at the request of process"), std::string::npos);

  SERVICE_STATUS st;
  ASSERT_TRUE(ControlService(s, SERVICE_CONTROL_STOP, &st));
  ASSERT_TRUE(WaitUntil([] { return !SupervisorListens("PxBounded"); }));
  EXPECT_EQ(px::ServiceRestartDelay(L"PxBounded"), INFINITE) << "stopped by its owner";
  EXPECT_EQ(px::test::WaitChildWithin(px::test::StartChild("svc_member", {group, "PxBounded"})), 1);
  EXPECT_EQ(Status(s).dwCurrentState, SERVICE_STOPPED);
  EXPECT_EQ(Matching("PxBounded", "main ").size(), 9u);
  EXPECT_NE(px::WideToUtf8(px::HResultText(HRESULT_FROM_WIN32(ERROR_SERVICE_NOT_ACTIVE))).find("its owner starts it"),
            std::string::npos);
  px::SetTimeScale(1);
}

// The event data the service manager sends with a control: a device
// record (the scanner's removal), a session record, none otherwise.
struct EventData {
  DWORD type = 0;
  std::vector<uint8_t> data;
};
EventData EventDataFor(DWORD control) {
  EventData e;
  if (control == SERVICE_CONTROL_DEVICEEVENT) {
    const std::wstring name = L"\\\\?\\usb#vid_04c5&pid_1234#1#{6bdd1fc6-810f-11d0-bec7-08002be2092f}";
    e.type = DBT_DEVICEREMOVECOMPLETE;
    e.data = px::test::DeviceInterfaceRecord(name);
  } else if (control == SERVICE_CONTROL_SESSIONCHANGE) {
    e.type = WTS_SESSION_LOGON;
    const WTSSESSION_NOTIFICATION n{sizeof n, 1};
    e.data.assign(reinterpret_cast<const uint8_t*>(&n), reinterpret_cast<const uint8_t*>(&n) + sizeof n);
  } else if (control == SERVICE_CONTROL_POWEREVENT) {
    e.type = PBT_APMSUSPEND;
  }
  return e;
}

// The answer of the service's control socket to a control sent over its
// wire straight, as a peer that goes round the service manager would.
DWORD SendOverTheWire(const std::string& service, DWORD control, const EventData& event) {
  const int fd = px::usbbus::ConnectSocket(px::svc::ServiceFolder(px::Utf8ToWide(service), false) + "/control.sock");
  if (fd < 0) return ERROR_SERVICE_CANNOT_ACCEPT_CTRL;
  const px::svc::ControlRequest req{px::svc::kWireMagic, control, event.type, static_cast<uint32_t>(event.data.size())};
  px::usbbus::SendAll(fd, &req, sizeof req, event.data.data(), event.data.size());
  px::svc::ControlReply reply{};
  const bool answered = px::usbbus::RecvAll(fd, &reply, sizeof reply) && reply.magic == px::svc::kWireMagic;
  close(fd);
  return answered ? reply.result : ERROR_GEN_FAILURE;
}

// args: the group, the service's name, the control, and "wire" to send it
// over the control socket's wire straight.  Sends the control (with the
// event data the service manager would send) as a member of the scanner
// group (another user): 0 when taken, 2 for access denied, 3 for a service
// not running, 5 for one that cannot take a control now (it starts), 4
// otherwise.
PX_TEST_CHILD(svc_member_control) {
  const gid_t group = static_cast<gid_t>(std::stoul(args.at(0)));
  if (!px::test::BecomeMember(kNobody, group)) return 100;
  const DWORD control = static_cast<DWORD>(std::stoul(args.at(2)));
  const EventData event = EventDataFor(control);
  DWORD e;
  if (args.size() > 3 && args[3] == "wire") {
    e = SendOverTheWire(args.at(1), control, event);
  } else {
    SC_HANDLE scm = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
    SC_HANDLE s = scm ? OpenServiceW(scm, px::Utf8ToWide(args.at(1)).c_str(), SERVICE_ALL_ACCESS) : nullptr;
    if (!s) return 4;
    SERVICE_STATUS st;
    e = px::SendServiceControl(s, control, event.type, event.data.empty() ? nullptr : event.data.data(),
                               static_cast<DWORD>(event.data.size()), &st)
            ? DWORD{NO_ERROR}
            : GetLastError();
  }
  if (e == NO_ERROR) return 0;
  if (e == ERROR_SERVICE_CANNOT_ACCEPT_CTRL) return 5;
  return e == ERROR_ACCESS_DENIED ? 2 : e == ERROR_SERVICE_NOT_ACTIVE ? 3 : 4;
}

// A member of the scanner group may ask what the owner's service does, and
// have it started, but never stop it: not while it runs and not while it
// waits for its restart after a crash, so it comes back.  The owner stops
// it.
TEST_F(ServiceTest, AMemberMayNotStopTheOwnersService) {
  if (geteuid() != 0) GTEST_SKIP() << "playing another user takes the superuser";
  px::SetTimeScale(4);  // the restart 250 ms after the end
  SC_HANDLE s = InstallAndStart("PxMemberStop", "accept=0x1");
  struct stat folder {};
  ASSERT_EQ(stat(px::svc::ServiceFolder(L"PxMemberStop", false).c_str(), &folder), 0);
  ASSERT_EQ(px::test::LetMembersIntoTheRoot(0770), folder.st_gid);
  const std::string group = std::to_string(folder.st_gid);
  const auto member = [&](DWORD control) {
    return px::test::WaitChildWithin(
        px::test::StartChild("svc_member_control", {group, "PxMemberStop", std::to_string(control)}));
  };
  const DWORD running = Status(s).dwProcessId;
  EXPECT_EQ(member(SERVICE_CONTROL_INTERROGATE), 0);
  EXPECT_EQ(member(SERVICE_CONTROL_STOP), 2) << ServiceLog("PxMemberStop");
  EXPECT_EQ(member(SERVICE_CONTROL_PAUSE), 2);
  EXPECT_EQ(Status(s).dwCurrentState, SERVICE_RUNNING);
  EXPECT_EQ(Status(s).dwProcessId, running);

  // Crashed: the member's stop is refused whenever it comes, while the
  // restart is due or at the new process, starting or running, and the
  // service runs again.
  const DWORD killed = KillService(s);
  EXPECT_EQ(member(SERVICE_CONTROL_STOP), 2) << ServiceLog("PxMemberStop");
  EXPECT_TRUE(WaitUntil([&] {
    const SERVICE_STATUS_PROCESS st = Status(s);
    return st.dwCurrentState == SERVICE_RUNNING && st.dwProcessId != killed;
  })) << ServiceLog("PxMemberStop");

  SERVICE_STATUS st;
  ASSERT_TRUE(ControlService(s, SERVICE_CONTROL_STOP, &st)) << GetLastError();
  EXPECT_TRUE(WaitState(s, SERVICE_STOPPED));
  px::SetTimeScale(1);
}

// A member's stop, pause, continue or shutdown is judged by who sends it
// before the service's state is looked at: ERROR_ACCESS_DENIED whether the
// service starts, runs paused, waits for its restart or was stopped by its
// owner, as Windows checks a handle's access before the service's state.
// The owner's controls answer by the state, as they always did.  (A
// member's stop that came while a restarted service was still starting
// once answered 1061, and one at a service its owner stopped 1062: what a
// member was told hung on when it asked.)
TEST_F(ServiceTest, AMembersControlIsRefusedInEveryStateTheOwnersFollowsTheState) {
  if (geteuid() != 0) GTEST_SKIP() << "playing another user takes the superuser";
  px::SetTimeScale(4);  // restarts 250 ms after an end, the pause past the bound 15 s
  const std::string name = "PxMemberStates";
  SC_HANDLE s = Install(name, "accept=0x3 pauses gate");
  ASSERT_TRUE(StartServiceW(s, 0, nullptr)) << GetLastError();
  struct stat folder {};
  ASSERT_EQ(stat(px::svc::ServiceFolder(px::Utf8ToWide(name), false).c_str(), &folder), 0);
  ASSERT_EQ(px::test::LetMembersIntoTheRoot(0770), folder.st_gid);
  const std::string group = std::to_string(folder.st_gid);

  // Each member's control (svc_member_control's answer: 2 refused, 3 not
  // active, 5 cannot accept a control now), then the owner's, in order (its
  // error, NO_ERROR when taken; kUnsent for a control that would change
  // the state).
  constexpr DWORD kUnsent = ~DWORD{0};
  struct Row {
    DWORD control;
    int member;
    DWORD owner;
  };
  const auto check = [&](const char* state, std::initializer_list<Row> rows) {
    SCOPED_TRACE(state);
    for (const Row& row : rows) {
      SCOPED_TRACE(row.control);
      EXPECT_EQ(px::test::WaitChildWithin(
                    px::test::StartChild("svc_member_control", {group, name, std::to_string(row.control)})),
                row.member)
          << ServiceLog(name);
    }
    for (const Row& row : rows) {
      if (row.owner == kUnsent) continue;
      SCOPED_TRACE(row.control);
      SERVICE_STATUS st;
      const BOOL taken = px::SendServiceControl(s, row.control, 0, nullptr, 0, &st);
      EXPECT_EQ(taken ? DWORD{NO_ERROR} : GetLastError(), row.owner);
    }
  };

  // Starting: its process recorded, its control socket not up yet.
  ASSERT_EQ(Status(s).dwCurrentState, SERVICE_START_PENDING);
  ASSERT_NE(Status(s).dwProcessId, 0u);
  check("starting", {{SERVICE_CONTROL_STOP, 2, ERROR_SERVICE_CANNOT_ACCEPT_CTRL},
                     {SERVICE_CONTROL_PAUSE, 2, ERROR_SERVICE_CANNOT_ACCEPT_CTRL},
                     {SERVICE_CONTROL_CONTINUE, 2, ERROR_SERVICE_CANNOT_ACCEPT_CTRL},
                     {SERVICE_CONTROL_SHUTDOWN, 2, ERROR_SERVICE_CANNOT_ACCEPT_CTRL},
                     {SERVICE_CONTROL_INTERROGATE, 5, ERROR_SERVICE_CANNOT_ACCEPT_CTRL}});
  EXPECT_EQ(Status(s).dwCurrentState, SERVICE_START_PENDING) << "still starting";
  std::ofstream(GatePath(name)).close();
  ASSERT_TRUE(WaitState(s, SERVICE_RUNNING)) << ServiceLog(name);

  // Paused by its owner.
  SERVICE_STATUS st;
  ASSERT_TRUE(ControlService(s, SERVICE_CONTROL_PAUSE, &st)) << GetLastError();
  ASSERT_TRUE(WaitState(s, SERVICE_PAUSED));
  check("paused", {{SERVICE_CONTROL_STOP, 2, kUnsent},
                   {SERVICE_CONTROL_SHUTDOWN, 2, kUnsent},
                   {SERVICE_CONTROL_PAUSE, 2, NO_ERROR},
                   {SERVICE_CONTROL_INTERROGATE, 0, NO_ERROR},
                   {SERVICE_CONTROL_CONTINUE, 2, NO_ERROR}});
  ASSERT_TRUE(WaitState(s, SERVICE_RUNNING));
  EXPECT_EQ(Matching(name, "ctl=" + std::to_string(SERVICE_CONTROL_STOP) + " ").size(), 0u);

  // Waiting for its restart: killed, and every restart fails (its program
  // gone) until the supervisor pauses past the bound.
  const std::wstring missing = L"/nonexistent/px-service-host";
  ASSERT_EQ(RegSetKeyValueW(HKEY_LOCAL_MACHINE,
                            (std::wstring(px::svc::kServicesKey) + L"\\" + px::Utf8ToWide(name)).c_str(), L"ImagePath",
                            REG_EXPAND_SZ, missing.c_str(), static_cast<DWORD>((missing.size() + 1) * sizeof(WCHAR))),
            ERROR_SUCCESS);
  KillService(s);
  ASSERT_TRUE(WaitUntil([&] { return ServiceLog(name).find("paused: restarted in 60 s") != std::string::npos; }))
      << ServiceLog(name);
  check("restart due", {{SERVICE_CONTROL_PAUSE, 2, ERROR_SERVICE_NOT_ACTIVE},
                        {SERVICE_CONTROL_CONTINUE, 2, ERROR_SERVICE_NOT_ACTIVE},
                        {SERVICE_CONTROL_SHUTDOWN, 2, ERROR_SERVICE_NOT_ACTIVE},
                        {SERVICE_CONTROL_INTERROGATE, 3, ERROR_SERVICE_NOT_ACTIVE},
                        {SERVICE_CONTROL_STOP, 2, ERROR_SERVICE_NOT_ACTIVE}});
  // The owner's stop, the last row, ended the restart the member's could not.
  ASSERT_TRUE(WaitUntil([&] { return !SupervisorListens(name); }));
  EXPECT_EQ(px::ServiceRestartDelay(px::Utf8ToWide(name)), INFINITE);

  // Stopped by its owner.
  check("stopped", {{SERVICE_CONTROL_STOP, 2, ERROR_SERVICE_NOT_ACTIVE},
                    {SERVICE_CONTROL_PAUSE, 2, ERROR_SERVICE_NOT_ACTIVE},
                    {SERVICE_CONTROL_CONTINUE, 2, ERROR_SERVICE_NOT_ACTIVE},
                    {SERVICE_CONTROL_SHUTDOWN, 2, ERROR_SERVICE_NOT_ACTIVE},
                    {SERVICE_CONTROL_INTERROGATE, 3, ERROR_SERVICE_NOT_ACTIVE}});
  EXPECT_EQ(Status(s).dwCurrentState, SERVICE_STOPPED);
  px::SetTimeScale(1);
}

// args: the supervisor's socket, a file to make once the flood is on.
PX_TEST_CHILD(svc_flooder) { return px::test::FloodSocket(args.at(0), args.at(1)); }

// Opens the root to the scanner group, as an administrator's shared root
// is, and answers the group of the service's records (kNoGroup where the
// records or the root could not be had): the group its members hold.
constexpr gid_t kNoGroup = static_cast<gid_t>(-1);
gid_t LetMembersIntoTheRecords(LPCWSTR name) {
  struct stat records {};
  if (stat(px::svc::ServiceFolder(name, false).c_str(), &records) != 0) return kNoGroup;
  return px::test::LetMembersIntoTheRoot(0770) == records.st_gid ? records.st_gid : kNoGroup;
}

// A member flooding the supervisor's socket holds up neither a killed
// service's restart nor the owner's start, stop and activation: what one
// peer holds of the supervisor is bounded, and the look at the child never
// waits for the peers.  (The supervisor once served one connection at a
// time, 2 s each, and looked at its child only when no connection waited:
// a killed host stayed down as long as the flood went on.)
TEST_F(ServiceTest, AMemberFloodingTheSupervisorKeepsNoKilledServiceDown) {
  if (geteuid() != 0) GTEST_SKIP() << "playing another user takes the superuser";
  px::SetTimeScale(4);  // restarts 250 ms after an end
  SC_HANDLE s = InstallAndStart("PxFlooded", "accept=0x1");
  const std::string folder = px::svc::ServiceFolder(L"PxFlooded", false);
  const gid_t group = LetMembersIntoTheRecords(L"PxFlooded");
  ASSERT_NE(group, kNoGroup);
  const std::string flooding = (px::test::Root() / "flooding").string();
  const pid_t flooder = px::test::StartChildAs(kFloodingMember, {kNobody, group}, "svc_flooder",
                                               {folder + "/supervisor.sock", flooding});
  ASSERT_GT(flooder, 0);
  ASSERT_TRUE(WaitUntil([&] { return std::filesystem::exists(flooding); }, 60s));

  const auto kill = [s] { return KillService(s); };
  const auto since = [](std::chrono::steady_clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t).count();
  };
  // Killed: back by itself.
  DWORD killed = kill();
  auto at = std::chrono::steady_clock::now();
  EXPECT_TRUE(WaitUntil(
      [&] {
        const SERVICE_STATUS_PROCESS st = Status(s);
        return st.dwCurrentState == SERVICE_RUNNING && st.dwProcessId != killed;
      },
      60s));
  std::printf("from the kill to the restart under a flood: %lld ms (the restart's delay 250 ms)\n",
              static_cast<long long>(since(at)));
  // Killed again: the owner's start answers at once.
  killed = kill();
  at = std::chrono::steady_clock::now();
  const BOOL started = StartServiceW(s, 0, nullptr);
  const auto startMs = since(at);
  EXPECT_TRUE(started || GetLastError() == ERROR_SERVICE_ALREADY_RUNNING) << GetLastError();
  EXPECT_LT(startMs, 10000) << "the owner's start under a flood";
  std::printf("the owner's start under a flood: %lld ms\n", static_cast<long long>(startMs));
  ASSERT_TRUE(WaitState(s, SERVICE_RUNNING));
  // Activated by another member: served.
  at = std::chrono::steady_clock::now();
  EXPECT_EQ(px::test::WaitChildWithin(px::test::StartChild("svc_member", {std::to_string(group), "PxFlooded"})), 0);
  EXPECT_LT(since(at), 10000) << "a member's activation under a flood";
  // The owner's stop: the supervisor ends with it.
  SERVICE_STATUS st;
  ASSERT_TRUE(ControlService(s, SERVICE_CONTROL_STOP, &st));
  EXPECT_TRUE(WaitUntil([] { return !SupervisorListens("PxFlooded"); }));
  EXPECT_EQ(Status(s).dwCurrentState, SERVICE_STOPPED);
  ::kill(flooder, SIGKILL);
  px::test::WaitChild(flooder);
  EXPECT_NE(ServiceLog("PxFlooded").find("connection(s) of user " + std::to_string(kFloodingMember) +
                                         " that had not sent a request"),
            std::string::npos)
      << ServiceLog("PxFlooded");
  px::SetTimeScale(1);
}

// A member flooding the service's control socket holds up none of the
// owner's controls: connections are read side by side, bounded per user.
// (The socket once served one connection at a time, 2 s each: the owner's
// stop answered ERROR_SERVICE_REQUEST_TIMEOUT after 32 s.)
TEST_F(ServiceTest, AMemberFloodingTheControlSocketHoldsUpNoControlOfTheOwner) {
  if (geteuid() != 0) GTEST_SKIP() << "playing another user takes the superuser";
  SC_HANDLE s = InstallAndStart("PxControlFlood", "accept=0x1");
  const std::string folder = px::svc::ServiceFolder(L"PxControlFlood", false);
  const gid_t group = LetMembersIntoTheRecords(L"PxControlFlood");
  ASSERT_NE(group, kNoGroup);
  const std::string flooding = (px::test::Root() / "flooding").string();
  const pid_t flooder = px::test::StartChildAs(kFloodingMember, {kNobody, group}, "svc_flooder",
                                               {folder + "/control.sock", flooding});
  ASSERT_GT(flooder, 0);
  ASSERT_TRUE(WaitUntil([&] { return std::filesystem::exists(flooding); }, 60s));
  for (const DWORD control : {DWORD{SERVICE_CONTROL_INTERROGATE}, DWORD{SERVICE_CONTROL_STOP}}) {
    SCOPED_TRACE(control);
    const auto at = std::chrono::steady_clock::now();
    SERVICE_STATUS st;
    EXPECT_TRUE(ControlService(s, control, &st)) << GetLastError();
    const auto took =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - at).count();
    EXPECT_LT(took, 10000) << "the owner's control under a flood";
    std::printf("the owner's control %lu under a flood of the control socket: %lld ms\n",
                static_cast<unsigned long>(control), static_cast<long long>(took));
  }
  EXPECT_TRUE(WaitState(s, SERVICE_STOPPED));
  ::kill(flooder, SIGKILL);
  px::test::WaitChild(flooder);
}

// A member sends the service what the README lets it: an interrogate and
// the service's own controls (128-255).  Every other control, the device,
// power and session events among them, comes from the service manager
// alone, the owner's or the superuser's: a member's is refused and never
// reaches the handler, by the manager and again by the control socket for
// a member that speaks its wire straight.  (A member's forged power
// suspend once stopped the host's button thread, and a forged removal
// marked the scanner gone.)
TEST_F(ServiceTest, AMemberSendsNoEventOnlyTheServiceManagerSends) {
  if (geteuid() != 0) GTEST_SKIP() << "playing another user takes the superuser";
  SC_HANDLE s = InstallAndStart("PxMemberEvents", "accept=0xff");
  struct stat folder {};
  ASSERT_EQ(stat(px::svc::ServiceFolder(L"PxMemberEvents", false).c_str(), &folder), 0);
  ASSERT_EQ(px::test::LetMembersIntoTheRoot(0770), folder.st_gid);
  const std::string group = std::to_string(folder.st_gid);
  struct Row {
    DWORD control;
    int answer;  // svc_member_control's
  };
  const Row rows[] = {
      {SERVICE_CONTROL_INTERROGATE, 0},
      {128, 0},
      {255, 0},
      {SERVICE_CONTROL_STOP, 2},
      {SERVICE_CONTROL_PAUSE, 2},
      {SERVICE_CONTROL_CONTINUE, 2},
      {SERVICE_CONTROL_SHUTDOWN, 2},
      {SERVICE_CONTROL_PARAMCHANGE, 2},
      {SERVICE_CONTROL_NETBINDADD, 2},
      {SERVICE_CONTROL_NETBINDDISABLE, 2},
      {SERVICE_CONTROL_DEVICEEVENT, 2},
      {SERVICE_CONTROL_HARDWAREPROFILECHANGE, 2},
      {SERVICE_CONTROL_POWEREVENT, 2},
      {SERVICE_CONTROL_SESSIONCHANGE, 2},
  };
  const std::string ways[] = {"manager", "wire"};
  for (size_t way = 0; way < std::size(ways); ++way) {
    SCOPED_TRACE(ways[way]);
    for (const Row& row : rows) {
      SCOPED_TRACE(row.control);
      EXPECT_EQ(px::test::WaitChildWithin(px::test::StartChild(
                    "svc_member_control", {group, "PxMemberEvents", std::to_string(row.control), ways[way]})),
                row.answer)
          << ServiceLog("PxMemberEvents");
      const size_t taken = Matching("PxMemberEvents", "ctl=" + std::to_string(row.control) + " ").size();
      EXPECT_EQ(taken, row.answer == 0 ? way + 1 : 0u) << "reached the handler";
    }
  }
  EXPECT_EQ(Status(s).dwCurrentState, SERVICE_RUNNING);
  // The owner sends the events as the service manager does.
  for (const DWORD control : {DWORD{SERVICE_CONTROL_POWEREVENT}, DWORD{SERVICE_CONTROL_DEVICEEVENT}}) {
    SCOPED_TRACE(control);
    const EventData event = EventDataFor(control);
    SERVICE_STATUS st;
    EXPECT_TRUE(px::SendServiceControl(s, control, event.type, event.data.empty() ? nullptr : event.data.data(),
                                       static_cast<DWORD>(event.data.size()), &st))
        << GetLastError();
    EXPECT_EQ(Matching("PxMemberEvents", "ctl=" + std::to_string(control) + " ").size(), 1u);
  }
}

// A member holding a lock on the status record, as any reader of a shared
// file may, holds up neither the service's reports nor a killed service's
// restart nor the owner's controls: the writers lock a file only the owner
// opens.  (They once locked the record itself: while a member held it, a
// killed host came back only when the member let go, and no control of the
// owner's was answered.)
TEST_F(ServiceTest, AMemberHoldingTheStatusRecordHoldsUpNoRestartNorControl) {
  if (geteuid() != 0) GTEST_SKIP() << "playing another user takes the superuser";
  px::SetTimeScale(4);  // the restart 250 ms after an end
  SC_HANDLE s = InstallAndStart("PxStatusHeld", "accept=0x1");
  const std::string status = px::svc::ServiceFolder(L"PxStatusHeld", false) + "/status";
  const gid_t group = LetMembersIntoTheRecords(L"PxStatusHeld");
  ASSERT_NE(group, kNoGroup);
  px::test::HeldByUser holder(kFloodingMember, {kNobody, group}, [&] {
    const int fd = open(status.c_str(), O_RDONLY | O_CLOEXEC);
    return fd >= 0 && flock(fd, LOCK_EX) == 0 ? 0 : 1;
  });
  ASSERT_EQ(holder.answer(), 0) << "the member may read the record, and so lock it";
  const auto since = [](std::chrono::steady_clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t).count();
  };
  // The handler reports its status again on an interrogate.
  auto at = std::chrono::steady_clock::now();
  SERVICE_STATUS st;
  EXPECT_TRUE(ControlService(s, SERVICE_CONTROL_INTERROGATE, &st)) << GetLastError();
  std::printf("the owner's interrogate while a member holds the status record: %lld ms\n",
              static_cast<long long>(since(at)));
  const DWORD killed = KillService(s);
  at = std::chrono::steady_clock::now();
  EXPECT_TRUE(WaitUntil([&] {
    const SERVICE_STATUS_PROCESS now = Status(s);
    return now.dwCurrentState == SERVICE_RUNNING && now.dwProcessId != killed;
  })) << ServiceLog("PxStatusHeld");
  std::printf("from the kill to the restart while a member holds the status record: %lld ms (its delay 250 ms)\n",
              static_cast<long long>(since(at)));
  // The member still reads the record.
  EXPECT_EQ(
      px::test::WaitChildWithin(px::test::StartChild(
          "svc_member_control", {std::to_string(group), "PxStatusHeld", std::to_string(SERVICE_CONTROL_INTERROGATE)})),
      0);
  EXPECT_TRUE(ControlService(s, SERVICE_CONTROL_STOP, &st)) << GetLastError();
  EXPECT_TRUE(WaitState(s, SERVICE_STOPPED));
  holder.Release();
  px::SetTimeScale(1);
}

// The descriptors a process holds open.
std::vector<int> OpenDescriptors(pid_t pid) {
  std::vector<int> fds;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec))
    fds.push_back(std::stoi(entry.path().filename().string()));
  return fds;
}

// The CPU time a process has used, in ms.
long long CpuMs(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::istringstream fields(text.substr(text.rfind(')') + 1));
  std::string field;
  long long ticks = 0;
  // After the command: state (field 3) ... utime (14), stime (15).
  for (int i = 3; i <= 15 && fields >> field; ++i)
    if (i >= 14) ticks += std::stoll(field);
  return ticks * 1000 / sysconf(_SC_CLK_TCK);
}

// A member that sends many whole requests and never reads the answers
// holds no more of the service than its share: requests queued for the
// handler count in it, so the service's descriptors stay bounded and the
// owner's interrogate waits for a handful of the member's, not all, and
// the member's requests past its share are answered ERROR_BUSY.  The
// owner's own requests are not bounded so.
// (Only connections still owing their request once counted: under 300 of
// a member's interrogates a service with a 20 ms handler went from 10 to
// 288 descriptors, and the owner's interrogate took 5.75 s.  A request
// past the share then found its connection closed without a word, which
// its caller took for a service that had ended.)
TEST_F(ServiceTest, AMembersQueuedRequestsCountInItsShare) {
  if (geteuid() != 0) GTEST_SKIP() << "playing another user takes the superuser";
  SC_HANDLE s = InstallAndStart("PxQueued", "accept=0x1 slow=20");
  const std::string folder = px::svc::ServiceFolder(L"PxQueued", false);
  const gid_t group = LetMembersIntoTheRecords(L"PxQueued");
  ASSERT_NE(group, kNoGroup);
  const DWORD service = Status(s).dwProcessId;
  const size_t before = OpenDescriptors(service).size();
  sockaddr_un addr{};
  ASSERT_TRUE(px::usbbus::SocketAddress(folder + "/control.sock", &addr));
  constexpr int kRequests = 300;
  px::test::HeldByUser member(kFloodingMember, {kNobody, group}, [&] {
    const px::svc::ControlRequest ask{px::svc::kWireMagic, SERVICE_CONTROL_INTERROGATE, 0, 0};
    pollfd sent[kRequests];
    for (int i = 0; i < kRequests; ++i) {
      const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return 1;
      // Kept open, the answers of those taken unread.
      send(fd, &ask, sizeof ask, MSG_NOSIGNAL);
      sent[i] = {fd, POLLIN, 0};
    }
    // A request past the share is answered busy at once (those closed to
    // make room for the member's next end without a word).
    for (int look = 0; look < 100; ++look) {
      if (poll(sent, kRequests, 100) < 0) return 2;
      for (pollfd& p : sent) {
        if (!p.revents) continue;
        px::svc::ControlReply reply{};
        if (recv(p.fd, &reply, sizeof reply, MSG_PEEK | MSG_DONTWAIT) == sizeof reply && reply.result == ERROR_BUSY)
          return 0;
        p.fd = ~p.fd;  // answered or closed: looked at no more (and kept open)
      }
    }
    return 3;
  });
  ASSERT_EQ(member.answer(), 0) << "3: no request past the share answered ERROR_BUSY";
  const size_t during = OpenDescriptors(service).size();
  const auto at = std::chrono::steady_clock::now();
  SERVICE_STATUS st;
  EXPECT_TRUE(ControlService(s, SERVICE_CONTROL_INTERROGATE, &st)) << GetLastError();
  const auto took =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - at).count();
  std::printf("the service's descriptors: %zu, %zu under a member's %d requests; the owner's interrogate %lld ms\n",
              before, during, kRequests, static_cast<long long>(took));
  // Beside the member's share, what the service opens for a moment.
  EXPECT_LE(during, before + px::svc::kRequestsPerUser + 4);
  EXPECT_LT(took, 10000);
  member.Release();
  // The owner's own controls queue as they always did, beyond any share.
  std::atomic<int> answered{0};
  std::vector<std::thread> owners;
  for (size_t i = 0; i < 2 * px::svc::kRequestsPerUser; ++i)
    owners.emplace_back([&] {
      SERVICE_STATUS mine;
      if (ControlService(s, SERVICE_CONTROL_INTERROGATE, &mine)) ++answered;
    });
  for (std::thread& t : owners) t.join();
  EXPECT_EQ(answered.load(), static_cast<int>(2 * px::svc::kRequestsPerUser));
}


// Out of descriptors, the control socket waits a moment before it tries to
// take a connection again: a member's connections waiting for their turn
// then cost the service no processor, and the service serves again once
// descriptors come free.  (The loop once tried again at once, at full
// processor, as long as a connection waited.)
TEST_F(ServiceTest, AServiceOutOfDescriptorsWaitsInsteadOfSpinning) {
  if (geteuid() != 0) GTEST_SKIP() << "playing another user takes the superuser";
  SC_HANDLE s = InstallAndStart("PxNoFiles", "accept=0x1");
  const std::string folder = px::svc::ServiceFolder(L"PxNoFiles", false);
  const gid_t group = LetMembersIntoTheRecords(L"PxNoFiles");
  ASSERT_NE(group, kNoGroup);
  const pid_t service = static_cast<pid_t>(Status(s).dwProcessId);
  // Room for two more descriptors: a limit with two numbers free below it.
  const std::vector<int> held = OpenDescriptors(service);
  const std::set<int> open(held.begin(), held.end());
  int limit = 0;
  for (int free = 0; free < 2; ++limit)
    if (!open.count(limit)) ++free;
  rlimit was{};
  ASSERT_EQ(prlimit(service, RLIMIT_NOFILE, nullptr, &was), 0);
  const rlimit few{static_cast<rlim_t>(limit), was.rlim_max};
  ASSERT_EQ(prlimit(service, RLIMIT_NOFILE, &few, nullptr), 0);
  sockaddr_un addr{};
  ASSERT_TRUE(px::usbbus::SocketAddress(folder + "/control.sock", &addr));
  // Silent connections, more than the service has room for, kept open.
  px::test::HeldByUser member(kFloodingMember, {kNobody, group}, [&] {
    for (int i = 0; i < 32; ++i) {
      const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return 1;
    }
    return 0;
  });
  ASSERT_EQ(member.answer(), 0);
  const long long before = CpuMs(service);
  std::this_thread::sleep_for(1s);  // processor time against real time
  const long long usedMs = CpuMs(service) - before;
  std::printf("the service's processor time over 1 s out of descriptors: %lld ms\n", usedMs);
  EXPECT_LT(usedMs, 100);
  member.Release();
  ASSERT_EQ(prlimit(service, RLIMIT_NOFILE, &was, nullptr), 0);
  // Served again once the member's connections are gone.
  SERVICE_STATUS st;
  EXPECT_TRUE(WaitUntil([&] { return ControlService(s, SERVICE_CONTROL_STOP, &st); })) << GetLastError();
  EXPECT_TRUE(WaitState(s, SERVICE_STOPPED));
}

// A record that names a process other than the one the service started (as
// when the id was reused) never yields a handle that could kill it.
TEST_F(ServiceTest, AStaleRecordNeverNamesAnotherProcess) {
  SC_HANDLE s = InstallAndStart("PxStale", "accept=0x1");
  DWORD service = Status(s).dwProcessId;
  // The kernel tells when a process started in ticks of 10 ms, and the
  // record's start time is read so: a process that took a reused id
  // starts long after the service did.  The other process starts a tick
  // later at least, or both would start in the same one (then the record
  // is not stale by what it can tell).
  std::this_thread::sleep_for(20ms);
  pid_t other = px::test::StartChild("sleeper");
  std::string folder = px::svc::ServiceFolder(L"PxStale", false);
  ASSERT_TRUE(px::svc::UpdateStatus(folder, [&](px::svc::StatusRecord& r) { r.pid = static_cast<uint32_t>(other); }));

  EXPECT_EQ(px::OpenServiceProcess(s, PROCESS_TERMINATE), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_SERVICE_NOT_ACTIVE);
  int status = 0;
  EXPECT_EQ(waitpid(other, &status, WNOHANG), 0) << "the other process must live";

  ASSERT_TRUE(px::svc::UpdateStatus(folder, [&](px::svc::StatusRecord& r) { r.pid = service; }));
  HANDLE process = px::OpenServiceProcess(s, PROCESS_TERMINATE | SYNCHRONIZE);
  ASSERT_NE(process, nullptr);
  EXPECT_EQ(GetProcessId(process), service);
  CloseHandle(process);
  kill(other, SIGKILL);
  px::test::WaitChild(other);
}

TEST_F(ServiceTest, AProgramStartedByHandNeverBecomesASecondInstance) {
  // Without the manager at all.
  EXPECT_EQ(px::test::WaitChild(px::test::StartChild("svc_host", {"name=PxHand"})), 3);
  auto failed = Matching("PxHand", "dispatcher-failed=");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0], "dispatcher-failed=1063");

  // With the service running and its lock file at hand.
  SC_HANDLE s = InstallAndStart("PxHand", "accept=0x1");
  EXPECT_EQ(px::test::WaitChild(px::test::StartChild("svc_impostor", {"name=PxHand"})), 3);
  auto impostor = Matching("PxHand", "impostor-failed=");
  ASSERT_EQ(impostor.size(), 1u);
  EXPECT_EQ(impostor[0], "impostor-failed=1056");
  EXPECT_EQ(Matching("PxHand", "main ").size(), 1u);
  EXPECT_EQ(Status(s).dwCurrentState, SERVICE_RUNNING);

  std::ifstream log(px::EventLogPath());
  std::string all((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
  EXPECT_NE(all.find("Not started by the service manager"), std::string::npos);
  EXPECT_NE(all.find("Another process runs this service"), std::string::npos);
}

TEST_F(ServiceTest, AServiceMainThatGivesUpEndsTheDispatcher) {
  // Without a handler, and with one but before it reported running.  The
  // process lingers a while after its dispatcher returned, as a process
  // ending does: the service is stopped all the same, and starts again.
  px::SetTimeScale(4);  // the linger is 500 ms, twice the supervisor's old wait
  for (std::string options : {"nohandler", "giveup"}) {
    SCOPED_TRACE(options);
    std::string name = "PxGivesUp" + options;
    SC_HANDLE s = Install(name, options + " linger=2000");
    ASSERT_TRUE(StartServiceW(s, 0, nullptr));
    ASSERT_TRUE(WaitUntil([&] { return !Matching(name, "dispatcher-returned").empty(); }));
    SERVICE_STATUS_PROCESS st = Status(s);
    EXPECT_EQ(st.dwCurrentState, SERVICE_STOPPED);
    EXPECT_EQ(st.dwWin32ExitCode, static_cast<DWORD>(ERROR_SERVICE_REQUEST_TIMEOUT));
    ASSERT_TRUE(StartServiceW(s, 0, nullptr)) << GetLastError();  // and it can start again
    EXPECT_TRUE(WaitUntil([&] { return Matching(name, "dispatcher-returned").size() == 2; }));
  }
  px::SetTimeScale(1);
}

// A service module whose status begins as "stopped" reports that again
// when interrogated before its first report.  That is no end: the
// interrogate is answered START_PENDING, the service shows its process
// while it starts, and it goes on to run (the dispatcher once returned, the
// process ended while ServiceMain still started, and the supervisor took
// it for a stop on purpose).  Killed then, it is a crash and is started
// again; a ServiceMain that returns after a stop as its only report ends
// the service with that stop's exit code.
TEST_F(ServiceTest, AStopReportedBeforeAnyOtherIsNotTheEnd) {
  px::SetTimeScale(4);  // the supervisor waits 250 ms before a restart
  const auto interrogatedWhileStarting = [&](const std::string& name) {
    SC_HANDLE s = Install(name, "accept=0x1 stoppedfirst holdstart");
    EXPECT_TRUE(StartServiceW(s, 0, nullptr)) << GetLastError();
    // The handler is registered once an interrogate reaches it.
    SERVICE_STATUS st{};
    EXPECT_TRUE(WaitUntil([&] { return ControlService(s, SERVICE_CONTROL_INTERROGATE, &st) != FALSE; }))
        << GetLastError();
    EXPECT_EQ(st.dwCurrentState, SERVICE_START_PENDING);
    EXPECT_EQ(Matching(name, "ctl=4").size(), 1u);
    const SERVICE_STATUS_PROCESS now = Status(s);
    EXPECT_EQ(now.dwCurrentState, SERVICE_START_PENDING);
    EXPECT_NE(now.dwProcessId, 0u);
    return s;
  };

  SC_HANDLE s = interrogatedWhileStarting("PxStoppedFirst");
  const DWORD pid = Status(s).dwProcessId;
  std::ofstream(StartGatePath("PxStoppedFirst")).put('x');
  EXPECT_TRUE(WaitState(s, SERVICE_RUNNING));
  EXPECT_EQ(Status(s).dwProcessId, pid);
  EXPECT_TRUE(Matching("PxStoppedFirst", "dispatcher-returned").empty());
  if (HANDLE p = px::OpenServiceProcess(s, SYNCHRONIZE)) processes_.push_back(p);

  SC_HANDLE killed = interrogatedWhileStarting("PxStoppedFirstKilled");
  const DWORD first = Status(killed).dwProcessId;
  ASSERT_GT(first, 0u);
  ASSERT_EQ(kill(static_cast<pid_t>(first), SIGKILL), 0);
  std::ofstream(StartGatePath("PxStoppedFirstKilled")).put('x');
  EXPECT_TRUE(WaitUntil([&] {
    const SERVICE_STATUS_PROCESS st = Status(killed);
    return st.dwCurrentState == SERVICE_RUNNING && st.dwProcessId != first;
  })) << ServiceLog("PxStoppedFirstKilled");
  EXPECT_NE(ServiceLog("PxStoppedFirstKilled").find("was killed by signal 9"), std::string::npos)
      << ServiceLog("PxStoppedFirstKilled");
  if (HANDLE p = px::OpenServiceProcess(killed, SYNCHRONIZE)) processes_.push_back(p);

  SC_HANDLE gaveUp = Install("PxStopsFirst", "accept=0x1 stoppedfirst stopfirst=1066");
  ASSERT_TRUE(StartServiceW(gaveUp, 0, nullptr));
  ASSERT_TRUE(WaitUntil([] { return !Matching("PxStopsFirst", "dispatcher-returned").empty(); }));
  EXPECT_EQ(Status(gaveUp).dwCurrentState, SERVICE_STOPPED);
  EXPECT_EQ(Status(gaveUp).dwWin32ExitCode, static_cast<DWORD>(ERROR_SERVICE_SPECIFIC_ERROR));
  EXPECT_TRUE(WaitUntil([] { return !SupervisorListens("PxStopsFirst"); }));
  EXPECT_EQ(Matching("PxStopsFirst", "main ").size(), 1u) << "started again";
  px::SetTimeScale(1);
}

TEST_F(ServiceTest, DependenciesStartFirstAndDisabledServicesDoNot) {
  Install("PxBase", "accept=0x1");
  SC_HANDLE top = Install("PxTop", "accept=0x1", L"RPCSS\0PxBase\0");
  ASSERT_TRUE(StartServiceW(top, 0, nullptr)) << GetLastError();
  EXPECT_TRUE(WaitState(top, SERVICE_RUNNING));
  SC_HANDLE base = OpenServiceW(scm_, L"PxBase", SERVICE_QUERY_STATUS);
  EXPECT_TRUE(WaitState(base, SERVICE_RUNNING));
  CloseServiceHandle(base);

  SC_HANDLE off = CreateServiceW(scm_, L"PxOff", nullptr, SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                                 SERVICE_DISABLED, SERVICE_ERROR_NORMAL, HostCommand("name=PxOff").c_str(), nullptr,
                                 nullptr, nullptr, nullptr, nullptr);
  ASSERT_NE(off, nullptr);
  EXPECT_FALSE(StartServiceW(off, 0, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_SERVICE_DISABLED);
  SC_HANDLE needsOff = Install("PxNeedsOff", "accept=0x1", L"PxOff\0");
  EXPECT_FALSE(StartServiceW(needsOff, 0, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_SERVICE_DEPENDENCY_FAIL);
  EXPECT_TRUE(DeleteService(off));
  CloseServiceHandle(off);
}

// ---- The supervisor's own faults ----------------------------------------------

// The supervisor of a service: its process's parent.
pid_t ParentOf(DWORD pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const size_t close = text.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream fields(text.substr(close + 1));
  std::string state;
  pid_t parent = -1;
  fields >> state >> parent;
  return parent;
}



// A restart that fails (the program could not be started: here it is away
// for a moment, as in an update) counts as an end and is tried again on
// the restarts' own schedule, soon three times, then after the pause: the
// service comes back once its program does.  (A restart that failed was
// once never tried again: the service stayed down until someone started
// it.)
TEST_F(ServiceTest, ARestartThatFailsIsTriedAgainOnTheRestartsSchedule) {
  px::SetTimeScale(20);  // restarts 50 ms after an end, the minute and the pause 3 s
  const std::filesystem::path folder = px::test::Root() / "programs";
  std::filesystem::create_directories(folder);
  ASSERT_EQ(chmod(folder.c_str(), 0755), 0);
  const std::filesystem::path program = folder / "host", away = folder / "host.away";
  std::filesystem::copy_file(SelfPath(), program);
  SC_HANDLE s = CreateServiceW(scm_, L"PxRestartFails", nullptr, SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                               SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL,
                               px::Utf8ToWide("\"" + program.string() + "\" --px-child=svc_host name=PxRestartFails "
                                              "accept=0x1")
                                   .c_str(),
                               nullptr, nullptr, nullptr, nullptr, nullptr);
  ASSERT_NE(s, nullptr) << GetLastError();
  opened_.push_back(s);
  ASSERT_TRUE(StartServiceW(s, 0, nullptr)) << GetLastError();
  ASSERT_TRUE(WaitState(s, SERVICE_RUNNING));
  const auto log = [] { return ServiceLog("PxRestartFails"); };
  const auto count = [&](const std::string& text) {
    const std::string all = log();
    size_t n = 0;
    for (size_t at = 0; (at = all.find(text, at)) != std::string::npos; ++at) ++n;
    return n;
  };

  ASSERT_EQ(rename(program.c_str(), away.c_str()), 0);
  const DWORD killed = KillService(s);
  // The end and three starts that failed within the minute: paused.
  ASSERT_TRUE(WaitUntil([&] { return count("paused: restarted in 60 s") == 1; })) << log();
  EXPECT_EQ(count("could not be started again: error 2;"), 3u) << log();
  EXPECT_EQ(count("(restart 3 of 3)"), 1u) << log();
  EXPECT_EQ(Status(s).dwCurrentState, SERVICE_STOPPED);
  const DWORD delay = px::ServiceRestartDelay(L"PxRestartFails");
  EXPECT_TRUE(delay > 0 && delay <= 60000) << delay;

  // Its program back: started again after the pause.
  ASSERT_EQ(rename(away.c_str(), program.c_str()), 0);
  const auto back = std::chrono::steady_clock::now();
  EXPECT_TRUE(WaitUntil([&] {
    const SERVICE_STATUS_PROCESS st = Status(s);
    return st.dwCurrentState == SERVICE_RUNNING && st.dwProcessId != killed;
  })) << log();
  std::printf("from the program's return to the restart: %lld ms (what is left of the 3000 ms pause, then the start)\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                         std::chrono::steady_clock::now() - back)
                                         .count()));
  EXPECT_EQ(Matching("PxRestartFails", "main ").size(), 2u);
  EXPECT_NE(log().find("started again"), std::string::npos) << log();
  if (HANDLE p = px::OpenServiceProcess(s, SYNCHRONIZE)) processes_.push_back(p);
  px::SetTimeScale(1);
}

// A child whose pidfd the supervisor could not have (a kernel or a sandbox
// without pidfd_open, or no descriptor left) is supervised all the same:
// the supervisor is its parent, and looks for its end with waitpid.  A
// kill is followed by a restart, the dead process is collected, and the
// owner's stop ends the supervision.  (Such a child was once left
// unsupervised: killed, it never came back.)
TEST_F(ServiceTest, AChildWithoutAPidfdIsSupervisedAllTheSame) {
  px::SetTimeScale(10);  // restarts 100 ms after an end
  setenv(px::svc::kSupervisorWithoutPidfdEnv, "1", 1);
  SC_HANDLE s = InstallAndStart("PxNoPidfd", "accept=0x1");
  unsetenv(px::svc::kSupervisorWithoutPidfdEnv);
  EXPECT_NE(ServiceLog("PxNoPidfd").find("has no process descriptor"), std::string::npos) << ServiceLog("PxNoPidfd");
  const DWORD killed = KillService(s);
  EXPECT_TRUE(WaitUntil([&] {
    const SERVICE_STATUS_PROCESS st = Status(s);
    return st.dwCurrentState == SERVICE_RUNNING && st.dwProcessId != killed;
  })) << ServiceLog("PxNoPidfd");
  EXPECT_NE(ServiceLog("PxNoPidfd").find("was killed by signal 9"), std::string::npos) << ServiceLog("PxNoPidfd");
  EXPECT_TRUE(WaitUntil([&] { return kill(static_cast<pid_t>(killed), 0) != 0; })) << "collected";
  SERVICE_STATUS st;
  ASSERT_TRUE(ControlService(s, SERVICE_CONTROL_STOP, &st)) << GetLastError();
  EXPECT_TRUE(WaitUntil([] { return !SupervisorListens("PxNoPidfd"); }));
  EXPECT_NE(ServiceLog("PxNoPidfd").find("stopped (exit code 0); not supervised further"), std::string::npos)
      << ServiceLog("PxNoPidfd");
  EXPECT_EQ(Matching("PxNoPidfd", "main ").size(), 2u);
  px::SetTimeScale(1);
}

// Every connection the supervisor refuses is closed once answered: a
// member whose share is full of start requests waiting for the service's
// ending process is answered ERROR_BUSY at each further connection, and
// the supervisor keeps none of them.  (Each refusal once kept its
// descriptor: a member's refusals filled the supervisor's table, after
// which it could take no connection and open no file.)
TEST_F(ServiceTest, TheSupervisorClosesEveryConnectionItRefuses) {
  if (geteuid() != 0) GTEST_SKIP() << "playing another user takes the superuser";
  // Its process lingers after it reported SERVICE_STOPPED: requests wait
  // for its end.
  SC_HANDLE s = InstallAndStart("PxRefusing", "accept=0x1 linger=600000");
  const std::string folder = px::svc::ServiceFolder(L"PxRefusing", false);
  const gid_t group = LetMembersIntoTheRecords(L"PxRefusing");
  ASSERT_NE(group, kNoGroup);
  const pid_t service = static_cast<pid_t>(Status(s).dwProcessId);
  const pid_t supervisor = ParentOf(static_cast<DWORD>(service));
  ASSERT_GT(supervisor, 1);
  SERVICE_STATUS st;
  ASSERT_TRUE(ControlService(s, SERVICE_CONTROL_STOP, &st)) << GetLastError();
  ASSERT_TRUE(WaitState(s, SERVICE_STOPPED));
  ASSERT_EQ(kill(service, 0), 0) << "lingers";
  struct EndAtLast {
    pid_t pid;
    ~EndAtLast() { kill(pid, SIGKILL); }
  } lingering{service};
  const size_t before = OpenDescriptors(supervisor).size();

  // The member's connections, each with a start request, kept open: the
  // first fill its share and wait; each after that is refused.
  constexpr int kRefused = 99;  // its answer counts them: 100 says it could not become the member
  constexpr int kConnections = static_cast<int>(px::svc::kRequestsPerUser) + kRefused;
  sockaddr_un addr{};
  ASSERT_TRUE(px::usbbus::SocketAddress(folder + "/supervisor.sock", &addr));
  px::test::HeldByUser member(kFloodingMember, {kFloodingMember, group}, [addr] {
    int busy = 0;
    for (int i = 0; i < kConnections; ++i) {
      const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (fd < 0 || connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) return 200;
      // A refusal may come before the request is sent.
      const px::svc::SupervisorMessage ask{px::svc::kSupervisorMagic, px::svc::kSupervisorStart};
      if (send(fd, &ask, sizeof ask, MSG_NOSIGNAL) < 0 && errno != EPIPE && errno != ECONNRESET) return 201;
      pollfd p{fd, POLLIN, 0};
      px::svc::SupervisorMessage reply{};
      if (poll(&p, 1, 50) == 1 && recv(fd, &reply, sizeof reply, 0) == static_cast<ssize_t>(sizeof reply) &&
          reply.value == ERROR_BUSY)
        ++busy;
    }
    return busy;
  });
  // The supervisor answers a refusal, then closes it: the member may have
  // its last answer, and be done, before that close (a loaded machine can
  // take the processor from the supervisor between the two), and a
  // connection whose answer it stopped waiting for may be refused later
  // still.  So the count is the one it settles to, the member's waiting
  // requests alone; a refusal kept open never lets it settle.
  const size_t held = before + px::svc::kRequestsPerUser;
  size_t after = 0;
  EXPECT_TRUE(WaitUntil([&] { return (after = OpenDescriptors(supervisor).size()) == held; }))
      << after << " descriptors, " << held << " expected: the member's waiting requests alone";
  std::printf("the supervisor's descriptors: %zu, then %zu after a member's %d connections (%d refused)\n", before,
              after, kConnections, member.answer());
  EXPECT_GT(member.answer(), 0) << "refused";
  EXPECT_LE(member.answer(), kRefused);

  // Its process ends: the owner's stop was on purpose, and the waiting
  // requests are told so.
  ASSERT_EQ(kill(service, SIGKILL), 0);
  EXPECT_TRUE(WaitUntil([] { return !SupervisorListens("PxRefusing"); }));
  member.Release();
}

// Sets the limit of `pid`'s descriptors to its lowest free one: its next
// open or accept fails with EMFILE.  The limit it had (0 on failure).
rlimit FillDescriptorTable(pid_t pid) {
  std::vector<int> open = OpenDescriptors(pid);
  std::sort(open.begin(), open.end());
  rlim_t lowestFree = 0;
  for (int fd : open)
    if (fd == static_cast<int>(lowestFree)) ++lowestFree;
  rlimit had{};
  if (prlimit(pid, RLIMIT_NOFILE, nullptr, &had) != 0) return {};
  const rlimit full{lowestFree, had.rlim_max};
  if (prlimit(pid, RLIMIT_NOFILE, &full, nullptr) != 0) return {};
  return had;
}

// Out of descriptors, the supervisor waits for one instead of turning its
// loop at full speed: a connection waits in its socket's backlog and is
// answered once the supervisor has descriptors again.  (Its loop once
// spun on the socket it could take nothing from, a whole core for as long
// as it lasted.)
TEST_F(ServiceTest, ASupervisorOutOfDescriptorsWaitsForOne) {
  if (geteuid() != 0) GTEST_SKIP() << "limiting another process takes the superuser";
  SC_HANDLE s = InstallAndStart("PxNoDescriptors", "accept=0x1");
  const pid_t supervisor = ParentOf(Status(s).dwProcessId);
  ASSERT_GT(supervisor, 1);
  const rlimit had = FillDescriptorTable(supervisor);
  ASSERT_GT(had.rlim_cur, 0u);

  const int fd = px::usbbus::ConnectSocket(px::svc::ServiceFolder(L"PxNoDescriptors", false) + "/supervisor.sock");
  ASSERT_GE(fd, 0);
  const px::svc::SupervisorMessage ask{px::svc::kSupervisorMagic, px::svc::kSupervisorRestartPlan};
  ASSERT_EQ(send(fd, &ask, sizeof ask, MSG_NOSIGNAL), static_cast<ssize_t>(sizeof ask));
  const long long cpuBefore = CpuMs(supervisor);
  const auto at = std::chrono::steady_clock::now();
  pollfd p{fd, POLLIN, 0};
  EXPECT_EQ(poll(&p, 1, 500), 0) << "answered without a descriptor";
  const long long cpu = CpuMs(supervisor) - cpuBefore;
  const long long took =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - at).count();
  std::printf("the supervisor out of descriptors: %lld ms of CPU in %lld ms\n", cpu, took);
  EXPECT_LT(cpu, took / 4) << "spins";

  ASSERT_EQ(prlimit(supervisor, RLIMIT_NOFILE, &had, nullptr), 0);
  ASSERT_EQ(poll(&p, 1, 10000), 1) << "answered once it has descriptors again";
  px::svc::SupervisorMessage reply{};
  ASSERT_EQ(recv(fd, &reply, sizeof reply, 0), static_cast<ssize_t>(sizeof reply));
  EXPECT_EQ(reply.value, 0u) << "runs";
  close(fd);
  EXPECT_NE(ServiceLog("PxNoDescriptors").find("cannot take a connection (Too many open files)"), std::string::npos)
      << ServiceLog("PxNoDescriptors");
}

// A service killed while its supervisor is out of descriptors comes back
// once the supervisor has them again: an end it cannot judge yet (it
// cannot read the service's record) is judged once it can, and the
// requests wait for that.  (Such a supervisor once took the service for
// deleted and ended without a word: the service never came back.)
TEST_F(ServiceTest, AServiceKilledWhileItsSupervisorIsOutOfDescriptorsComesBack) {
  if (geteuid() != 0) GTEST_SKIP() << "limiting another process takes the superuser";
  px::SetTimeScale(10);  // restarts 100 ms after an end
  SC_HANDLE s = InstallAndStart("PxKilledNoDescriptors", "accept=0x1");
  const pid_t supervisor = ParentOf(Status(s).dwProcessId);
  ASSERT_GT(supervisor, 1);
  const rlimit had = FillDescriptorTable(supervisor);
  ASSERT_GT(had.rlim_cur, 0u);
  const DWORD killed = KillService(s);
  const auto log = [] { return ServiceLog("PxKilledNoDescriptors"); };
  // Seen, and not yet judged (or, as once, the supervisor gone).
  ASSERT_TRUE(WaitUntil([&] {
    return log().find("cannot be judged yet") != std::string::npos || kill(supervisor, 0) != 0;
  })) << log();
  EXPECT_EQ(kill(supervisor, 0), 0) << "the supervisor ended " << log();
  prlimit(supervisor, RLIMIT_NOFILE, &had, nullptr);
  EXPECT_TRUE(WaitUntil([&] {
    const SERVICE_STATUS_PROCESS st = Status(s);
    return st.dwCurrentState == SERVICE_RUNNING && st.dwProcessId != killed;
  })) << log();
  EXPECT_NE(log().find("was killed by signal 9"), std::string::npos) << log();
  if (HANDLE p = px::OpenServiceProcess(s, SYNCHRONIZE)) processes_.push_back(p);
  px::SetTimeScale(1);
}

// ---- Activation by service ------------------------------------------------------

TEST_F(ServiceTest, ActivationStartsTheServiceOnceForConcurrentClients) {
  SC_HANDLE s = Install("PxActivated", "accept=0x1");
  auto served = [] { return !Matching("PxActivated", "main ").empty(); };
  std::atomic<int> ok{0};
  std::vector<std::thread> clients;
  for (int i = 0; i < 3; ++i) {
    clients.emplace_back([&] { ok += px::ActivateLocalService(L"PxActivated", served) == S_OK; });
  }
  for (auto& t : clients) t.join();
  EXPECT_EQ(ok.load(), 3);
  EXPECT_EQ(Matching("PxActivated", "main ").size(), 1u);
  EXPECT_TRUE(WaitState(s, SERVICE_RUNNING));
  if (HANDLE p = px::OpenServiceProcess(s, SYNCHRONIZE)) processes_.push_back(p);
}

TEST_F(ServiceTest, ActivationFailsWhenTheServiceStopsFirstOrNeverServes) {
  auto never = [] { return false; };
  EXPECT_EQ(px::ActivateLocalService(L"PxNotInstalled", never), CO_E_SERVER_EXEC_FAILURE);

  Install("PxQuits", "nohandler");
  EXPECT_EQ(px::ActivateLocalService(L"PxQuits", never), CO_E_SERVER_EXEC_FAILURE);
  EXPECT_TRUE(WaitUntil([] { return !Matching("PxQuits", "dispatcher-returned").empty(); }));

  SC_HANDLE silent = Install("PxSilent", "accept=0x1");
  px::SetTimeScale(100);  // the 30 s pass in a third of a second
  EXPECT_EQ(px::ActivateLocalService(L"PxSilent", never), CO_E_SERVER_EXEC_FAILURE);
  px::SetTimeScale(1);
  EXPECT_TRUE(WaitState(silent, SERVICE_RUNNING));  // it runs; it only serves nothing
  if (HANDLE p = px::OpenServiceProcess(silent, SYNCHRONIZE)) processes_.push_back(p);
}

// ---- Controls ------------------------------------------------------------------

TEST_F(ServiceTest, ControlsReachTheHandlerAsSentWithItsAnswers) {
  SC_HANDLE s = InstallAndStart("PxControls", "accept=0xFF");
  struct Row {
    DWORD control;
    DWORD type;
    DWORD error;  // what the sender sees
  } rows[] = {
      {SERVICE_CONTROL_PAUSE, 0, 0},
      {SERVICE_CONTROL_CONTINUE, 0, 0},
      {SERVICE_CONTROL_INTERROGATE, 0, 0},
      {SERVICE_CONTROL_PARAMCHANGE, 0, ERROR_CALL_NOT_IMPLEMENTED},
      {SERVICE_CONTROL_NETBINDADD, 0, ERROR_CALL_NOT_IMPLEMENTED},
      {SERVICE_CONTROL_NETBINDDISABLE, 0, ERROR_CALL_NOT_IMPLEMENTED},
      {SERVICE_CONTROL_HARDWAREPROFILECHANGE, 0, ERROR_CALL_NOT_IMPLEMENTED},
      {SERVICE_CONTROL_POWEREVENT, PBT_APMRESUMEAUTOMATIC, 0},
      {200, 0, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.control);
    SERVICE_STATUS st{};
    BOOL ok = px::SendServiceControl(s, row.control, row.type, nullptr, 0, &st);
    EXPECT_EQ(ok, row.error == 0);
    if (!ok) {
      EXPECT_EQ(GetLastError(), row.error);
    }
    EXPECT_EQ(st.dwCurrentState, SERVICE_RUNNING);
  }
  auto controls = Matching("PxControls", "ctl=");
  ASSERT_EQ(controls.size(), std::size(rows));
  for (size_t i = 0; i < controls.size(); ++i) {
    std::ostringstream want;
    want << "ctl=" << rows[i].control << " type=" << std::hex << rows[i].type << std::dec << " onDispatcher=1";
    EXPECT_EQ(controls[i].rfind(want.str(), 0), 0u) << controls[i];
    EXPECT_NE(controls[i].find("context=1"), std::string::npos);
  }
}

// Event data is checked before any handler sees it.
TEST_F(ServiceTest, MalformedEventDataNeverReachesTheHandler) {
  SC_HANDLE s = InstallAndStart("PxMalformed", "accept=0xFF");
  std::vector<uint8_t> device(sizeof(DEV_BROADCAST_DEVICEINTERFACE_W) + 8 * sizeof(WCHAR), 0);
  auto* b = reinterpret_cast<DEV_BROADCAST_DEVICEINTERFACE_W*>(device.data());
  b->dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
  b->dbcc_size = static_cast<DWORD>(device.size());
  auto unterminated = device;
  for (size_t i = offsetof(DEV_BROADCAST_DEVICEINTERFACE_W, dbcc_name); i < unterminated.size(); ++i) {
    unterminated[i] = 'A';
  }
  auto wrongSize = device;
  reinterpret_cast<DEV_BROADCAST_DEVICEINTERFACE_W*>(wrongSize.data())->dbcc_size = 4096;
  WTSSESSION_NOTIFICATION session{sizeof session, 2};
  struct Row {
    const char* name;
    DWORD control;
    const void* data;
    DWORD size;
    DWORD error;
  } rows[] = {
      {"a device record", SERVICE_CONTROL_DEVICEEVENT, device.data(), DWORD(device.size()), 0},
      {"a name without its end", SERVICE_CONTROL_DEVICEEVENT, unterminated.data(), DWORD(unterminated.size()),
       ERROR_INVALID_PARAMETER},
      {"a size that is not the record's", SERVICE_CONTROL_DEVICEEVENT, wrongSize.data(), DWORD(wrongSize.size()),
       ERROR_INVALID_PARAMETER},
      {"a record cut short", SERVICE_CONTROL_DEVICEEVENT, device.data(), 6, ERROR_INVALID_PARAMETER},
      {"a session record", SERVICE_CONTROL_SESSIONCHANGE, &session, sizeof session, 0},
      {"a session record cut short", SERVICE_CONTROL_SESSIONCHANGE, &session, 4, ERROR_INVALID_PARAMETER},
      {"data with an interrogation", SERVICE_CONTROL_INTERROGATE, &session, sizeof session, ERROR_INVALID_PARAMETER},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    SERVICE_STATUS st;
    EXPECT_EQ(px::SendServiceControl(s, row.control, 0, row.data, row.size, &st), row.error == 0);
    if (row.error) {
      EXPECT_EQ(GetLastError(), row.error);
    }
  }
  EXPECT_EQ(Matching("PxMalformed", "ctl=").size(), 2u);
}

// A handler that does not answer costs its caller 30 s of the scaled clock.
TEST_F(ServiceTest, AHandlerThatHangsTimesTheCallerOut) {
  SC_HANDLE s = InstallAndStart("PxHangs", "accept=0x1 slow=1500");
  px::SetTimeScale(100);
  SERVICE_STATUS st;
  EXPECT_FALSE(ControlService(s, 200, &st));
  EXPECT_EQ(GetLastError(), ERROR_SERVICE_REQUEST_TIMEOUT);
  px::SetTimeScale(1);
}

TEST_F(ServiceTest, ControlsFromManyCallersRunOneAtATimeOnTheDispatcherThread) {
  SC_HANDLE s = InstallAndStart("PxSlow", "accept=0x1 slow=20");
  std::vector<std::thread> senders;
  for (int t = 0; t < 4; ++t) {
    senders.emplace_back([&, t] {
      for (int i = 0; i < 3; ++i) {
        SERVICE_STATUS st;
        EXPECT_TRUE(ControlService(s, 128 + t * 10 + i, &st)) << GetLastError();
      }
    });
  }
  for (auto& t : senders) t.join();
  auto controls = Matching("PxSlow", "ctl=");
  ASSERT_EQ(controls.size(), 12u);
  std::map<int, int> lastOf;  // each sender's controls in its order
  for (auto& l : controls) {
    EXPECT_NE(l.find("onDispatcher=1 overlap=0"), std::string::npos) << l;
    int c = std::stoi(l.substr(4));
    int sender = (c - 128) / 10;
    EXPECT_LT(lastOf.count(sender) ? lastOf[sender] : -1, c);
    lastOf[sender] = c;
  }
}

TEST_F(ServiceTest, SigtermToAServiceArrivesAsTheShutdownControl) {
  SC_HANDLE s = InstallAndStart("PxShutdown", "accept=0x5");
  DWORD pid = Status(s).dwProcessId;
  ASSERT_EQ(kill(static_cast<pid_t>(pid), SIGTERM), 0);
  ASSERT_TRUE(WaitState(s, SERVICE_STOPPED));
  EXPECT_EQ(Status(s).dwWin32ExitCode, 0u);
  auto controls = Matching("PxShutdown", "ctl=");
  ASSERT_EQ(controls.size(), 1u);
  EXPECT_EQ(controls[0].rfind("ctl=5 ", 0), 0u);
}

TEST_F(ServiceTest, APeerOfAnotherUserIsRefused) {
  SC_HANDLE s = InstallAndStart("PxRefuse", "accept=0x1 refuse");
  SERVICE_STATUS st;
  EXPECT_FALSE(ControlService(s, SERVICE_CONTROL_INTERROGATE, &st));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  EXPECT_TRUE(Matching("PxRefuse", "ctl=").empty());
  std::ifstream log(px::EventLogPath());
  std::string all((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
  EXPECT_NE(all.find("PxRefuse Warning 0 Control request refused"), std::string::npos) << all;
  // The status record is still readable for the owner, and the service can
  // still be ended through its verified process handle.
  EXPECT_EQ(Status(s).dwCurrentState, SERVICE_RUNNING);
  HANDLE process = px::OpenServiceProcess(s, PROCESS_TERMINATE | SYNCHRONIZE);
  ASSERT_NE(process, nullptr);
  TerminateProcess(process, 1);
  WaitForSingleObject(process, 10000);
  CloseHandle(process);
}

// The records are written by their owner alone and read by the group (the
// client's check of who serves a class); the locks are the owner's alone,
// and the control socket the group reaches.
TEST_F(ServiceTest, StatusRecordsAreOpenToTheUserAndGroupOnly) {
  InstallAndStart("PxModes", "accept=0x1");
  std::string folder = px::svc::ServiceFolder(L"PxModes", false);
  for (const auto& [file, mode] : {std::pair{"status", 0640u}, {"status.lock", 0600u}, {"run.lock", 0600u},
                                   {"start.lock", 0600u}, {"control.sock", 0660u}}) {
    struct stat st;
    ASSERT_EQ(lstat((folder + "/" + file).c_str(), &st), 0) << file;
    EXPECT_EQ(st.st_mode & 0777, mode) << file;
  }
  for (const std::string& dir : {folder, (px::RootFolder() / "services").string()}) {
    struct stat st;
    ASSERT_EQ(stat(dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0750u) << dir;
  }
}

// ---- Device, session and power events -----------------------------------------

// The USB bus as the platform's device notifications see it: subscribers
// get arrivals and removals.
class FakeBus {
 public:
  FakeBus() {
    listen_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr;
    auto path = px::usbbus::SocketPath();
    std::filesystem::create_directories(path.parent_path());
    px::usbbus::SocketAddress(path, &addr);
    unlink(path.c_str());
    bind(listen_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    listen(listen_, 16);
    thread_ = std::thread([this] {
      for (;;) {
        int fd = accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) return;
        px::usbbus::FrameHeader h{};
        if (!px::usbbus::RecvAll(fd, &h, sizeof h) || h.op != px::usbbus::kSubscribe) {
          close(fd);
          continue;
        }
        // Subscribed before the answer, as the real bus does, so no event
        // sent after the subscriber's call returned can miss it.
        std::lock_guard g(lock_);
        subscribers_.push_back(fd);
        px::usbbus::FrameHeader reply{0, px::usbbus::kSubscribe | px::usbbus::kReply, h.id, 0, 0};
        px::usbbus::SendAll(fd, &reply, sizeof reply);
      }
    });
  }
  ~FakeBus() {
    shutdown(listen_, SHUT_RDWR);
    thread_.join();
    close(listen_);
    for (int fd : subscribers_) close(fd);
  }
  void Send(bool arrival, const std::string& path) {
    px::usbbus::FrameHeader h{static_cast<uint32_t>(path.size()),
                              arrival ? px::usbbus::kArrival : px::usbbus::kRemoval, 0, 0, 0};
    std::lock_guard g(lock_);
    for (int fd : subscribers_) px::usbbus::SendAll(fd, &h, sizeof h, path.data(), path.size());
  }

 private:
  int listen_;
  std::thread thread_;
  std::mutex lock_;
  std::vector<int> subscribers_;
};

std::string DevicePath(int n) {
  return "\\\\?\\usb#vid_2ca7&pid_480e#sn" + std::to_string(n) + "#{6bdd1fc6-810f-11d0-bec7-08002be2092f}";
}

TEST_F(ServiceTest, DeviceArrivalsAndRemovalsReachTheHandlerInOrder) {
  FakeBus bus;
  SC_HANDLE s = InstallAndStart("PxDevices", "accept=0x1 notify slow=3");
  std::vector<std::string> want;
  for (int i = 0; i < 25; ++i) {
    bus.Send(true, DevicePath(i));
    bus.Send(false, DevicePath(i));
    want.push_back("type=8000 " + DevicePath(i));
    want.push_back("type=8004 " + DevicePath(i));
  }
  // What the bus never sends: a failed removal request, another class.
  const GUID other = {0x12345678, 0x1234, 0x1234, {1, 2, 3, 4, 5, 6, 7, 8}};
  std::wstring name = L"\\\\?\\other#device";
  std::vector<uint8_t> record(sizeof(DEV_BROADCAST_DEVICEINTERFACE_W) + name.size() * sizeof(WCHAR));
  auto* b = reinterpret_cast<DEV_BROADCAST_DEVICEINTERFACE_W*>(record.data());
  b->dbcc_size = static_cast<DWORD>(record.size());
  b->dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
  b->dbcc_classguid = other;
  std::memcpy(b->dbcc_name, name.c_str(), (name.size() + 1) * sizeof(WCHAR));

  ASSERT_TRUE(WaitUntil([&] { return Matching("PxDevices", "ctl=11").size() == want.size(); }));
  SERVICE_STATUS st;
  ASSERT_TRUE(px::SendServiceControl(s, SERVICE_CONTROL_DEVICEEVENT, DBT_DEVICEQUERYREMOVEFAILED, record.data(),
                                     b->dbcc_size, &st))
      << GetLastError();

  auto events = Matching("PxDevices", "ctl=11");
  ASSERT_EQ(events.size(), want.size() + 1);
  for (size_t i = 0; i < want.size(); ++i) {
    std::string type = want[i].substr(0, want[i].find(' '));
    std::string path = want[i].substr(want[i].find(' ') + 1);
    EXPECT_NE(events[i].find(type), std::string::npos) << i << ": " << events[i];
    EXPECT_NE(events[i].find("name=" + path), std::string::npos) << i << ": " << events[i];
    EXPECT_NE(events[i].find("class={6BDD1FC6-810F-11D0-BEC7-08002BE2092F}"), std::string::npos);
    EXPECT_NE(events[i].find("onDispatcher=1 overlap=0"), std::string::npos);
  }
  EXPECT_NE(events.back().find("type=8002"), std::string::npos);
  EXPECT_NE(events.back().find("class={12345678-1234-1234-0102-030405060708}"), std::string::npos);
  EXPECT_NE(events.back().find("name=\\\\?\\other#device"), std::string::npos);
}

int RunCommand(const std::string& args, std::string* output) {
  std::string exe = (std::filesystem::path(SelfPath()).parent_path() / "px480n-service").string();
  FILE* p = popen(("\"" + exe + "\" " + args + " 2>&1").c_str(), "r");
  if (!p) return -1;
  char buf[512];
  output->clear();
  while (std::fgets(buf, sizeof buf, p)) *output += buf;
  int status = pclose(p);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST_F(ServiceTest, TheCommandPlaysSessionAndPowerEvents) {
  px::SetActiveConsoleSessionId(1);
  InstallAndStart("PxSessions", "accept=0xE7");
  InstallAndStart("PxDeaf", "accept=0x1");
  std::string out;
  ASSERT_EQ(RunCommand("session 3", &out), 0) << out;
  EXPECT_EQ(WTSGetActiveConsoleSessionId(), 3u);
  ASSERT_EQ(RunCommand("power suspend", &out), 0) << out;
  ASSERT_EQ(RunCommand("session-event lock 3", &out), 0) << out;
  EXPECT_EQ(out, "1 services told\n");

  auto events = Matching("PxSessions", "ctl=");
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[0].rfind("ctl=14 type=2 ", 0), 0u) << events[0];
  EXPECT_NE(events[0].find("session=1 console=3"), std::string::npos) << events[0];
  EXPECT_EQ(events[1].rfind("ctl=14 type=1 ", 0), 0u) << events[1];
  EXPECT_NE(events[1].find("session=3 console=3"), std::string::npos) << events[1];
  EXPECT_EQ(events[2].rfind("ctl=13 type=4 ", 0), 0u) << events[2];
  EXPECT_EQ(events[3].rfind("ctl=14 type=7 ", 0), 0u) << events[3];
  EXPECT_TRUE(Matching("PxDeaf", "ctl=").empty());
}

// A registry that cannot be opened is said so, with the reason, and not
// taken for a service that is not installed.
TEST_F(ServiceTest, TheCommandSaysWhyTheRegistryCannotBeOpened) {
  InstallAndStart("PxKept", "accept=0x1");
  const auto database = px::test::Root() / "registry.db";
  const auto moved = px::test::Root() / "registry.moved";
  std::filesystem::rename(database, moved);
  std::filesystem::create_symlink(moved, database);
  std::string out;
  for (const char* command : {"query PxKept", "stop PxKept", "list"}) {
    SCOPED_TRACE(command);
    EXPECT_EQ(RunCommand(command, &out), 1) << out;
    EXPECT_NE(out.find("The configuration registry key could not be opened. " + database.string() +
                       ": a symbolic link stands in its place"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("(1011)"), std::string::npos) << out;
    EXPECT_EQ(out.find("(1060)"), std::string::npos) << out;
  }
  // With the registry back the service is found as it was.
  std::filesystem::remove(database);
  std::filesystem::rename(moved, database);
  EXPECT_EQ(RunCommand("query PxKept", &out), 0) << out;
  EXPECT_EQ(out.rfind("PxKept RUNNING", 0), 0u) << out;
}

TEST_F(ServiceTest, TheCommandDrivesAServiceAndNamesItsErrors) {
  std::string out;
  std::string command = "'\"" + SelfPath() + "\" --px-child=svc_host name=PxCmd accept=0x1'";
  ASSERT_EQ(RunCommand("create PxCmd " + command, &out), 0) << out;
  EXPECT_EQ(RunCommand("create PxCmd x", &out), 1);
  EXPECT_NE(out.find("The specified service already exists. (1073)"), std::string::npos) << out;
  ASSERT_EQ(RunCommand("start PxCmd", &out), 0) << out;
  EXPECT_EQ(out.rfind("PxCmd RUNNING pid ", 0), 0u) << out;
  ASSERT_EQ(RunCommand("list", &out), 0);
  EXPECT_NE(out.find("PxCmd RUNNING"), std::string::npos) << out;
  ASSERT_EQ(RunCommand("stop PxCmd", &out), 0) << out;
  EXPECT_EQ(out.rfind("PxCmd STOPPED pid 0 exit 0", 0), 0u) << out;
  EXPECT_EQ(RunCommand("stop PxCmd", &out), 1);
  EXPECT_NE(out.find("The service has not been started. (1062)"), std::string::npos) << out;
  ASSERT_EQ(RunCommand("delete PxCmd", &out), 0) << out;
  EXPECT_EQ(RunCommand("query PxCmd", &out), 1);
  EXPECT_NE(out.find("does not exist as an installed service. (1060)"), std::string::npos) << out;
}

}  // namespace

namespace {

// The host binds these by name from the system libraries it has loaded.
TEST(ServiceExportsTest, TheServiceCallsBindByNameFromTheirSystemLibraries) {
  struct Row {
    const wchar_t* module;
    const char* function;
  } rows[] = {
      {L"ADVAPI32.DLL", "RegisterServiceCtrlHandlerExW"}, {L"ADVAPI32.DLL", "SetServiceStatus"},
      {L"ADVAPI32.DLL", "StartServiceCtrlDispatcherW"},   {L"advapi32.dll", "RegisterEventSourceW"},
      {L"advapi32.dll", "ReportEventW"},                  {L"user32.dll", "RegisterDeviceNotificationW"},
      {L"user32.dll", "UnregisterDeviceNotification"},    {L"kernel32.dll", "SetConsoleCtrlHandler"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.function);
    HMODULE m = GetModuleHandleW(row.module);
    ASSERT_NE(m, nullptr);
    EXPECT_NE(reinterpret_cast<void*>(GetProcAddress(m, row.function)), nullptr);
  }
}

// A service's log carries its name as it was installed, whatever spelling
// started it.
TEST_F(ServiceTest, TheLogIsNamedAsTheServiceWasInstalled) {
  Install("PxSpelled", "accept=0x1");
  SC_HANDLE other = OpenServiceW(scm_, L"PXSPELLED", SERVICE_ALL_ACCESS);
  ASSERT_NE(other, nullptr);
  opened_.push_back(other);
  ASSERT_TRUE(StartServiceW(other, 0, nullptr)) << GetLastError();
  ASSERT_TRUE(WaitState(other, SERVICE_RUNNING));
  if (HANDLE process = px::OpenServiceProcess(other, SYNCHRONIZE)) processes_.push_back(process);
  const auto log = px::test::Root() / "log";
  EXPECT_TRUE(WaitUntil([&] {
    std::ifstream in(log / "service-PxSpelled.log");
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return all.find("service PxSpelled running") != std::string::npos;
  }));
  EXPECT_FALSE(std::filesystem::exists(log / "service-PXSPELLED.log"));
}

// A service's log is never written through a link planted in its place.
TEST_F(ServiceTest, AServiceLogThatIsALinkStopsTheStart) {
  auto target = px::test::Root() / "elsewhere";
  std::ofstream(target) << "keep\n";
  std::filesystem::create_directories(px::test::Root() / "log");
  std::filesystem::create_symlink(target, px::test::Root() / "log" / "service-PxLinked.log");
  SC_HANDLE s = Install("PxLinked", "accept=0x1");
  EXPECT_FALSE(StartServiceW(s, 0, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  EXPECT_EQ(Status(s).dwCurrentState, SERVICE_STOPPED);
  std::ifstream in(target);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(all, "keep\n");
}

}  // namespace
