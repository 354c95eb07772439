// The host service against clients and peers that do not behave, through
// the whole stack in real processes (the emulator daemon, the host installed
// and started as a service, halinproc in the programs): peers that connect
// and never activate, a client whose process id the host cannot confirm, and
// an output folder the scanning program cannot write in.
//
// The peers here are of the test's own user: how a server counts its peers
// is no setting a service inherits, so a hostile peer and the scans beside
// it share one user's share, and the host makes room in it from the
// peer's idle connections.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "ProcessChain.h"
#include "common/StackIdentifiers.h"
#include "platform/clock.h"
#include "platform/com.h"
#include "platform/comserver.h"
#include "platform/eventlog.h"
#include "platform/guid.h"
#include "platform/process.h"
#include "platform/root.h"
#include "platform/sync.h"
#include "platform/winsvc.h"
#include "px_test.h"
#include "zyn/ZYNFramework.h"

namespace {

namespace fs = std::filesystem;
using chain::Slurp;

const fs::path kBin = fs::path(PX480N_SCAN).parent_path();
constexpr wchar_t kPeerHolds[] = L"Global\\PxHostPeerHolds";
constexpr wchar_t kPeerGo[] = L"Global\\PxHostPeerGo";
// What one hostile peer user holds: connections that announce the largest
// frame as their activation, and connections that say nothing.
constexpr int kAnnouncers = 16;
constexpr int kSilent = 600;

// The scanning program through halinproc: quiet, a small grey area.
std::vector<std::string> Scan(const fs::path& folder) {
  return {PX480N_SCAN, "-q", "-m", "grey", "-a", "4x3.2", "-o", folder.string()};
}

// What the host process holds, from /proc.
struct HostUse {
  long residentKiB = -1;
  long threads = -1;
  long descriptors = -1;
};

HostUse Use(DWORD pid) {
  HostUse use;
  const fs::path proc = "/proc/" + std::to_string(pid);
  std::ifstream status(proc / "status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) use.residentKiB = std::stol(line.substr(6));
    if (line.rfind("Threads:", 0) == 0) use.threads = std::stol(line.substr(8));
  }
  std::error_code ec;
  use.descriptors = 0;
  for (fs::directory_iterator it(proc / "fd", ec), end; !ec && it != end; it.increment(ec)) ++use.descriptors;
  return use;
}

DWORD HostProcess() {
  SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
  SC_HANDLE service = manager ? OpenServiceW(manager, L"JW_PX480n_0000_0", SERVICE_QUERY_STATUS) : nullptr;
  SERVICE_STATUS_PROCESS status{};
  DWORD needed = 0;
  const bool known = service && QueryServiceStatusEx(service, SC_STATUS_PROCESS_INFO, reinterpret_cast<LPBYTE>(&status),
                                                     sizeof status, &needed);
  if (service) CloseServiceHandle(service);
  if (manager) CloseServiceHandle(manager);
  return known ? status.dwProcessId : 0;
}

int ConnectToHost() {
  const std::string path = (px::RootFolder() / "com" / px::GuidToUtf8(pxids::kHostClasses[0])).string();
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// A hostile peer user: its own session holds the announcers and the silent
// connections until the test lets it go, waits until the host has ended
// every one of them, then scans (args[0]: the output folder).
PX_TEST_CHILD(HostSilentPeer) {
  setsid();
  std::vector<int> held;
  for (int i = 0; i < kAnnouncers + kSilent; ++i) {
    const int fd = ConnectToHost();
    if (fd < 0) return 2;
    if (i < kAnnouncers) {
      const px::ComFrameHeader announce{px::kComFrameCap, px::kComMethodActivate, 1, 0};
      send(fd, &announce, sizeof announce, MSG_NOSIGNAL);
    }
    held.push_back(fd);
  }
  HANDLE holds = CreateEventW(nullptr, TRUE, FALSE, kPeerHolds);
  HANDLE go = CreateEventW(nullptr, TRUE, FALSE, kPeerGo);
  SetEvent(holds);
  if (WaitForSingleObject(go, 600000) != WAIT_OBJECT_0) return 3;
  // Each ends: refused at once, closed at its header, or closed when its
  // time to activate is up (a minute at the most, in real time).
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (int fd : held) {
    char bytes[64];
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd readable{fd, POLLIN, 0};
      if (left.count() <= 0 || poll(&readable, 1, static_cast<int>(left.count())) != 1) return 4;
      if (recv(fd, bytes, sizeof bytes, 0) <= 0) break;
    }
    close(fd);
  }
  CloseHandle(holds);
  CloseHandle(go);
  return chain::Run(Scan(args.at(0)), "peer-scan");
}

// A client of halinproc: connects twice, then locks; what each call
// answered goes to standard output.
PX_TEST_CHILD(InProcConnectTwice) {
  CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  void* p = nullptr;
  if (FAILED(CoCreateInstance(pxids::kInProcClass, nullptr, CLSCTX_INPROC_SERVER, IID_IZYNHAL, &p))) return 2;
  auto* hal = static_cast<IZYNHAL*>(p);
  const std::wstring document = L"<HAL_CLSID>" + px::GuidToString(pxids::kHostClasses[0]) + L"</HAL_CLSID>";
  auto connect = [&] {
    BSTR xml = SysAllocString(document.c_str());
    BSTR out = nullptr;
    VARIANT in, none;
    VariantInit(&in);
    VariantInit(&none);
    const HRESULT hr = hal->Control(14, xml, &out, &in, &none);
    SysFreeString(xml);
    SysFreeString(out);
    return hr;
  };
  const HRESULT first = connect();
  const HRESULT again = connect();
  LONG status = 0;
  const HRESULT lock = hal->LockScanner(static_cast<LONG>(GetCurrentProcessId()), &status, 1000);
  std::printf("connect=0x%08X again=0x%08X lock=0x%08X\n", static_cast<unsigned>(first), static_cast<unsigned>(again),
              static_cast<unsigned>(lock));
  hal->Release();
  CoUninitialize();
  return 0;
}

constexpr int kNoNamespace = 77;

// Runs child entry `name` as the first process of a new process-id
// namespace, its standard output into `out`: its process id there is not
// the one the host sees.  Its exit code; kNoNamespace when the system gives
// this user no namespace.
int RunInNewPidNamespace(const std::string& name, const fs::path& out) {
  char self[4096] = {};
  if (readlink("/proc/self/exe", self, sizeof self - 1) <= 0) return -1;
  std::string flag = "--px-child=" + name;
  char* argv[] = {self, flag.data(), nullptr};
  const std::string outPath = out.string();
  // Between fork and exec only calls that are safe after a fork.
  const pid_t outer = fork();
  if (outer == 0) {
    if (unshare(CLONE_NEWPID) != 0 && unshare(CLONE_NEWUSER | CLONE_NEWPID) != 0) _exit(kNoNamespace);
    const pid_t inner = fork();
    if (inner == 0) {
      const int fd = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      if (fd < 0 || dup2(fd, 1) < 0) _exit(126);
      execv(self, argv);
      _exit(127);
    }
    int status = 0;
    if (inner < 0 || waitpid(inner, &status, 0) != inner) _exit(kNoNamespace);
    _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
  }
  return px::test::WaitChild(outer);
}

class HostPeers : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("PX480N_MODULE_PATH", kBin.c_str(), 1);
    chain::LogFolder() = px::test::Root();
    const std::string failed = m_stack.Start({"libzynframework.so", "libhalinproc.so"});
    ASSERT_TRUE(failed.empty()) << failed;
  }
  void TearDown() override { m_stack.Stop(); }

  chain::Stack m_stack{kBin, PX_INSTALL_HOST};
};

