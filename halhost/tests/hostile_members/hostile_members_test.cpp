// What a member of the scanner group may do: each hostile step a member can
// take with what the stack shares, one row of a table, followed by
// whole-page scans of the root's owner and of another member, on the
// superuser's root and on plain owners' of either primary group.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <span>
#include <vector>

#include "HostReadSupport.h"
#include "platform/guid.h"
#include "common/DeviceEventNames.h"
#include "common/DeviceLockName.h"
#include "common/WaitDeadline.h"
#include "platform/mapping.h"
#include "platform/sharedlock.h"
#include "platform/sync.h"

PX_TEST_ON_AN_ADMINISTERED_MACHINE();

using namespace hostread;

namespace {

// The root's host processes as a failure's message tells them: each host
// copy's process with its parent and state, then the end of the services'
// logs (a host that ended and was started again says so there).
std::string HostsNow() {
  std::string told = "host processes:";
  for (DWORD id : hosttest::HostCopyProcesses()) {
    std::ifstream stat("/proc/" + std::to_string(id) + "/stat");
    std::string line;
    std::getline(stat, line);
    const size_t name = line.rfind(')');
    told += " " + std::to_string(id) + " [" + (name == std::string::npos ? line : line.substr(name + 2, 24)) + "]";
  }
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(px::RootSubfolder("log"), ec)) {
    if (entry.path().filename().string().rfind("service-", 0) != 0) continue;
    std::ifstream log(entry.path());
    std::vector<std::string> lines;
    for (std::string line; std::getline(log, line);) lines.push_back(line);
    told += "\n" + entry.path().filename().string() + ", its last lines:";
    for (size_t k = lines.size() > 12 ? lines.size() - 12 : 0; k < lines.size(); ++k) told += "\n  " + lines[k];
  }
  return told;
}

// ---- Hostile members, one step after another --------------------------------
// Each hostile step a member of the scanner group can take with what the
// stack shares as files, then a whole-page scan of the root's owner and one
// of another member, each in a process of its own, with the host started
// through the service manager the same process throughout.

// The file of a named object of the global namespace (a mapping, a lock),
// its name escaped as the platform does.
constexpr auto FileOfGlobalObject = &px::test::ObjectFile;

// The file of the host's device-present event ("Global\ZYN_" ... "_ON").
fs::path FileOfDevicePresentEvent() {
  for (const auto& e : fs::directory_iterator(px::RootFolder() / "kernel" / "global")) {
    const std::string name = e.path().filename().string();
    if (name.rfind("ZYN_", 0) == 0 && name.size() > 3 && name.compare(name.size() - 3, 3, "_ON") == 0) return e.path();
  }
  return {};
}

constexpr uid_t kHostileMember = 5201, kScanningMember = 5202, kNewMember = 5203;
constexpr wchar_t kTakerPlacesHeld[] = L"Global\\HalTablePlacesHeld";
constexpr wchar_t kDeviceLockTaken[] = L"Global\\HalTableDeviceLockTaken";

// One scan as the user it was started as: the host's class activated,
// connected (while another client reads it answers busy), the scanner
// locked, a simplex grey job read through to the feeder's end into fresh
// buffers.  args: the bytes of a whole side; "hkcu" to keep a value of its
// own in HKEY_CURRENT_USER first.  Answers the pages read, each whole
// (1-99), or 100 + the step that failed.
PX_TEST_CHILD(ScanAsAUser) {
  const size_t sideBytes = std::stoul(args.at(0));
  if (args.size() > 1 && args[1] == "hkcu") {
    const DWORD one = 1;
    DWORD back = 0, size = sizeof back;
    if (RegSetKeyValueW(HKEY_CURRENT_USER, kModelKey, L"Scanned", REG_DWORD, &one, sizeof one) != ERROR_SUCCESS ||
        RegGetValueW(HKEY_CURRENT_USER, kModelKey, L"Scanned", RRF_RT_REG_DWORD, nullptr, &back, &size) !=
            ERROR_SUCCESS ||
        back != 1)
      return 110;
  }
  CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  void* p = nullptr;
  if (CoCreateInstance(pxids::kHostClasses[2], nullptr, CLSCTX_LOCAL_SERVER, IID_IZYNHAL, &p) != S_OK) return 101;
  auto* hal = static_cast<IZYNHAL*>(p);
  const HRESULT hr = ConnectOnceFree(hal, std::chrono::minutes(2));
  int answer = 0;
  LONG status = 0;
  if (hr != S_OK) {
    answer = 102;
  } else if (Control(hal, kSetProcessId, GetCurrentProcessId()) != S_OK) {
    answer = 103;
  } else if (hal->LockScanner(static_cast<LONG>(GetCurrentProcessId()), &status, 60000) != S_OK) {
    answer = 104;
  } else if (Control(hal, kSetCurrent, 0, scantest::SettingsDocument(Job("Gray", false))) != S_OK) {
    answer = 105;
  } else {
    const std::vector<scantest::Block> job = ReadBlocksOfJob(hal);
    const std::vector<scantest::Page> pages = scantest::Assemble(job, 1, 32);
    answer = job.empty() ? 106 : pages.empty() ? 107 : static_cast<int>(std::min<size_t>(pages.size(), 99));
    for (const scantest::Page& page : pages)
      if (page.sides.size() != 1 || page.sides[0].bytes.size() != sideBytes) answer = 108;
    hal->UnlockScanner(&status);
  }
  hal->Release();
  return answer;
}

// A member that holds every taker place of its own of the device's lock
// (args: the lock's name) and lives on.
PX_TEST_CHILD(HoldTakerPlaces) {
  HANDLE lock = OpenSemaphoreW(SYNCHRONIZE | SEMAPHORE_MODIFY_STATE, FALSE, px::Utf8ToWide(args.at(0)).c_str());
  if (lock == nullptr || !px::HoldTakerPlacesForTests(lock, 256)) return 2;
  HANDLE held = OpenEventW(EVENT_MODIFY_STATE, FALSE, kTakerPlacesHeld);
  if (held == nullptr || !SetEvent(held)) return 3;
  for (;;) Sleep(60000);
}

// A member's ResetEvent of the device lock the classic driver shares with
// lldcore (args: the event's name), made before the member ends.
PX_TEST_CHILD(ResetTheDeviceLock) {
  HANDLE lock = OpenEventW(EVENT_MODIFY_STATE, FALSE, px::Utf8ToWide(args.at(0)).c_str());
  return lock != nullptr && ResetEvent(lock) ? 0 : 2;
}

// The owner's wait for the scanner within a time-out of its own, as
// `px480n-scan --lock-timeout` waits: the connect asked again while the
// host answers busy, then the lock with what is left (args: the time-out,
// ms).  Answers 0 when it got the scanner, 1 when told busy, 2 when the
// connect failed otherwise, 3 when the lock did.
PX_TEST_CHILD(LockWithinAsAUser) {
  const DWORD timeout = static_cast<DWORD>(std::stoul(args.at(0)));
  CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  void* p = nullptr;
  if (CoCreateInstance(pxids::kHostClasses[2], nullptr, CLSCTX_LOCAL_SERVER, IID_IZYNHAL, &p) != S_OK) return 101;
  auto* hal = static_cast<IZYNHAL*>(p);
  const WaitDeadline deadline(timeout);
  HRESULT hr = kBusy;
  while ((hr = Control(hal, kConnect)) == kBusy && deadline.Left() > 0) Sleep(10);
  int answer = hr == kBusy ? 1 : hr != S_OK ? 2 : 0;
  LONG status = 0;
  if (answer == 0 && Control(hal, kSetProcessId, GetCurrentProcessId()) == S_OK) {
    hr = hal->LockScanner(static_cast<LONG>(GetCurrentProcessId()), &status, static_cast<LONG>(deadline.Left()));
    answer = hr == S_OK ? 0 : hr == kBusy ? 1 : 3;
    if (hr == S_OK) hal->UnlockScanner(&status);
  }
  hal->Release();
  return answer;
}

// A process of the owner that takes the device's lock as lldcore does
// (args: the lock's name) and holds it until it is killed.
PX_TEST_CHILD(TakeDeviceLock) {
  HANDLE lock = CreateSemaphoreW(nullptr, 1, 1, px::Utf8ToWide(args.at(0)).c_str());
  if (lock == nullptr || !px::GiveBackWhenTakerEnds(lock) || WaitForSingleObject(lock, 600000) != WAIT_OBJECT_0)
    return 2;
  HANDLE taken = OpenEventW(EVENT_MODIFY_STATE, FALSE, kDeviceLockTaken);
  if (taken == nullptr || !SetEvent(taken)) return 3;
  for (;;) Sleep(60000);
}

using px::test::WaitChildWithin;

// Until `child` sets `event`: true; false when the child ended first (its
// exit code in *ended) or a minute went by.
bool ChildSet(pid_t child, HANDLE event, int* ended) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  *ended = -1;
  while (WaitForSingleObject(event, 10) != WAIT_OBJECT_0) {
    int status = 0;
    if (waitpid(child, &status, WNOHANG) == child) {
      *ended = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      return false;
    }
    if (std::chrono::steady_clock::now() > deadline) return false;
  }
  return true;
}

