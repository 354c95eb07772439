// Activation of a class whose AppID names a LocalService: a service program
// (a child entry of this test program) serves the test class, started by
// the first activation through the service manager.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <thread>

#include "../src/access.h"
#include "comtest.h"
#include "comtest_support.h"
#include "platform/atlcom.h"
#include "platform/guid.h"
#include "platform/root.h"
#include "platform/sync.h"
#include "platform/textconv.h"
#include "platform/winsvc.h"
#include "px_test.h"

namespace {

using namespace std::chrono_literals;

const wchar_t kService[] = L"PxComService";
const wchar_t kAppId[] = L"{5B1E0C77-2A64-4C3B-8F0D-6E9A21C4D3F8}";

SERVICE_STATUS_HANDLE g_status = nullptr;
HANDLE g_stop = nullptr;

std::filesystem::path LogPath() { return px::RootFolder() / "com-service.log"; }

size_t CountStarts() {
  std::ifstream in(LogPath());
  size_t n = 0;
  for (std::string l; std::getline(in, l);) n += l.rfind("start", 0) == 0;
  return n;
}

void Report(DWORD state, DWORD exitCode = 0) {
  SERVICE_STATUS st{SERVICE_WIN32_OWN_PROCESS, state, state == SERVICE_RUNNING ? SERVICE_ACCEPT_STOP : 0u,
                    exitCode, 0, 0, 0};
  SetServiceStatus(g_status, &st);
}

DWORD WINAPI Handler(DWORD control, DWORD, LPVOID, LPVOID) {
  if (control != SERVICE_CONTROL_STOP) return control == SERVICE_CONTROL_INTERROGATE ? NO_ERROR : ERROR_CALL_NOT_IMPLEMENTED;
  Report(SERVICE_STOP_PENDING);
  SetEvent(g_stop);
  return NO_ERROR;
}

class CServiceModule : public CAtlExeModuleT<CServiceModule> {};

void WINAPI ComServiceMain(DWORD, LPWSTR* argv) {
  g_status = RegisterServiceCtrlHandlerExW(argv[0], Handler, nullptr);
  if (!g_status) return;
  g_stop = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  std::ofstream(LogPath(), std::ios::app) << "start " << getpid() << std::endl;
  CServiceModule module;
  if (FAILED(module.RegisterClassObjects())) {
    Report(SERVICE_STOPPED, ERROR_SERVICE_SPECIFIC_ERROR);
    return;
  }
  Report(SERVICE_RUNNING);
  WaitForSingleObject(g_stop, INFINITE);
  module.RevokeClassObjects();
  Report(SERVICE_STOPPED);
}

PX_TEST_CHILD(ComServiceHost) {
  std::wstring name = kService;
  SERVICE_TABLE_ENTRYW table[] = {{name.data(), ComServiceMain}, {nullptr, nullptr}};
  return StartServiceCtrlDispatcherW(table) ? 0 : 3;
}

std::wstring SelfPath() {
  char self[4096] = {};
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  return px::Utf8ToWide(std::string(self, n > 0 ? static_cast<size_t>(n) : 0));
}

class LocalServiceActivation : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(px::test::RunRegsvr(L"\"" + px::test::ComTestModule() + L"\""), 0u);
    std::wstring classKey = L"CLSID\\" + px::GuidToString(CLSID_TestServer);
    // Only the service serves the class: no LocalServer32.
    RegDeleteTreeW(HKEY_CLASSES_ROOT, (classKey + L"\\LocalServer32").c_str());
    RegDeleteKeyW(HKEY_CLASSES_ROOT, (classKey + L"\\LocalServer32").c_str());
    RegSetKeyValueW(HKEY_CLASSES_ROOT, classKey.c_str(), L"AppID", REG_SZ, kAppId, sizeof kAppId);
    RegSetKeyValueW(HKEY_CLASSES_ROOT, (std::wstring(L"AppID\\") + kAppId).c_str(), L"LocalService", REG_SZ,
                    kService, sizeof kService);
    scm_ = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  }
  void TearDown() override {
    if (service_) {
      HANDLE process = px::OpenServiceProcess(service_, SYNCHRONIZE);
      SERVICE_STATUS st;
      ControlService(service_, SERVICE_CONTROL_STOP, &st);
      if (process) {
        EXPECT_EQ(WaitForSingleObject(process, 20000), WAIT_OBJECT_0);
        CloseHandle(process);
      }
      CloseServiceHandle(service_);
    }
    CloseServiceHandle(scm_);
  }
  void Install(const std::wstring& command) {
    service_ = CreateServiceW(scm_, kService, nullptr, SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                              SERVICE_AUTO_START, SERVICE_ERROR_NORMAL, command.c_str(), nullptr, nullptr,
                              L"RPCSS\0", nullptr, nullptr);
    ASSERT_NE(service_, nullptr) << GetLastError();
  }
  static ITestArgs* Activate(HRESULT* hr) {
    void* p = nullptr;
    *hr = CoCreateInstance(CLSID_TestServer, nullptr, CLSCTX_LOCAL_SERVER, IID_ITestArgs, &p);
    return static_cast<ITestArgs*>(p);
  }

  SC_HANDLE scm_ = nullptr;
  SC_HANDLE service_ = nullptr;
};