// A peer holds 600 silent connections and 16 that announce 64 MiB
// activations: past its user's share the longest silent ones make room, so
// a scan of the same user goes through meanwhile, the host takes no memory
// for the announced frames, the peer itself scans once its connections'
// time to activate is up, and the host's threads and descriptors come back.
TEST_F(HostPeers, SilentPeersLeaveTheHostToOtherClients) {
  const DWORD host = HostProcess();
  ASSERT_NE(host, 0u);
  const HostUse base = Use(host);
  ASSERT_GT(base.residentKiB, 0);
  HANDLE holds = CreateEventW(nullptr, TRUE, FALSE, kPeerHolds);
  HANDLE go = CreateEventW(nullptr, TRUE, FALSE, kPeerGo);
  const fs::path peerFolder = px::test::Root() / "peer", otherFolder = px::test::Root() / "other";
  ASSERT_EQ(m_stack.Ctl({"stack-sheets", "1"}), 0);
  const pid_t peer = px::test::StartChild("HostSilentPeer", {peerFolder.string()});
  ASSERT_EQ(WaitForSingleObject(holds, 120000), WAIT_OBJECT_0);

  EXPECT_EQ(chain::Run(Scan(otherFolder), "other", 90), 0) << Slurp(px::test::Root() / "other.err");
  EXPECT_EQ(chain::Files(otherFolder).size(), 1u);
  const HostUse held = Use(host);
  EXPECT_LT(held.residentKiB - base.residentKiB, 150 * 1000 * 1000 / 1024) << "KiB";

  ASSERT_EQ(m_stack.Ctl({"stack-sheets", "1"}), 0);
  SetEvent(go);
  EXPECT_EQ(px::test::WaitChild(peer), 0) << Slurp(px::test::Root() / "peer-scan.err");
  EXPECT_EQ(chain::Files(peerFolder).size(), 1u);

  HostUse after = Use(host);
  for (int i = 0; i < 300 && (after.threads > base.threads + 50 || after.descriptors > base.descriptors + 100); ++i) {
    Sleep(100);
    after = Use(host);
  }
  EXPECT_LE(after.threads, base.threads + 50) << "base " << base.threads;
  EXPECT_LE(after.descriptors, base.descriptors + 100) << "base " << base.descriptors;
  EXPECT_NE(Slurp(px::EventLogPath()).find("that user holds the most connections one user may hold"),
            std::string::npos);
  CloseHandle(holds);
  CloseHandle(go);
}