class HostileMembers : public HostReadLayouts {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "playing other users takes the superuser";
    // The root on a small file system of its own, which a member can fill:
    // room for the host's copy and 48 MiB.  Taken first, while this
    // process has one thread.
    const std::string size = std::to_string(fs::file_size(HALHOST_PROGRAM) / 1024 + 48 * 1024) + "k";
    m_small.emplace(size.c_str());
    if (m_small->mounted()) m_base = m_small->folder();
    HostReadLayouts::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_TRUE(RegisterHostService());
    // The host's diagnostics, off until a row turns them on: the service
    // takes the configuration's name from this process.
    m_diagnostics = px::RootFolder() / "diagnostics.conf";
    Diagnostics(false);
    setenv("PX480N_DIAG_CONFIG", m_diagnostics.c_str(), 1);
    unsetenv("PX480N_LOG_FILE");
    // The owner's first use makes its own folders (Users/).
    const DWORD one = 1;
    ASSERT_EQ(RegSetKeyValueW(HKEY_CURRENT_USER, kModelKey, L"Used", REG_DWORD, &one, sizeof one), ERROR_SUCCESS);
    // A job of the owner's in this process: the service starts, and the
    // size of a whole side.
    m_scanner->Engine().StackTestSheets(1);
    IZYNHAL* hal = Connected();
    ASSERT_NE(hal, nullptr);
    Lock(hal);
    ASSERT_EQ(Control(hal, kSetCurrent, 0, scantest::SettingsDocument(Job("Gray", false))), S_OK);
    ASSERT_EQ(ReadJob(hal, *m_scanner).size(), 1u);
    LONG status = 0;
    EXPECT_EQ(hal->UnlockScanner(&status), S_OK);
    hal->Release();
    const auto window = m_scanner->Engine().Window();
    ASSERT_TRUE(window.has_value());
    m_sideBytes = std::to_string(size_t{window->sideLines} * window->bytesPerLine);
    m_host = HostProcessId();
    ASSERT_NE(m_host, 0u);
  }
  void TearDown() override {
    StopHostService();
    unsetenv("PX480N_DIAG_CONFIG");
    HostReadLayouts::TearDown();
    m_small.reset();
  }

 public:
  // What the rows' steps use: functions of their own, below the fixture.
  using HostReadLayouts::AsMember;
  using HostReadLayouts::CutAsMember;
  using HostReadLayouts::NextJobReadsWholePages;
  using HostRead::m_scanner;

  // Writes the diagnostics configuration: the host's records to the log
  // writer, which writes them to log/px480n.log, or none.
  void Diagnostics(bool on) {
    std::ofstream(m_diagnostics.string() + ".new")
        << (on ? std::string("emitter = ") + PX_LOGWRITER + "\n[PX480nHAL]\n* = 7\n" : std::string("# off\n"));
    fs::rename(m_diagnostics.string() + ".new", m_diagnostics);
  }
  // Whether the host loaded the log writer (it does once it sees the
  // configuration that names it).
  bool HostLoadedTheLogWriter() const {
    std::ifstream maps("/proc/" + std::to_string(m_host) + "/maps");
    const std::string text((std::istreambuf_iterator<char>(maps)), std::istreambuf_iterator<char>());
    return text.find(fs::path(PX_LOGWRITER).filename().string()) != std::string::npos;
  }
  // Turns the host's diagnostics on and waits until the host has the log
  // writer loaded (or, off, no longer has it): it looks at the
  // configuration once a second.
  bool HostDiagnostics(bool on) {
    Diagnostics(on);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (HostLoadedTheLogWriter() != on && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return HostLoadedTheLogWriter() == on;
  }
  // The hostile member's groups: its own, the scanner group added.
  std::vector<gid_t> Group() const { return m_owner->MemberGroups(kHostileMember); }
  // A scan of the owner in a new process of its own, and one of `member`:
  // each reads the sheet put in the feeder for it, whole.
  void ScansFollow(uid_t member) {
    m_scanner->Engine().StackTestSheets(1);
    const int owner = WaitChildWithin(px::test::StartChild("ScanAsAUser", {m_sideBytes, "hkcu"}));
    EXPECT_TRUE(owner >= 1 && owner <= 99) << "the owner's scan: " << owner;
    m_scanner->Engine().StackTestSheets(1);
    const int other = WaitChildWithin(px::test::StartChildAs(member, m_owner->MemberGroups(member), "ScanAsAUser", {m_sideBytes, "hkcu"}));
    EXPECT_TRUE(other >= 1 && other <= 99) << "member " << member << "'s scan: " << other;
    EXPECT_EQ(HostProcessId(), m_host) << "the host is not the same process\n" << HostsNow();
  }
  // A client of the owner's in the middle of a job: connected, locked,
  // one read done into its buffers.
  struct Reading {
    IZYNHAL* hal = nullptr;
    ClientBuffers client;
    ~Reading() {
      if (!hal) return;
      LONG status = 0;
      hal->UnlockScanner(&status);
      hal->Release();
    }
    // Lets the scanner go and ends the client's object.
    void Finish() {
      if (!hal) return;
      LONG status = 0;
      EXPECT_EQ(hal->UnlockScanner(&status), S_OK);
      hal->Release();
      hal = nullptr;
    }
  };
  void StartReading(Reading& r) {
    m_scanner->Engine().StackTestSheets(2);
    r.hal = Connected();
    ASSERT_NE(r.hal, nullptr);
    Lock(r.hal);
    ASSERT_EQ(Control(r.hal, kSetCurrent, 0, scantest::SettingsDocument(Job("Gray", false))), S_OK);
    r.client.Make(32 * 1024, 4);
    ASSERT_EQ(r.client.Read(r.hal, 1), S_OK);
  }
  // The device lock's name, from the scanner's path.
  std::wstring DeviceLockName() const {
    const std::wstring& path = m_scanner->Path();
    const size_t start = path.find(L'#', path.find(L"pid_")) + 1;
    return L"Global\\PX480nLLD_" + path.substr(start, path.find(L'#', start) - start);
  }

  std::optional<px::test::SmallFileSystem> m_small;
  fs::path m_diagnostics;
  std::string m_sideBytes;
  DWORD m_host = 0;
};

// What a member held, let go of by the row after its checks.
using Release = std::function<void()>;

// args: the host service's supervisor socket, a file to make once the
// flood is on.
PX_TEST_CHILD(FloodSupervisor) { return px::test::FloodSocket(args.at(0), args.at(1)); }

Release FloodAsTheMember(const std::vector<gid_t>& group, const fs::path& socket);
Release UntilLetGo(const std::vector<gid_t>* memberGroup, const char* child, const std::string& arg);

// A member that keeps the host service's supervisor socket full of
// connections that never say a word, until let go.
Release FloodTheSupervisor(const std::vector<gid_t>& group) {
  // The service's records folder: its name upper-cased, as names compare
  // without case.
  return FloodAsTheMember(group, px::RootFolder() / "services" / "JW_PX480N_0000_2" / "supervisor.sock");
}

// A member that keeps `socket` full of connections that never say a word,
// until let go.
Release FloodAsTheMember(const std::vector<gid_t>& group, const fs::path& socket) {
  return UntilLetGo(&group, "FloodSupervisor", socket);
}

// The process `child` (args: `arg`, then a file it makes once it is at
// work) of the member of `memberGroup`, or of the owner (null), until let
// go.
Release UntilLetGo(const std::vector<gid_t>* memberGroup, const char* child, const std::string& arg) {
  // Made where the member may write.
  const fs::path ready = px::RootFolder() / "log" / (memberGroup ? "member-at-work" : "owner-at-work");
  const pid_t process = memberGroup ? px::test::StartChildAs(kHostileMember, *memberGroup, child, {arg, ready})
                                    : px::test::StartChild(child, {arg, ready});
  EXPECT_GT(process, 0);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  int status = 0;
  while (process > 0 && !fs::exists(ready) && std::chrono::steady_clock::now() < deadline &&
         waitpid(process, &status, WNOHANG) == 0)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(fs::exists(ready)) << child << " did not start: " << status;
  return [process, ready] {
    // Maybe another user's process: ended by the superuser.
    px::test::AsUser(0, {0}, [process] { return kill(process, SIGKILL); });
    px::test::WaitChild(process);
    std::error_code ec;
    fs::remove(ready, ec);
  };
}

// The host's service, as it is installed.
constexpr wchar_t kHostService[] = L"JW_PX480n_0000_2";

// args: how many threads, a file to make once they ask.  Interrogates the
// host's service on that many threads in a loop, as launchers and tools
// ask what it does, until killed.  Answers only when the service cannot
// be opened (2).
PX_TEST_CHILD(InterrogateInALoop) {
  SC_HANDLE scm = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
  SC_HANDLE s = scm ? OpenServiceW(scm, kHostService, SERVICE_INTERROGATE | SERVICE_QUERY_STATUS) : nullptr;
  if (!s) return 2;
  const int count = std::stoi(args.at(0));
  for (int i = 0; i < count; ++i)
    std::thread([s] {
      for (;;) {
        SERVICE_STATUS st{};
        // A stopped service is answered at once: no need to spin on it.
        if (!ControlService(s, SERVICE_CONTROL_INTERROGATE, &st) && GetLastError() == ERROR_SERVICE_NOT_ACTIVE)
          Sleep(1);
      }
    }).detach();
  const int fd = open(args.at(1).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  if (fd >= 0) close(fd);
  for (;;) pause();
}

// The owner's host killed while a member holds on to something of the
// service's (`what`: floods its supervisor, holds its status record): it is
// back within its restart's second or so (it once came back only when the
// member let go), and the owner's scan reads a whole page from the new
// host, which is the one the scans after find.
std::chrono::steady_clock::time_point KillTheHostWhileAMember(const char* what, scantest::EmulatedScanner& scanner,
                                                              const std::string& sideBytes, DWORD* host) {
  HANDLE process = OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, *host);
  const auto killed = std::chrono::steady_clock::now();
  EXPECT_NE(process, nullptr);
  if (!process) return killed;
  EXPECT_TRUE(TerminateProcess(process, 9));
  EXPECT_EQ(WaitForSingleObject(process, 60000), WAIT_OBJECT_0);
  CloseHandle(process);
  DWORD next = 0;
  while (((next = HostProcessId()) == 0 || next == *host) &&
         std::chrono::steady_clock::now() < killed + std::chrono::minutes(1))
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  const auto back = std::chrono::steady_clock::now();
  const double took = std::chrono::duration<double>(back - killed).count();
  std::printf("from the host's kill to its restart while a member %s: %.2f s (its restart's delay 1 s)\n", what, took);
  EXPECT_LT(took, 20.0) << "the host came back only after " << took << " s";
  scanner.Engine().StackTestSheets(1);
  const int scan = WaitChildWithin(px::test::StartChild("ScanAsAUser", {sideBytes}));
  EXPECT_TRUE(scan >= 1 && scan <= 99) << "the owner's scan after the kill: " << scan;
  *host = HostProcessId();
  return back;
}

// The row's steps: the flood as the member's step, the kill while it
// floods.
Release FloodTheHostsSupervisor(HostileMembers& t) { return FloodTheSupervisor(t.Group()); }
void KillTheHostWhileTheMemberFloods(HostileMembers& t) {
  KillTheHostWhileAMember("floods its supervisor", *t.m_scanner, t.m_sideBytes, &t.m_host);
}