TEST_F(LocalServiceActivation, TwoClientsStartTheServiceOnceAndBothGetObjects) {
  Install(L"\"" + SelfPath() + L"\" --px-child=ComServiceHost");
  ITestArgs* first = nullptr;
  ITestArgs* second = nullptr;
  HRESULT hr1 = E_FAIL, hr2 = E_FAIL;
  std::thread a([&] { first = Activate(&hr1); });
  std::thread b([&] { second = Activate(&hr2); });
  a.join();
  b.join();
  ASSERT_EQ(hr1, S_OK);
  ASSERT_EQ(hr2, S_OK);
  LONG pid1 = 0, pid2 = 0;
  EXPECT_EQ(first->Info(0, &pid1), S_OK);
  EXPECT_EQ(second->Info(0, &pid2), S_OK);
  EXPECT_EQ(pid1, pid2);
  SERVICE_STATUS_PROCESS st{};
  DWORD needed = 0;
  ASSERT_TRUE(QueryServiceStatusEx(service_, SC_STATUS_PROCESS_INFO, reinterpret_cast<LPBYTE>(&st), sizeof st,
                                   &needed));
  EXPECT_EQ(st.dwCurrentState, SERVICE_RUNNING);
  EXPECT_EQ(static_cast<LONG>(st.dwProcessId), pid1);
  EXPECT_EQ(CountStarts(), 1u);
  first->Release();
  second->Release();
}

// A class its service serves answers only from the service's process: a
// process of the same user listening at the class's name before the
// service runs is sent nothing, and the service, once started, takes the
// name back and serves the activation.  While the service runs, such a
// stand-in gets a clear refusal instead of the caller's request.
TEST_F(LocalServiceActivation, OnlyTheServicesProcessIsSentTheActivation) {
  Install(L"\"" + SelfPath() + L"\" --px-child=ComServiceHost");
  const std::string path = (px::SharedRootSubfolder("com") / px::GuidToUtf8(CLSID_TestServer)).string();
  std::atomic<int> received{0}, connections{0};
  std::atomic<bool> done{false};
  int standIn = -1;
  auto listenAtTheName = [&] {
    standIn = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    unlink(path.c_str());
    return bind(standIn, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && listen(standIn, 8) == 0;
  };
  // Takes every connection and counts what comes on it until the peer goes;
  // once done, those still queued too.
  auto serveStandIn = [&] {
    for (;;) {
      const bool last = done;
      pollfd p{standIn, POLLIN, 0};
      if (poll(&p, 1, last ? 0 : 20) != 1) {
        if (last) return;
        continue;
      }
      const int c = accept(standIn, nullptr, nullptr);
      if (c < 0) continue;
      ++connections;
      // A caller that sends and waits is let go after a while.
      char buffer[64];
      for (pollfd q{c, POLLIN, 0}; poll(&q, 1, 2000) == 1;) {
        const ssize_t n = recv(c, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        received += static_cast<int>(n);
      }
      close(c);
    }
  };
  ASSERT_TRUE(listenAtTheName());
  std::thread before(serveStandIn);
  HRESULT hr;
  ITestArgs* object = Activate(&hr);
  done = true;
  before.join();
  close(standIn);
  ASSERT_EQ(hr, S_OK);
  LONG pid = 0;
  EXPECT_EQ(object->Info(0, &pid), S_OK);
  EXPECT_TRUE(px::IsServiceProcess(kService, static_cast<DWORD>(pid)));
  // Asked again while the service started, and never sent a byte.
  EXPECT_GE(connections.load(), 1);
  EXPECT_EQ(received.load(), 0);

  // While the service runs, a stand-in at its name is refused, not asked.
  done = false;
  connections = 0;
  ASSERT_TRUE(listenAtTheName());
  std::thread during(serveStandIn);
  ITestArgs* refused = Activate(&hr);
  EXPECT_EQ(hr, CO_E_WRONG_SERVER_IDENTITY);
  EXPECT_EQ(refused, nullptr);
  done = true;
  during.join();
  close(standIn);
  EXPECT_EQ(connections.load(), 1);
  EXPECT_EQ(received.load(), 0);
  EXPECT_EQ(object->Ping(), S_OK);
  object->Release();
}

TEST_F(LocalServiceActivation, AServiceThatStopsFirstFailsTheActivation) {
  Install(L"/bin/true");
  HRESULT hr = S_OK;
  EXPECT_EQ(Activate(&hr), nullptr);
  EXPECT_EQ(hr, CO_E_SERVER_EXEC_FAILURE);
}

}  // namespace