// The host refuses code 35 from a client whose process id it cannot
// confirm (here: a client in a process namespace of its own).  Each connect
// says so; none answers S_OK to leave a host that answers every lock 170.
TEST_F(HostPeers, AClientWhoseProcessIdTheHostRefusesIsToldAtEveryConnect) {
  const fs::path out = px::test::Root() / "pidns.out";
  const int code = RunInNewPidNamespace("InProcConnectTwice", out);
  if (code == kNoNamespace) GTEST_SKIP() << "no process-id namespace for this user";
  ASSERT_EQ(code, 0) << Slurp(out);
  EXPECT_EQ(Slurp(out), "connect=0x80070057 again=0x80070057 lock=0x80004001\n");
}

// A folder the program cannot write in is found before a sheet is fed:
// both sheets are there for the next scan.
TEST_F(HostPeers, UnwritableFolderIsFoundBeforeASheetIsFed) {
  ASSERT_TRUE(px::test::DropFileAccessOverride());
  const fs::path locked = px::test::Root() / "locked";
  fs::create_directories(locked);
  ::chmod(locked.c_str(), 0555);
  ASSERT_EQ(m_stack.Ctl({"stack-sheets", "2"}), 0);
  EXPECT_EQ(chain::Run(Scan(locked), "locked", 90), 5);
  EXPECT_NE(Slurp(px::test::Root() / "locked.err")
                .find("cannot write in the output folder " + locked.string() + ": Permission denied"),
            std::string::npos)
      << Slurp(px::test::Root() / "locked.err");
  const fs::path next = px::test::Root() / "next";
  EXPECT_EQ(chain::Run(Scan(next), "next", 90), 0) << Slurp(px::test::Root() / "next.err");
  EXPECT_EQ(chain::Files(next).size(), 2u);
}

}  // namespace