// A member holds an exclusive lock on the host service's status record,
// which the group may read (and so lock), until let go.  The record's
// writers (the host's reports, the supervisor's start) once locked it too,
// and waited for the member.
Release HoldTheHostsStatusRecord(HostileMembers& t) {
  const fs::path status = px::RootFolder() / "services" / "JW_PX480N_0000_2" / "status";
  auto holder = std::make_shared<px::test::HeldByUser>(kHostileMember, t.Group(), [&status] {
    const int fd = open(status.c_str(), O_RDONLY | O_CLOEXEC);
    return fd >= 0 && flock(fd, LOCK_EX) == 0 ? 0 : 1;
  });
  EXPECT_EQ(holder->answer(), 0) << "the member could not lock the status record";
  return [holder] { holder->Release(); };
}
void KillTheHostWhileTheMemberHoldsTheStatusRecord(HostileMembers& t) {
  KillTheHostWhileAMember("holds its status record", *t.m_scanner, t.m_sideBytes, &t.m_host);
}

// args: the scanner's device interface path.  As a member: a power suspend
// and the scanner's removal sent to the owner's host, which only the
// service manager sends.  Answers 0 when both are refused
// (ERROR_ACCESS_DENIED), 1 for a power event taken, 2 for a removal taken,
// 3 when the host's service cannot be opened.
PX_TEST_CHILD(ForgeHostEvents) {
  SC_HANDLE scm = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
  SC_HANDLE s = scm ? OpenServiceW(scm, L"JW_PX480n_0000_2", SERVICE_ALL_ACCESS) : nullptr;
  if (!s) return 3;
  SERVICE_STATUS st{};
  if (px::SendServiceControl(s, SERVICE_CONTROL_POWEREVENT, PBT_APMSUSPEND, nullptr, 0, &st) ||
      GetLastError() != ERROR_ACCESS_DENIED)
    return 1;
  const std::wstring name = px::Utf8ToWide(args.at(0));
  const std::vector<BYTE> removal = px::test::DeviceInterfaceRecord(name);
  if (px::SendServiceControl(s, SERVICE_CONTROL_DEVICEEVENT, DBT_DEVICEREMOVECOMPLETE, removal.data(),
                             static_cast<DWORD>(removal.size()), &st) ||
      GetLastError() != ERROR_ACCESS_DENIED)
    return 2;
  return 0;
}

// A member interrogates the owner's host in a loop, as a launcher asks
// what the service does.
Release InterrogateTheHostInALoop(HostileMembers& t) {
  const std::vector<gid_t> group = t.Group();
  return UntilLetGo(&group, "InterrogateInALoop", "8");
}

// The host's service as the owner queries it.
SERVICE_STATUS_PROCESS HostServiceStatus() {
  SC_HANDLE scm = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
  SC_HANDLE s = scm ? OpenServiceW(scm, kHostService, SERVICE_QUERY_STATUS) : nullptr;
  SERVICE_STATUS_PROCESS st{};
  DWORD needed = 0;
  EXPECT_TRUE(s && QueryServiceStatusEx(s, SC_STATUS_PROCESS_INFO, reinterpret_cast<LPBYTE>(&st), sizeof st, &needed));
  if (s) CloseServiceHandle(s);
  if (scm) CloseServiceHandle(scm);
  return st;
}
// The host killed while the member asks: back within its restart's second,
// and still the running service 5 s and 15 s after.  Before, a start
// interrogated before its first report took the host's "stopped" for its
// end: the new host went 5 s later, not supervised further.
void KillTheHostWhileTheMemberInterrogates(HostileMembers& t) {
  const auto back = KillTheHostWhileAMember("interrogates it", *t.m_scanner, t.m_sideBytes, &t.m_host);
  for (const int after : {5, 15}) {
    SCOPED_TRACE(after);
    std::this_thread::sleep_until(back + std::chrono::seconds(after));
    const SERVICE_STATUS_PROCESS st = HostServiceStatus();
    EXPECT_EQ(st.dwCurrentState, SERVICE_RUNNING) << HostsNow();
    EXPECT_EQ(st.dwProcessId, t.m_host) << HostsNow();
    EXPECT_EQ(HostProcessId(), t.m_host) << HostsNow();
  }
}

// A member sends the owner's host a power suspend and the scanner's
// removal: both refused, so the host keeps its scanner and its buttons
// (the suspend once stopped the host's button thread and closed the
// scanner, the removal marked the scanner gone until a replug).
Release SendAForgedPowerOrDeviceEvent(HostileMembers& t) {
  const pid_t forger =
      px::test::StartChildAs(kHostileMember, t.Group(), "ForgeHostEvents", {px::WideToUtf8(t.m_scanner->Path())});
  EXPECT_EQ(WaitChildWithin(forger), 0) << "the host took a member's forged event";
  EXPECT_EQ(HostProcessId(), t.m_host) << "the host ended";
  return {};
}

// A row of the table: the member's step (its answer: what the member holds
// on to, let go of after the row's checks), what is checked while the
// member holds on (then let go of before the scans; without it the scans
// run while the member holds on), and the member whose scan follows the
// owner's.  A new row is its steps as functions of their own near the
// others and one line in the table of its kind of entry (below).
struct HostileRow {
  const char* name;
  Release (*step)(HostileMembers&);
  void (*whileHeld)(HostileMembers&) = nullptr;
  uid_t member = kScanningMember;
};

// A client (a member's, here the owner's: only the client's account and
// the host's may write them) cuts its own raster blocks or meta buffer
// short, to `size`, while the host holds them between two reads: that
// client's read answers ERROR_FILE_CORRUPT, the client's own look at its
// buffers (as after every read) does not fault, the host is the same
// process, and the client's next job in the same process reads whole
// pages.
Release CutABufferInAJob(HostileMembers& t, bool meta, off_t size) {
  constexpr HRESULT kCorrupt = HRESULT_FROM_WIN32(ERROR_FILE_CORRUPT);
  HostileMembers::Reading r;
  t.StartReading(r);
  if (::testing::Test::HasFatalFailure()) return {};
  EXPECT_EQ(truncate(FileOfGlobalObject(meta ? r.client.metaName : r.client.rasterName).c_str(), size), 0);
  EXPECT_EQ(r.client.Read(r.hal, 1), kCorrupt);
  EXPECT_EQ(HostProcessId(), t.m_host) << "the host ended";
  if (meta) {
    unsigned sum = 0;
    for (size_t at = 0; at < 256 * 1024; at += 4096) sum += r.client.metaView[at] + r.client.metaView[at + 100];
    EXPECT_EQ(sum, 0u) << "zero pages in place of the cut ones";
    EXPECT_FALSE(px::CheckMappedView(r.client.metaView));
  } else {
    LONGLONG used = 0;
    EXPECT_EQ(r.client.blocks->SelectBlock(0), S_OK);
    EXPECT_EQ(r.client.blocks->get_UsedSize(&used), kCorrupt);
  }
  r.Finish();
  t.NextJobReadsWholePages(t.m_host);
  return {};
}
Release CutRasterBlocksToNothing(HostileMembers& t) { return CutABufferInAJob(t, false, 0); }
Release CutRasterBlocksInsideTheBlocks(HostileMembers& t) { return CutABufferInAJob(t, false, 4096 + 3 * 4096); }
Release CutMetaBufferToNothing(HostileMembers& t) { return CutABufferInAJob(t, true, 0); }

Release CutTheDeviceLockWhileAClientHoldsIt(HostileMembers& t) {
  HostileMembers::Reading r;
  t.StartReading(r);
  if (::testing::Test::HasFatalFailure()) return {};
  const fs::path lock = FileOfDeviceLock();
  EXPECT_FALSE(lock.empty());
  EXPECT_TRUE(t.CutAsMember(lock, 0));
  return {};
}

Release FillTheRootsFileSystem(HostileMembers& t) {
  if (!t.m_small->mounted()) return {};
  const fs::path filler = px::RootFolder() / "log" / "filler";
  EXPECT_EQ(t.AsMember([&] {
              const int fd = open(filler.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
              if (fd < 0) return 1;
              static char block[64 * 1024];
              while (write(fd, block, sizeof block) > 0) {
              }
              const int error = errno;
              close(fd);
              return error == ENOSPC ? 0 : 2;
            }),
            0);
  return [&t, filler] { EXPECT_EQ(t.AsMember([&] { return unlink(filler.c_str()); }), 0); };
}
// A scan of the owner's on the full file system ends with an error of its
// own; the host goes on.
void OwnersScanOnTheFullFileSystemEndsWithAnError(HostileMembers& t) {
  t.m_scanner->Engine().StackTestSheets(1);
  const int full = WaitChildWithin(px::test::StartChild("ScanAsAUser", {t.m_sideBytes}));
  EXPECT_TRUE(full >= 0 && full < 128) << "the owner's scan on a full file system: " << full;
  EXPECT_EQ(HostProcessId(), t.m_host);
}

Release PlantAProgramOrALinkWhereTheHostRuns(HostileMembers& t) {
  const fs::path root = px::RootFolder();
  const fs::path host = hosttest::HostFolder() / "JW_PX480n_0000_2";
  EXPECT_EQ(t.AsMember([&] {
              int planted = 0;
              const int fd = open(host.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
              if (fd >= 0) {
                planted |= 1;
                close(fd);
              }
              if (rename(host.c_str(), (host.string() + ".old").c_str()) == 0) planted |= 2;
              if (symlink("/bin/sh", (host.string() + ".exe").c_str()) == 0) planted |= 4;
              if (rename((root / "Program Files").c_str(), (root / "Program Files.old").c_str()) == 0)
                planted |= 8;
              if (mkdir((root / "services.new").c_str(), 0777) == 0) planted |= 16;
              return planted;
            }),
            0)
      << "1: wrote over the host, 2: moved it, 4: a link beside it, 8: moved its folder, 16: a folder in "
         "the root";
  return {};
}

// A member's process that did `step` and holds on to what it took until
// the row lets go.
Release HeldByTheMember(HostileMembers& t, const std::function<int()>& step) {
  auto held = std::make_shared<px::test::HeldByUser>(kHostileMember, t.Group(), step);
  EXPECT_EQ(held->answer(), 0);
  return [held] { EXPECT_EQ(held->Release(), 0); };
}

Release HoldReadLocksOnTheRegistrysFiles(HostileMembers& t) {
  std::vector<fs::path> files;
  for (const char* name : {"registry.db", "registry.db-shm", "registry.db-wal", "registry.members.db"})
    files.push_back(px::RootFolder() / name);
  return HeldByTheMember(t, [files] { return px::test::ReadLockFiles(files) > 0 ? 0 : 1; });
}

// The guard of earlier versions, made by the member where none is.
Release HoldTheGuardOfTheNamedObjects(HostileMembers& t) {
  const fs::path guard = px::RootFolder() / "kernel" / ".guard";
  return HeldByTheMember(t, [guard] {
    const int fd = open(guard.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0660);
    return fd >= 0 && flock(fd, LOCK_EX) == 0 ? 0 : 1;
  });
}
// Nothing of the owner's waits for that file any more: a new process of
// the owner scans whole pages while the member holds it (before, each of
// its object calls gave up after 5 s and the scan failed).
void OwnersScanWhileTheGuardIsHeldReadsWholePages(HostileMembers& t) {
  t.m_scanner->Engine().StackTestSheets(1);
  const int held = WaitChildWithin(px::test::StartChild("ScanAsAUser", {t.m_sideBytes}));
  EXPECT_TRUE(held >= 1 && held <= 99) << "the owner's scan while the guard is held: " << held;
  EXPECT_EQ(HostProcessId(), t.m_host);
}

// A member cuts the host's device-present event short: its state is lost
// for every holder, and lldcore's open would find the scanner absent
// until the service started again.  The host makes it anew before the
// next open.
Release CutTheDevicePresentEvent(HostileMembers& t) {
  const fs::path file = FileOfDevicePresentEvent();
  EXPECT_FALSE(file.empty());
  EXPECT_TRUE(t.CutAsMember(file, 0));
  return {};
}

Release PutAFifoAtTheLogsName(HostileMembers& t) {
  const fs::path log = px::RootFolder() / "log" / "px480n.log";
  EXPECT_EQ(t.AsMember([&] { return mkfifo(log.c_str(), 0666); }), 0);
  // The owner turns the host's diagnostics on; the host writes a record at
  // every call from then on.
  EXPECT_TRUE(t.HostDiagnostics(true));
  return [&t, log] {
    // Off again: the host's records stop once it has read the
    // configuration.  Whether the loader then unmaps the writer is its own
    // business (under ThreadSanitizer it was still mapped a minute later).
    t.Diagnostics(false);
    EXPECT_EQ(t.AsMember([&] { return unlink(log.c_str()); }), 0);
  };
}

Release PutALinkAtTheLogsNameToAFileOfTheOwners(HostileMembers& t) {
  const fs::path log = px::RootFolder() / "log" / "px480n.log", victim = px::RootFolder() / "log" / "owners.log";
  std::ofstream(victim) << "the owner's\n";
  EXPECT_EQ(t.AsMember([&] { return symlink(victim.c_str(), log.c_str()); }), 0);
  EXPECT_TRUE(t.HostDiagnostics(true));
  return [&t, log, victim] {
    t.Diagnostics(false);
    std::ifstream in(victim);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text, "the owner's\n") << "the host's records went where the member's link leads";
    EXPECT_EQ(t.AsMember([&] { return unlink(log.c_str()); }), 0);
  };
}

Release SquatTheFolderOfANewUser(HostileMembers& t) {
  const fs::path folder = px::RootFolder() / "Users" / std::to_string(kNewMember);
  EXPECT_EQ(t.AsMember([&] { return mkfifo(folder.c_str(), 0666); }), 0);
  return {};
}

Release HoldEveryTakerPlaceThenAHolderDies(HostileMembers& t) {
  HANDLE placesHeld = CreateEventW(nullptr, TRUE, FALSE, kTakerPlacesHeld);
  HANDLE taken = CreateEventW(nullptr, TRUE, FALSE, kDeviceLockTaken);
  // Kept open here, so that the lock outlives its holder whatever else has
  // it open (the host's lldcore, between two jobs, may not).
  HANDLE kept = CreateSemaphoreW(nullptr, 1, 1, t.DeviceLockName().c_str());
  EXPECT_NE(kept, nullptr);
  const std::string lock = px::WideToUtf8(t.DeviceLockName());
  const pid_t hoarder = px::test::StartChildAs(kHostileMember, t.Group(), "HoldTakerPlaces", {lock});
  int ended = 0;
  EXPECT_TRUE(ChildSet(hoarder, placesHeld, &ended)) << "the member ended with " << ended;
  const pid_t holder = px::test::StartChild("TakeDeviceLock", {lock});
  EXPECT_TRUE(ChildSet(holder, taken, &ended)) << "the owner's holder ended with " << ended;
  kill(holder, SIGKILL);
  px::test::WaitChild(holder);
  CloseHandle(placesHeld);
  CloseHandle(taken);
  return [hoarder, kept] {
    // Another user's process: ended by the superuser.
    px::test::AsUser(0, {0}, [hoarder] { return kill(hoarder, SIGKILL); });
    px::test::WaitChild(hoarder);
    if (kept) CloseHandle(kept);
  };
}

// The service's log, by the name the service was installed with.
fs::path ServiceLog() { return px::RootFolder() / "log" / "service-JW_PX480n_0000_2.log"; }

// The owner clears the service's log (as a person clearing old logs would);
// a member puts a file of its own, which only it may write, at the name
// before the service's next start.  Before, that start failed: the owner's
// service could not open its log (ERROR_ACCESS_DENIED), and a host killed
// then never came back; the superuser's wrote its output into the
// member's file.
Release SquatTheServicesLog(HostileMembers& t) {
  std::error_code ec;
  fs::remove(ServiceLog(), ec);
  EXPECT_EQ(t.AsMember([] {
              const int fd = open(ServiceLog().c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
              return fd >= 0 && close(fd) == 0 ? 0 : 1;
            }),
            0);
  return {};
}
// The host killed: back within its restart's second, its output in a log
// of the owner's that the member may read but not write.
void KillTheHostWhileTheMembersFileIsAtTheLog(HostileMembers& t) {
  KillTheHostWhileAMember("has its file at the service's log", *t.m_scanner, t.m_sideBytes, &t.m_host);
  struct stat st {};
  EXPECT_EQ(lstat(ServiceLog().c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, geteuid()) << "the service's log is not the owner's";
  EXPECT_EQ(st.st_mode & 0777, 0640u);
}

// A member reads the machine's value the owner changed (args: the value
// expected): 0 when it reads it.
PX_TEST_CHILD(ReadTheChangedValue) {
  DWORD value = 0, size = sizeof value;
  if (RegGetValueW(HKEY_LOCAL_MACHINE, kModelKey, L"Changed", RRF_RT_REG_DWORD, nullptr, &value, &size) !=
      ERROR_SUCCESS)
    return 1;
  return value == std::stoul(args.at(0)) ? 0 : 2;
}

// A member floods the host class's socket (com/{CLSID}) with connections
// that never say a word: the owner's and the other member's activations are
// served meanwhile.
Release FloodTheHostsClassSocket(HostileMembers& t) {
  return FloodAsTheMember(t.Group(), px::RootFolder() / "com" / px::WideToUtf8(px::GuidToString(pxids::kHostClasses[2])));
}

// A member floods the emulated scanner's bus socket (emulator/px480n.sock),
// which the scanner group opens as a device node.
Release FloodTheScannersBus(HostileMembers& t) {
  const fs::path bus = px::RootFolder() / "emulator" / "px480n.sock";
  EXPECT_TRUE(fs::exists(bus));
  return FloodAsTheMember(t.Group(), bus);
}

// A scan of the owner's in a new process while the member holds on: whole
// pages, its time printed.
void TimedScanOfTheOwners(HostileMembers& t) {
  t.m_scanner->Engine().StackTestSheets(1);
  const auto start = std::chrono::steady_clock::now();
  const int scan = WaitChildWithin(px::test::StartChild("ScanAsAUser", {t.m_sideBytes}));
  const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("the owner's scan while the member holds on: %.2f s\n", took);
  EXPECT_TRUE(scan >= 1 && scan <= 99) << "the owner's scan while the member holds on: " << scan;
}
// The same, by the host that served the scans before.
void OwnersScanWhileTheMemberHoldsOn(HostileMembers& t) {
  TimedScanOfTheOwners(t);
  EXPECT_EQ(HostProcessId(), t.m_host) << HostsNow();
}

// The owner stops its host service (the class's socket goes with it); a
// member binds a socket of its own at the host class's name and listens,
// answering nobody.
Release ListenAtTheHostClassesNameWhileTheHostIsStopped(HostileMembers& t) {
  const fs::path name = px::RootFolder() / "com" / px::WideToUtf8(px::GuidToString(pxids::kHostClasses[2]));
  StopHostService();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (fs::exists(fs::symlink_status(name)) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_FALSE(fs::exists(fs::symlink_status(name))) << "the stopped host's socket stayed";
  return HeldByTheMember(t, [name] {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (name.native().size() >= sizeof addr.sun_path) return 1;
    std::memcpy(addr.sun_path, name.c_str(), name.native().size());
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || chmod(name.c_str(), 0666) != 0 ||
        listen(fd, 16) != 0)
      return 2;
    return 0;
  });
}
// The owner's next scan starts its host again, which takes the name; the
// scans after find that host.
void OwnersScanStartsTheHostAtTheMembersSocket(HostileMembers& t) {
  TimedScanOfTheOwners(t);
  t.m_host = HostProcessId();
  EXPECT_NE(t.m_host, 0u);
}

// A member holds every lock it can take on the registry's members copy and
// its generation file (an exclusive flock, a read lock of the whole file):
// the owner's changes of the machine's part, which publish both, never wait
// for them.
Release HoldLocksOnTheMembersCopyAndItsGeneration(HostileMembers& t) {
  const std::vector<fs::path> files{px::RootFolder() / "registry.members.db",
                                    px::RootFolder() / "registry.members.db-generation"};
  return HeldByTheMember(t, [files] {
    int held = px::test::ReadLockFiles(files);
    for (const fs::path& file : files) {
      const int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd >= 0 && flock(fd, LOCK_EX | LOCK_NB) == 0) ++held;
    }
    return held == 4 ? 0 : 1;
  });
}
// The owner changes a value of the machine's part ten times while the
// member holds on: each change returns at once, and the members' copy
// carries the last.
void OwnersMachineValuesWhileTheCopyIsHeld(HostileMembers& t) {
  const auto start = std::chrono::steady_clock::now();
  for (DWORD i = 1; i <= 10; ++i)
    EXPECT_EQ(RegSetKeyValueW(HKEY_LOCAL_MACHINE, kModelKey, L"Changed", REG_DWORD, &i, sizeof i), ERROR_SUCCESS);
  const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("ten changes of the machine's part while a member holds the members' copy: %.3f s\n", took);
  EXPECT_LT(took, 5.0);
  EXPECT_EQ(WaitChildWithin(px::test::StartChildAs(kHostileMember, t.Group(), "ReadTheChangedValue", {"10"})),
            0)
      << "the member does not read the last change";
}

// A member writes 0 into the word of lldcore's semaphore for the device and
// resets the device lock the classic driver shares with it - both say
// taken, and no process holds them - and ends.
Release ForgeTheDevicesLocksThenEnd(HostileMembers& t) {
  // Kept open here, so that the semaphore's file is there to write into:
  // between two jobs the host's lldcore may hold none, or only the one the
  // row before cut, whose name now leads nowhere.
  HANDLE kept = CreateSemaphoreW(nullptr, 1, 1, t.DeviceLockName().c_str());
  EXPECT_NE(kept, nullptr);
  const fs::path semaphore = FileOfDeviceLock();
  EXPECT_FALSE(semaphore.empty());
  EXPECT_EQ(t.AsMember([&] {
              const int fd = open(semaphore.c_str(), O_RDWR | O_CLOEXEC);
              const int32_t taken = 0;
              const bool written = fd >= 0 && pwrite(fd, &taken, sizeof taken, 12) == sizeof taken;
              if (fd >= 0) close(fd);
              return written ? 0 : 1;
            }),
            0);
  const std::string lock = px::WideToUtf8(L"Global\\" + DeviceLockName(kDeviceLockPrefix, t.m_scanner->Path()));
  EXPECT_EQ(px::test::WaitChildWithin(px::test::StartChildAs(kHostileMember, t.Group(), "ResetTheDeviceLock", {lock})),
            0);
  return [kept] {
    if (kept) CloseHandle(kept);
  };
}
// The owner asks for the scanner within 10 s once the member has ended: it
// gets it at once (the locks no process holds are given back).
void OwnersLockAfterTheForgerEndedIsAnsweredAtOnce(HostileMembers&) {
  const auto start = std::chrono::steady_clock::now();
  const int answer = WaitChildWithin(px::test::StartChild("LockWithinAsAUser", {"10000"}));
  const double took = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  std::printf("the owner's lock within 10000 ms after the forger ended: answer %d after %.0f ms\n", answer, took);
  EXPECT_EQ(answer, 0) << "1: told busy";
  EXPECT_LT(took, 5000.0);
}

// ---- What a member leaves at an object's name, or holds of a cut one ---------
// Each row measures, and prints, how long the owner is denied: its scans
// in new processes of its own, one after another, from the member's step
// until one reads whole pages (at most kDeniedCap; "for good" past it).

constexpr double kDeniedCap = 30.0;

// Seconds until a scan of the owner's reads whole pages, or -1 past
// `cap`; each scan in a new process, a sheet stacked for it.
double SecondsUntilTheOwnerScans(HostileMembers& t, double cap) {
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    t.m_scanner->Engine().StackTestSheets(1);
    const int scan = WaitChildWithin(px::test::StartChild("ScanAsAUser", {t.m_sideBytes}));
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (scan >= 1 && scan <= 99) return took;
    if (took > cap) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

void PrintDenied(const char* when, double seconds) {
  if (seconds < 0) {
    std::printf("  the owner denied %s: for good (over %.0f s)\n", when, kDeniedCap);
  } else {
    std::printf("  the owner denied %s: %.2f s until its scan read whole pages\n", when, seconds);
  }
}

// The device lock the classic driver shares with lldcore.
fs::path FileOfTheClassicDeviceLock(HostileMembers& t) {
  return FileOfGlobalObject(L"Global\\" + DeviceLockName(kDeviceLockPrefix, t.m_scanner->Path()));
}

// While the owner's service is stopped (the host's own processes keep
// these names while it runs), a member leaves something at the names of
// lldcore's semaphore and the device lock, and ends; the owner's scans
// from then on start the service again.  Before, every scan failed for
// good, past restarts, until the owner removed the entries by hand.  (The
// device-present event's name stays held here by the emulated bus, which
// announces the scanner; the platform's tests cover that shape.)
// `place` (system calls only): what to put at `at`, the `which`th name;
// `other` another object's file of the owner's.
Release LeaveAtTheNamesWhileTheServiceIsStopped(HostileMembers& t,
                                                int (*place)(const char* at, const char* other, int which)) {
  StopHostService();
  // Another event of the owner's, set as the device-present event is while
  // the scanner is there, held here for the row.
  HANDLE other = CreateEventW(nullptr, TRUE, TRUE, L"Global\\HalTableOwnersSetEvent");
  EXPECT_NE(other, nullptr);
  const std::string source = FileOfGlobalObject(L"Global\\HalTableOwnersSetEvent").string();
  const fs::path files[] = {FileOfGlobalObject(t.DeviceLockName()), FileOfTheClassicDeviceLock(t)};
  for (int which = 0; which < 2; ++which) {
    const fs::path& file = files[which];
    // Free once the host's last processes have let go.
    const int placed = t.AsMember([&] {
      for (int tries = 0; tries < 500; ++tries) {
        if (place(file.c_str(), source.c_str(), which) == 0) return 0;
        if (errno != EEXIST) return 1;
        usleep(10 * 1000);
      }
      return 2;
    });
    EXPECT_EQ(placed, 0) << file << " (2: the name stayed held)";
  }
  PrintDenied("after the member ended", SecondsUntilTheOwnerScans(t, kDeniedCap));
  t.m_host = HostProcessId();
  return [other] { CloseHandle(other); };
}
int PutAFolderOrAFifo(const char* at, const char*, int which) {
  // A folder with a file in it at the first name, a FIFO at the second.
  switch (which) {
    case 0: {
      if (mkdir(at, 0700) != 0) return -1;
      char inside[4096];
      std::snprintf(inside, sizeof inside, "%s/x", at);
      const int fd = open(inside, O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
      if (fd >= 0) close(fd);
      return fd >= 0 ? 0 : -1;
    }
    default:
      return mkfifo(at, 0666);
  }
}
int LinkAnotherObjectsFile(const char* at, const char* other, int) { return link(other, at); }
Release SquatTheNamesWhileTheServiceIsStopped(HostileMembers& t) {
  return LeaveAtTheNamesWhileTheServiceIsStopped(t, PutAFolderOrAFifo);
}
Release LinkAnotherObjectAtTheNamesWhileTheServiceIsStopped(HostileMembers& t) {
  return LeaveAtTheNamesWhileTheServiceIsStopped(t, LinkAnotherObjectsFile);
}

// A member cuts the device-present event short and keeps the cut file's
// name lock past the 5 s bound of the host's remake, then ends.  Before,
// the host tried its remake once: every scan "not connected" until the
// owner restarted it.  Now it tries again before each open and every 2 s
// of quiet.
Release CutTheDevicePresentEventAndHoldItsNameLock(HostileMembers& t) {
  const fs::path file = FileOfDevicePresentEvent();
  EXPECT_FALSE(file.empty());
  auto held = std::make_shared<px::test::HeldByUser>(kHostileMember, t.Group(), [file] {
    const int fd = open(file.c_str(), O_RDWR | O_CLOEXEC);
    // A holder of the event, as an open of it is: the host's remake finds
    // it held and takes the name lock.
    if (fd < 0 || flock(fd, LOCK_SH) != 0 || ftruncate(fd, 0) != 0) return 1;
    struct flock name {};
    name.l_type = F_WRLCK;
    name.l_whence = SEEK_SET;
    name.l_start = (off_t{1} << 48) - 1;  // the object file's name lock
    name.l_len = 1;
    return fcntl(fd, F_OFD_SETLK, &name) == 0 ? 0 : 2;
  });
  EXPECT_EQ(held->answer(), 0);
  // One scan while the member holds it, then the member ends.
  const auto start = std::chrono::steady_clock::now();
  t.m_scanner->Engine().StackTestSheets(1);
  const int scan = WaitChildWithin(px::test::StartChild("ScanAsAUser", {t.m_sideBytes}));
  std::printf("  the owner's scan while the member holds on: %d after %.2f s\n", scan,
              std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  EXPECT_EQ(held->Release(), 0);
  PrintDenied("after the member ended", SecondsUntilTheOwnerScans(t, kDeniedCap));
  return {};
}

// The bytes of a client's blocks the last read filled, block after block.
std::vector<BYTE> BytesOfTheBlocks(ClientBuffers& client) {
  std::vector<BYTE> bytes;
  for (const scantest::Block& b : client.Filled()) bytes.insert(bytes.end(), b.data.begin(), b.data.end());
  return bytes;
}

// While the owner's client is in its job, the host's first read done into
// its blocks, a member opens the client's raster blocks and meta buffer to
// copy them and to write zeros over them, then to cut them, as a member may
// open any file of the scanner group's.  None opens; the client's page is
// what the host wrote, its next read and next job go on, and how long the
// owner waits after the member's step is printed.  Before, the member
// copied every block, and its zeros reached the owner's page, which the
// owner's read answered S_OK for.
Release OpenAnotherUsersRasterBlock(HostileMembers& t) {
  HostileMembers::Reading r;
  t.StartReading(r);
  if (::testing::Test::HasFatalFailure()) return {};
  const std::vector<BYTE> page = BytesOfTheBlocks(r.client);
  EXPECT_FALSE(page.empty());
  for (const std::wstring& name : {r.client.rasterName, r.client.metaName}) {
    const fs::path file = FileOfGlobalObject(name);
    SCOPED_TRACE(file.string());
    const int opened = t.AsMember([&] {
      int got = 0;
      static char copy[64 * 1024];
      const int reader = open(file.c_str(), O_RDONLY | O_CLOEXEC);
      if (reader >= 0) {
        got |= read(reader, copy, sizeof copy) > 0 ? 1 : 0;
        close(reader);
      } else if (errno != EACCES) {
        got |= 8;
      }
      const int writer = open(file.c_str(), O_WRONLY | O_CLOEXEC);
      if (writer >= 0) {
        static const char zeros[64 * 1024] = {};
        for (off_t at = 4096; pwrite(writer, zeros, sizeof zeros, at) > 0; at += sizeof zeros) got |= 2;
        close(writer);
      } else if (errno != EACCES) {
        got |= 8;
      }
      return got;
    });
    EXPECT_EQ(opened, 0) << "1: the member read the owner's block, 2: wrote zeros into it, 8: was refused "
                            "otherwise than EACCES";
  }
  EXPECT_EQ(BytesOfTheBlocks(r.client), page) << "the owner's page is not what the host wrote";
  for (const std::wstring& name : {r.client.rasterName, r.client.metaName}) {
    const fs::path file = FileOfGlobalObject(name);
    EXPECT_FALSE(t.CutAsMember(file, 4096)) << "the member cut " << file;
  }
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(r.client.Read(r.hal, 1), S_OK);
  std::printf("  the owner's next read after the member's opens: %.3f s\n",
              std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  r.Finish();
  PrintDenied("after the member ended", SecondsUntilTheOwnerScans(t, kDeniedCap));
  return {};
}

// ---- What a member writes into a held object's record, then ends -----------
// The device-present event is the host's alone to change; any member of
// the group may write its record (0660) or set and reset it, and end.
// Each row prints how long the owner is denied after the member ended (the
// member's step is over at once).  Before, a reset left every scan "not
// connected" for good (until a replug or a restart), and an auto-reset
// flag made the first scan's zero wait reset it, so every scan after.

// The words of an object's record: the state (0 or 1) and the flags.
const off_t kRecordValueWord = px::test::kObjectValueWord, kRecordFlagsWord = px::test::kObjectFlagsWord;

// The member writes `value` into the word at `offset` of the event's file.
void WriteIntoTheDevicePresentEvent(HostileMembers& t, off_t offset, uint32_t value) {
  const fs::path file = FileOfDevicePresentEvent();
  ASSERT_FALSE(file.empty());
  EXPECT_EQ(t.AsMember([&] {
              const int fd = open(file.c_str(), O_RDWR | O_CLOEXEC);
              const bool written = fd >= 0 && pwrite(fd, &value, sizeof value, offset) == sizeof value;
              if (fd >= 0) close(fd);
              return written ? 0 : 1;
            }),
            0);
}
Release WriteAResetStateIntoTheDevicePresentEventThenEnd(HostileMembers& t) {
  WriteIntoTheDevicePresentEvent(t, kRecordValueWord, 0);
  PrintDenied("after the member ended", SecondsUntilTheOwnerScans(t, kDeniedCap));
  return {};
}
// The first scan after the write may pass (its zero wait takes the set
// state): the owner's scans from the second on are timed.
Release WriteAnAutoResetFlagIntoTheDevicePresentEventThenEnd(HostileMembers& t) {
  WriteIntoTheDevicePresentEvent(t, kRecordFlagsWord, 0);
  t.m_scanner->Engine().StackTestSheets(1);
  std::printf("  the owner's first scan after the write: %d\n",
              WaitChildWithin(px::test::StartChild("ScanAsAUser", {t.m_sideBytes})));
  PrintDenied("after the member ended, from its second scan", SecondsUntilTheOwnerScans(t, kDeniedCap));
  return {};
}
Release ResetTheDevicePresentEventThenEnd(HostileMembers& t) {
  const std::string name = px::WideToUtf8(DevicePresentEventName(t.m_scanner->Path()));
  EXPECT_EQ(px::test::WaitChildWithin(px::test::StartChildAs(kHostileMember, t.Group(), "ResetTheDeviceLock", {name})),
            0)
      << "the member could not reset the event";
  PrintDenied("after the member ended", SecondsUntilTheOwnerScans(t, kDeniedCap));
  return {};
}

const HostileRow kObjectRecords[] = {
    {"write into a held object's record, then end: the device-present event, its state, 0",
     WriteAResetStateIntoTheDevicePresentEventThenEnd},
    {"write into a held object's record, then end: the device-present event, its flags, 0 (auto-reset)",
     WriteAnAutoResetFlagIntoTheDevicePresentEventThenEnd},
    {"reset the device-present event, then end", ResetTheDevicePresentEventThenEnd},
};

// ---- A member writes into a held object's record, then ends -----------------
// The device's two locks (lldcore's semaphore, the device lock the classic
// driver shares with it), held by the owner's host or taken by it before.

// args: kind (event, semaphore), the lock's name.  A process of the owner's
// that takes a lock of the device as the classic driver (the event) or
// lldcore alone (the semaphore) does, and gives it back: 0 when it took
// it, 1 when it is held, 2 when the open failed (the classic driver then
// says no scanner is connected).
PX_TEST_CHILD(TakeALockOfTheDevice) {
  const bool event = args.at(0) == "event";
  const std::wstring name = px::Utf8ToWide(args.at(1));
  HANDLE lock = event ? CreateEventW(nullptr, FALSE, TRUE, name.c_str()) : CreateSemaphoreW(nullptr, 1, 1, name.c_str());
  if (lock == nullptr || !px::GiveBackWhenTakerEnds(lock)) return 2;
  const DWORD wait = WaitForSingleObject(lock, 0);
  if (wait != WAIT_OBJECT_0 && wait != WAIT_ABANDONED_0) return 1;
  return (event ? SetEvent(lock) : ReleaseSemaphore(lock, 1, nullptr)) ? 0 : 3;
}

// The device's locks: their names, kinds and files.
struct DeviceLockFile {
  const char* kind;
  std::string name;
  fs::path file;
};
std::vector<DeviceLockFile> DeviceLocks(HostileMembers& t) {
  const std::wstring classic = L"Global\\" + DeviceLockName(kDeviceLockPrefix, t.m_scanner->Path());
  return {{"semaphore", px::WideToUtf8(t.DeviceLockName()), FileOfGlobalObject(t.DeviceLockName())},
          {"event", px::WideToUtf8(classic), FileOfGlobalObject(classic)}};
}

// Whether a process of the owner's takes each of the device's locks at once.
bool OwnerTakesTheDevicesLocks(HostileMembers& t, int* answers) {
  bool all = true;
  int k = 0;
  for (const DeviceLockFile& lock : DeviceLocks(t)) {
    answers[k] = WaitChildWithin(px::test::StartChild("TakeALockOfTheDevice", {lock.kind, lock.name}));
    all &= answers[k++] == 0;
  }
  return all;
}

// Seconds until a process of the owner's takes each of the device's locks,
// or -1 past `cap`.
double SecondsUntilTheOwnerTakesTheDevicesLocks(HostileMembers& t, double cap) {
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    int answers[2] = {};
    const bool took = OwnerTakesTheDevicesLocks(t, answers);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (took) return seconds;
    if (seconds > cap) {
      ADD_FAILURE() << "the owner's takes of the semaphore and the event answer " << answers[0] << ", " << answers[1]
                    << " (1: held, 2: not opened)";
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

// A member writes `value` at `at` into each of the device's locks' files,
// as `value(file)` says, and ends.
void WriteIntoTheDevicesLocks(HostileMembers& t, off_t at, const std::function<int32_t(const fs::path&)>& value) {
  for (const DeviceLockFile& lock : DeviceLocks(t)) {
    const int32_t written = value(lock.file);
    EXPECT_EQ(t.AsMember([&] {
                const int fd = open(lock.file.c_str(), O_RDWR | O_CLOEXEC);
                const bool done = fd >= 0 && pwrite(fd, &written, sizeof written, at) == sizeof written;
                if (fd >= 0) close(fd);
                return done ? 0 : 1;
              }),
              0)
        << lock.file;
  }
}

// The owner's processes took both locks and gave them back, and live on
// holding them open: the host (its last job), and the test's own process,
// which takes each here as the classic driver and lldcore do, so that the
// files are there whatever the host keeps open between two jobs.  A member
// writes into each lock's word the value that names the place a live
// process of the owner's holds (found with F_OFD_GETLK over the places'
// bytes; the host's user's first place where none holds one), and ends.
// Before, a process kept its place for as long as it held the object open:
// every driver said "in use" after 10 s, the host's own scans too, until a
// restart.
Release WriteTheHostsPlaceIntoTheDevicesLocks(HostileMembers& t) {
  std::vector<HANDLE> kept;
  for (const DeviceLockFile& lock : DeviceLocks(t)) {
    const bool event = lock.kind == std::string("event");
    const std::wstring name = px::Utf8ToWide(lock.name);
    HANDLE h = event ? CreateEventW(nullptr, FALSE, TRUE, name.c_str()) : CreateSemaphoreW(nullptr, 1, 1, name.c_str());
    EXPECT_TRUE(h != nullptr && px::GiveBackWhenTakerEnds(h)) << lock.name;
    if (h == nullptr) continue;
    kept.push_back(h);
    const DWORD took = WaitForSingleObject(h, 10000);
    EXPECT_TRUE(took == WAIT_OBJECT_0 || took == WAIT_ABANDONED_0) << lock.name << ": " << took;
    EXPECT_TRUE(event ? SetEvent(h) : ReleaseSemaphore(h, 1, nullptr)) << lock.name;
  }
  struct stat host {};
  EXPECT_EQ(stat(("/proc/" + std::to_string(t.m_host)).c_str(), &host), 0);
  WriteIntoTheDevicesLocks(t, 12, [&host](const fs::path& file) {
    constexpr off_t kPlaces = off_t{1} << 48;
    int64_t place = int64_t{host.st_uid} * 256;
    const int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
    struct flock fl {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = kPlaces;
    if (fd >= 0 && fcntl(fd, F_OFD_GETLK, &fl) == 0 && fl.l_type != F_UNLCK) place = fl.l_start - kPlaces;
    if (fd >= 0) close(fd);
    return static_cast<int32_t>(-(place + 2));
  });
  return [kept] {
    for (HANDLE h : kept) CloseHandle(h);
  };
}
// The owner's lock through the host and its own takes as the classic
// driver and lldcore alone are each answered at once.
void OwnersLocksAfterTheHostsPlaceWasWritten(HostileMembers& t) {
  OwnersLockAfterTheForgerEndedIsAnsweredAtOnce(t);
  const double took = SecondsUntilTheOwnerTakesTheDevicesLocks(t, kDeniedCap);
  std::printf("  the owner's takes as the classic driver and lldcore alone: after %.2f s\n", took);
  EXPECT_GE(took, 0.0);
  EXPECT_LT(took, 5.0);
}

// While an owner's client holds the scanner through the host, a member
// writes into both locks' records what says they are other objects (the
// name's tag, or the kind), and ends.  The owner's takes as the classic
// driver and lldcore alone find the scanner held, the files stay at their
// names, and once the client lets go they take the locks at once.  Before,
// those takes took the held files off their names and made new locks,
// free: two drivers drove the scanner at once; a kind written left every
// open failing, the classic driver saying no scanner is connected, until
// a replug.
Release WriteIntoTheHeldDevicesLocks(HostileMembers& t, off_t at, int32_t value) {
  HostileMembers::Reading r;
  t.StartReading(r);
  if (::testing::Test::HasFatalFailure()) return {};
  std::vector<ino_t> before;
  for (const DeviceLockFile& lock : DeviceLocks(t)) {
    struct stat st {};
    EXPECT_EQ(stat(lock.file.c_str(), &st), 0) << lock.file;
    before.push_back(st.st_ino);
  }
  WriteIntoTheDevicesLocks(t, at, [value](const fs::path&) { return value; });
  int answers[2] = {};
  OwnerTakesTheDevicesLocks(t, answers);
  EXPECT_EQ(answers[0], 1) << "lldcore's semaphore: 0: taken beside the host, 2: not opened";
  EXPECT_EQ(answers[1], 1) << "the classic driver's lock: 0: taken beside the host, 2: not opened";
  size_t k = 0;
  for (const DeviceLockFile& lock : DeviceLocks(t)) {
    struct stat st {};
    EXPECT_EQ(stat(lock.file.c_str(), &st), 0) << lock.file;
    EXPECT_EQ(st.st_ino, before[k++]) << lock.file << " was taken off its name";
  }
  const auto start = std::chrono::steady_clock::now();
  r.Finish();
  const double took = SecondsUntilTheOwnerTakesTheDevicesLocks(t, kDeniedCap);
  const double denied = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (took < 0) {
    std::printf("  the owner's takes as the classic driver and lldcore alone, the member ended and the client "
                "done: denied for good (over %.0f s)\n", kDeniedCap);
  } else {
    std::printf("  the owner's takes as the classic driver and lldcore alone, the member ended and the client "
                "done: after %.2f s\n", denied);
  }
  return {};
}
Release WriteAnotherTagIntoTheHeldDevicesLocks(HostileMembers& t) {
  return WriteIntoTheHeldDevicesLocks(t, 56, 0x2468ace1);
}
Release WriteAnotherKindIntoTheHeldDevicesLocks(HostileMembers& t) {
  return WriteIntoTheHeldDevicesLocks(t, 4, 3);  // a file mapping
}

// A process of the owner's keeps lldcore's semaphore for the device open
// between its takes, as lldcore does for as long as the scanner is open.
// While nobody holds it, a member clears the mark that makes it a lock
// (its taker recorded, given back when it ends) and writes 0 into its
// word, then ends: what is left reads as a plain count of 0 that no
// process holds.  The owner's next take gets it at once.  Before, every
// process read the mark from the record at each take: it waited until a
// process opened the semaphore again and marked it anew.
Release ClearTheDeviceLocksMarkAndWriteZeroThenEnd(HostileMembers& t) {
  HANDLE kept = CreateSemaphoreW(nullptr, 1, 1, t.DeviceLockName().c_str());
  EXPECT_TRUE(kept != nullptr && px::GiveBackWhenTakerEnds(kept));
  if (kept == nullptr) return {};
  const DWORD first = WaitForSingleObject(kept, 10000);
  EXPECT_TRUE(first == WAIT_OBJECT_0 || first == WAIT_ABANDONED_0) << first;
  EXPECT_TRUE(ReleaseSemaphore(kept, 1, nullptr));
  const fs::path file = FileOfGlobalObject(t.DeviceLockName());
  EXPECT_EQ(t.AsMember([&] {
              const int fd = open(file.c_str(), O_RDWR | O_CLOEXEC);
              const uint32_t unmarked = 0;
              const int32_t taken = 0;
              const bool written = fd >= 0 &&
                                   pwrite(fd, &unmarked, sizeof unmarked, kRecordFlagsWord) == sizeof unmarked &&
                                   pwrite(fd, &taken, sizeof taken, kRecordValueWord) == sizeof taken;
              if (fd >= 0) close(fd);
              return written ? 0 : 1;
            }),
            0)
      << file;
  const auto start = std::chrono::steady_clock::now();
  const DWORD took = WaitForSingleObject(kept, 10000);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("  the owner's take within 10 s after the member ended: %lu after %.2f s\n",
              static_cast<unsigned long>(took), seconds);
  EXPECT_EQ(took, static_cast<DWORD>(WAIT_ABANDONED_0)) << "258: still taken";
  // At its first look: before, about 1 s, until the host opened it again.
  EXPECT_LT(seconds, 0.5);
  if (took == WAIT_OBJECT_0 || took == WAIT_ABANDONED_0) {
    EXPECT_TRUE(ReleaseSemaphore(kept, 1, nullptr));
  }
  OwnersLockAfterTheForgerEndedIsAnsweredAtOnce(t);
  return [kept] { CloseHandle(kept); };
}

// The rows on a client's buffers and the scanner's locks: cut, held, forged.
const HostileRow kBuffersAndLocks[] = {
    {"a client cuts its raster blocks to nothing in its job", CutRasterBlocksToNothing},
    {"a client cuts its raster blocks inside the blocks in its job", CutRasterBlocksInsideTheBlocks},
    {"a client cuts its meta buffer in its job", CutMetaBufferToNothing},
    {"another user's raster block", OpenAnotherUsersRasterBlock},
    {"cut the device's lock while a client holds it", CutTheDeviceLockWhileAClientHoldsIt},
    {"hold every taker place of the device's lock, then a holder dies", HoldEveryTakerPlaceThenAHolderDies},
    {"forge the device's locks (0 written, the event reset), then end", ForgeTheDevicesLocksThenEnd,
     OwnersLockAfterTheForgerEndedIsAnsweredAtOnce},
};

// The rows of a member that writes into a held object's record, then ends:
// the object, the word, the value.
const HostileRow kWrittenIntoHeldRecords[] = {
    {"write the host's own taker place into the device's locks' words, then end",
     WriteTheHostsPlaceIntoTheDevicesLocks, OwnersLocksAfterTheHostsPlaceWasWritten},
    {"write another name's tag into the held device's locks' records, then end",
     WriteAnotherTagIntoTheHeldDevicesLocks},
    {"write another kind into the held device's locks' records, then end", WriteAnotherKindIntoTheHeldDevicesLocks},
    {"clear the device lock's mark and write 0, then end", ClearTheDeviceLocksMarkAndWriteZeroThenEnd},
};

// The rows on the names of the named objects: the old guard held, an object cut, what a member leaves at a name.
const HostileRow kObjectNames[] = {
    {"hold the guard of the named objects", HoldTheGuardOfTheNamedObjects,
     OwnersScanWhileTheGuardIsHeldReadsWholePages},
    {"cut the device-present event", CutTheDevicePresentEvent},
    {"squat lldcore's semaphore's and the device lock's names while the service is stopped",
     SquatTheNamesWhileTheServiceIsStopped},
    {"link another object's file at those names while the service is stopped",
     LinkAnotherObjectAtTheNamesWhileTheServiceIsStopped},
    {"cut the device-present event and hold its name lock past the host's bound",
     CutTheDevicePresentEventAndHoldItsNameLock},
};

// The rows on the root's files and folders: its file system, programs, the registry's files, logs, users' folders.
const HostileRow kFilesAndFolders[] = {
    {"fill the root's file system, then free it", FillTheRootsFileSystem,
     OwnersScanOnTheFullFileSystemEndsWithAnError},
    {"plant a program or a link where the owner runs the host from", PlantAProgramOrALinkWhereTheHostRuns},
    {"hold read locks on the registry's files", HoldReadLocksOnTheRegistrysFiles},
    {"put a FIFO at the log's name before the host logs", PutAFifoAtTheLogsName},
    {"put a link at the log's name to a file of the owner's", PutALinkAtTheLogsNameToAFileOfTheOwners},
    {"squat the folder of a user who has not used the stack yet", SquatTheFolderOfANewUser, nullptr, kNewMember},
    {"squat the service's log, then the host is killed", SquatTheServicesLog, KillTheHostWhileTheMembersFileIsAtTheLog},
    {"hold locks on the members' copy of the registry and its generation", HoldLocksOnTheMembersCopyAndItsGeneration,
     OwnersMachineValuesWhileTheCopyIsHeld},
};

// The rows on the service's records and sockets, the host class's and the bus's sockets.
const HostileRow kServicesAndSockets[] = {
    {"flood the host's supervisor, then the host is killed", FloodTheHostsSupervisor, KillTheHostWhileTheMemberFloods},
    {"hold the status file, then the host is killed", HoldTheHostsStatusRecord,
     KillTheHostWhileTheMemberHoldsTheStatusRecord},
    {"send a forged power/device event", SendAForgedPowerOrDeviceEvent},
    {"interrogate in a loop while the host is restarted", InterrogateTheHostInALoop,
     KillTheHostWhileTheMemberInterrogates},
    {"flood the host class's socket", FloodTheHostsClassSocket, OwnersScanWhileTheMemberHoldsOn},
    {"flood the emulated scanner's bus", FloodTheScannersBus, OwnersScanWhileTheMemberHoldsOn},
    {"listen at the host class's name while the host is stopped", ListenAtTheHostClassesNameWhileTheHostIsStopped,
     OwnersScanStartsTheHostAtTheMembersSocket},
};

// Lets go of what the member held.
void LetGo(const Release& release) {
  SCOPED_TRACE("letting go of what the member held");
  if (release) release();
}

// Each row in turn, on one host: the member's step, what is checked while
// it holds on, then the owner's and another member's scans.
void RunRows(HostileMembers& t, const HostileRow* rows, size_t count) {
  for (const HostileRow& row : std::span(rows, count)) {
    SCOPED_TRACE(row.name);
    std::printf("%s\n", row.name);
    Release release;
    {
      SCOPED_TRACE("the member's step");
      release = row.step(t);
    }
    if (row.whileHeld) {
      {
        SCOPED_TRACE("checked while the member holds on");
        row.whileHeld(t);
      }
      LetGo(release);
    }
    {
      SCOPED_TRACE(row.whileHeld ? "the scans after the member let go" : "the scans while the member holds on");
      t.ScansFollow(row.member);
    }
    if (!row.whileHeld) LetGo(release);
    if (::testing::Test::HasFatalFailure()) return;
  }
}

// One test a kind of entry, so that the kinds run side by side.
TEST_P(HostileMembers, NoStepOnBuffersOrLocksCostsTheOwnerOrAnotherMemberAPage) {
  RunRows(*this, kBuffersAndLocks, std::size(kBuffersAndLocks));
}
TEST_P(HostileMembers, NoWriteIntoAHeldObjectsRecordCostsTheOwnerOrAnotherMemberAPage) {
  RunRows(*this, kWrittenIntoHeldRecords, std::size(kWrittenIntoHeldRecords));
}
TEST_P(HostileMembers, NoStepAtObjectNamesCostsTheOwnerOrAnotherMemberAPage) {
  RunRows(*this, kObjectNames, std::size(kObjectNames));
}
TEST_P(HostileMembers, NoWriteIntoAnObjectsRecordCostsTheOwnerOrAnotherMemberAPage) {
  RunRows(*this, kObjectRecords, std::size(kObjectRecords));
}
TEST_P(HostileMembers, NoStepOnFilesOrFoldersCostsTheOwnerOrAnotherMemberAPage) {
  RunRows(*this, kFilesAndFolders, std::size(kFilesAndFolders));
}
TEST_P(HostileMembers, NoStepOnServicesOrSocketsCostsTheOwnerOrAnotherMemberAPage) {
  RunRows(*this, kServicesAndSockets, std::size(kServicesAndSockets));
}

INSTANTIATE_TEST_SUITE_P(Layouts, HostileMembers, ::testing::ValuesIn(px::test::kLayouts),
                         [](const auto& layout) { return std::string(px::test::LayoutName(layout.param)); });

// ---- A start that is asked about, tortured -------------------------------------
// The host's service restarted again and again while the owner and a
// member interrogate it in loops, its process killed at a random moment of
// its start, its run or its stop (the owner's).  After each kill the
// service runs again: started by its supervisor within the second its
// restart waits, or, where the supervisor plans none (a stop of the
// owner's that came first) or pauses (past three ends within the minute),
// by the owner's start, which must not fail.  It then serves a scan and is
// still the same process after it.  Seeded (the seed is printed first),
// bounded in rounds and in time.  Before, a start asked about ended: the
// host's "stopped" of before its first report, reported again at an
// interrogate, was taken for its end.

class TorturedStart : public HostileMembers {};

enum class Moment { kStart, kRun, kStop };

// Kills the host process `pid` and waits for its end.
void KillHost(DWORD pid) {
  HANDLE process = pid ? OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, pid) : nullptr;
  if (!process) return;  // ended already
  TerminateProcess(process, 9);
  EXPECT_EQ(WaitForSingleObject(process, 60000), WAIT_OBJECT_0);
  CloseHandle(process);
}

// Whether the service's supervisor plans no restart within its second:
// none at all (INFINITE), or the pause past three ends within the minute.
// 0 while a process of it runs or its end is not judged yet.
bool NoRestartSoon(DWORD* plan) {
  *plan = px::ServiceRestartDelay(kHostService);
  return *plan == INFINITE || *plan > 1000;
}

// The owner's start, as `px480n-service start` makes it.
void OwnersStart() {
  SC_HANDLE scm = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  SC_HANDLE s = scm ? OpenServiceW(scm, kHostService, SERVICE_ALL_ACCESS) : nullptr;
  EXPECT_TRUE(s && (StartServiceW(s, 0, nullptr) || GetLastError() == ERROR_SERVICE_ALREADY_RUNNING))
      << "the owner's start: " << GetLastError();
  if (s) CloseServiceHandle(s);
  if (scm) CloseServiceHandle(scm);
}

// Until the service's record names a process other than `old` (a start
// in progress or done; the owner's where the supervisor plans none soon):
// that process, 0 after 30 s.
DWORD NextHostProcess(DWORD old) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  bool asked = false;
  for (;;) {
    const DWORD pid = HostServiceStatus().dwProcessId;
    if (pid != 0 && pid != old) return pid;
    if (std::chrono::steady_clock::now() > deadline) return 0;
    DWORD plan = 0;
    if (!asked && NoRestartSoon(&plan)) {
      asked = true;
      OwnersStart();
    }
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
}

// What brought the service back after a kill.
struct Recovery {
  bool running = false;
  bool bySupervisor = false;  // its restart; else the owner's start
  bool endedUnasked = false;  // the supervisor planned nothing, though nobody stopped it
  double seconds = 0;
};

// Until the service runs a process other than `killed` (30 s at most).
Recovery BackAfterTheKill(DWORD killed, bool ownersStop) {
  Recovery r;
  const auto start = std::chrono::steady_clock::now();
  const auto deadline = start + std::chrono::seconds(30);
  auto asked = start - std::chrono::seconds(1);  // when the owner last asked for a start
  bool everAsked = false;
  r.bySupervisor = true;
  while (std::chrono::steady_clock::now() < deadline) {
    const SERVICE_STATUS_PROCESS st = HostServiceStatus();
    if (st.dwCurrentState == SERVICE_RUNNING && st.dwProcessId != killed && st.dwProcessId != 0) {
      r.running = true;
      break;
    }
    // Asked again a second after a start of the owner's that did not last.
    DWORD plan = 0;
    if (std::chrono::steady_clock::now() > asked + std::chrono::seconds(1) && NoRestartSoon(&plan)) {
      if (plan == INFINITE && (everAsked || !ownersStop)) r.endedUnasked = true;
      asked = std::chrono::steady_clock::now();
      everAsked = true;
      r.bySupervisor = false;
      OwnersStart();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return r;
}

// What a row or a test holds, let go of at the end of its scope.
struct LetGoAtTheEnd {
  Release release;
  ~LetGoAtTheEnd() { LetGo(release); }
};

TEST_P(TorturedStart, AHostRestartedWhileAskedAboutComesUpEveryTime) {
  const unsigned seed = std::random_device{}();
  std::printf("seed %u\n", seed);
  std::mt19937 random(seed);
  const LetGoAtTheEnd owner{UntilLetGo(nullptr, "InterrogateInALoop", "4")};
  const std::vector<gid_t> group = Group();
  const LetGoAtTheEnd member{UntilLetGo(&group, "InterrogateInALoop", "4")};
  constexpr int kRounds = 16;
  const auto budget = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  int rounds = 0, kills = 0, restarts = 0, ownersStarts = 0, ended = 0;
  int moments[3] = {};
  double slowest = 0;
  // Kills `victim` and waits until the service runs again; false when it
  // does not.
  const auto killAndRecover = [&](DWORD victim, bool ownersStop) {
    KillHost(victim);
    ++kills;
    const Recovery back = BackAfterTheKill(victim, ownersStop);
    EXPECT_TRUE(back.running) << HostsNow();
    EXPECT_FALSE(back.endedUnasked) << "the service ended, nobody stopped it\n" << HostsNow();
    if (!back.running || back.endedUnasked) ++ended;
    back.bySupervisor ? ++restarts : ++ownersStarts;
    slowest = std::max(slowest, back.seconds);
    return back.running;
  };
  while (rounds < kRounds && std::chrono::steady_clock::now() < budget) {
    ++rounds;
    const auto moment = static_cast<Moment>(random() % 3);
    SCOPED_TRACE("round " + std::to_string(rounds) + ", moment " + std::to_string(static_cast<int>(moment)));
    ++moments[static_cast<int>(moment)];
    DWORD victim = HostServiceStatus().dwProcessId;
    ASSERT_NE(victim, 0u) << HostsNow();
    bool back = true;
    switch (moment) {
      case Moment::kStart: {
        // Killed to be started again; killed again while it starts, at
        // most 600 ms into its start (it takes about that much).
        KillHost(victim);
        ++kills;
        const DWORD starting = NextHostProcess(victim);
        std::this_thread::sleep_for(std::chrono::microseconds(random() % 600000));
        back = killAndRecover(starting ? starting : victim, false);
        break;
      }
      case Moment::kRun:
        std::this_thread::sleep_for(std::chrono::microseconds(random() % 300000));
        back = killAndRecover(victim, false);
        break;
      case Moment::kStop: {
        SC_HANDLE scm = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
        SC_HANDLE s = scm ? OpenServiceW(scm, kHostService, SERVICE_ALL_ACCESS) : nullptr;
        SERVICE_STATUS st{};
        EXPECT_TRUE(s && ControlService(s, SERVICE_CONTROL_STOP, &st)) << GetLastError();
        if (s) CloseServiceHandle(s);
        if (scm) CloseServiceHandle(scm);
        std::this_thread::sleep_for(std::chrono::microseconds(random() % 100000));
        back = killAndRecover(victim, true);
        break;
      }
    }
    if (!back) break;
    const DWORD host = HostServiceStatus().dwProcessId;
    m_scanner->Engine().StackTestSheets(1);
    const int scan = WaitChildWithin(px::test::StartChild("ScanAsAUser", {m_sideBytes}));
    EXPECT_TRUE(scan >= 1 && scan <= 99) << "the owner's scan: " << scan;
    const SERVICE_STATUS_PROCESS after = HostServiceStatus();
    EXPECT_EQ(after.dwCurrentState, SERVICE_RUNNING) << HostsNow();
    EXPECT_EQ(after.dwProcessId, host) << HostsNow();
  }
  std::printf("tortured start: %d rounds (%d killed in its start, %d in its run, %d in its stop), %d kills; back "
              "%d times by its supervisor's restart, %d by the owner's start (after its stop, or past the "
              "restarts' bound); %d times the service ended unasked or did not come back; slowest return %.2f s\n",
              rounds, moments[0], moments[1], moments[2], kills, restarts, ownersStarts, ended, slowest);
  EXPECT_EQ(ended, 0);
  m_host = HostProcessId();
}

// One layout: the owner is a plain user, as with a real scanner group.
INSTANTIATE_TEST_SUITE_P(PlainOwner, TorturedStart, ::testing::Values(px::test::Layout::kPlainOwner),
                         [](const auto& layout) { return std::string(px::test::LayoutName(layout.param)); });

}  // namespace
