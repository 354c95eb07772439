// What the host's read tests and the hostile-members table share: a client
// of the host daemon with its own raster blocks and meta buffer, the host
// copy of class 2 against the emulated scanner read with the real lldcore,
// the same on the superuser's root and on plain owners' (members playing
// other users), and the whole jobs the checks read.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "HostProgram.h"
#include "ScanTestSupport.h"
#include "comtest_support.h"
#include "common/StackIdentifiers.h"
#include "platform/clock.h"
#include "platform/process.h"
#include "platform/root.h"
#include "platform/textconv.h"
#include "platform/winreg.h"
#include "platform/winsvc.h"
#include "px_test.h"
#include "px_test_layout.h"
#include "zyn/ZYNFramework.h"

namespace hostread {

namespace fs = std::filesystem;

inline constexpr wchar_t kClassKey[] =
    L"SYSTEM\\CurrentControlSet\\Control\\Class\\{6bdd1fc6-810f-11d0-bec7-08002be2092f}\\0000";
inline constexpr LONG kConnect = 14, kSetCurrent = 8, kSetProcessId = 35;
inline constexpr HRESULT kBusy = 170;

template <class T>
struct Obj {
  T* p = nullptr;
  Obj() = default;
  Obj(const Obj&) = delete;
  ~Obj() {
    if (p) p->Release();
  }
  T* operator->() const { return p; }
  void** Out() { return reinterpret_cast<void**>(&p); }
};

inline HRESULT Control(IZYNHAL* hal, LONG code, DWORD value = 0, const std::wstring& textIn = L"") {
  return hosttest::ControlCode(hal, code, value, textIn.c_str());
}

// A client's connect, asked again while the host answers busy (another
// client reads, or a dead client's call still runs there) for at most
// `bound`: the host's last answer.
inline HRESULT ConnectOnceFree(IZYNHAL* hal, std::chrono::milliseconds bound) {
  HRESULT hr = kBusy;
  px::test::WaitUntil([&] { return (hr = Control(hal, kConnect)) != kBusy; }, bound, std::chrono::milliseconds(10));
  return hr;
}

// The client's side of a read: raster blocks and a meta buffer it made.
struct ClientBuffers {
  Obj<IZYNRasterBlocks> blocks;
  Obj<IZYNVBuffer> raster, meta;
  std::wstring rasterName, metaName;
  BYTE* metaView = nullptr;
  LONG count = 0;

  void Make(LONGLONG blockSize, LONG blockCount, LONGLONG metaSize = 256 * 1024) {
    ASSERT_EQ(TryMake(blockSize, blockCount, metaSize), S_OK);
  }
  // The same, answering the first failure (a full file system's, a held
  // lock's) without an assertion: what a client process of its own does.
  HRESULT TryMake(LONGLONG blockSize, LONG blockCount, LONGLONG metaSize = 256 * 1024) {
    count = blockCount;
    HRESULT hr =
        CoCreateInstance(CLSID_RasterBlocks, nullptr, CLSCTX_INPROC_SERVER, IID_IZYNRasterBlocks, blocks.Out());
    if (hr == S_OK) hr = blocks->AllocateBlocks(blockSize, blockCount);
    IUnknown* unknown = nullptr;
    if (hr == S_OK) hr = blocks->GetBuffer(&unknown);
    if (hr == S_OK) {
      hr = unknown->QueryInterface(IID_IZYNVBuffer, raster.Out());
      unknown->Release();
    }
    if (hr != S_OK) return hr;
    rasterName = NameOf(raster.p);
    if ((hr = CoCreateInstance(CLSID_VBuffer, nullptr, CLSCTX_INPROC_SERVER, IID_IZYNVBuffer, meta.Out())) != S_OK)
      return hr;
    CComBSTR name(L"Meta");
    if ((hr = meta->Create(metaSize, name.m_str)) != S_OK) return hr;
    metaName = NameOf(meta.p);
    return meta->MapView(0, 0, &metaView);
  }
  static std::wstring NameOf(IZYNVBuffer* b) {
    BSTR name = nullptr;
    EXPECT_EQ(b->get_Name(&name), S_OK);
    std::wstring s(name ? name : L"", name ? SysStringLen(name) : 0);
    SysFreeString(name);
    return s;
  }
  HRESULT Read(IZYNHAL* hal, LONG level, bool withMeta = true) {
    CComBSTR r(rasterName.c_str()), m(withMeta ? metaName.c_str() : L"None");
    return hal->Read(r.m_str, m.m_str, level);
  }
  // The blocks the last read filled, as lldcore's blocks (the metadata
  // carries the descriptor's side).
  std::vector<scantest::Block> Filled() {
    std::vector<scantest::Block> out;
    Obj<IZYNRasterBlockDescriptor> d;
    EXPECT_EQ(blocks->QueryInterface(IID_IZYNRasterBlockDescriptor, d.Out()), S_OK);
    for (LONG i = 0; i < count; ++i) {
      EXPECT_EQ(blocks->SelectBlock(i), S_OK);
      LONG boundary = 0, side = -1, error = 0;
      blocks->GetBoundary(&boundary);
      if (boundary == 0) break;
      LONGLONG used = 0;
      EXPECT_EQ(blocks->get_UsedSize(&used), S_OK);
      BYTE* view = nullptr;
      EXPECT_EQ(blocks->MapView(0, 0, &view), S_OK);
      d->GetProperty(ZYN_DESC_SIDE, &side);
      d->GetErrorCode(&error);
      scantest::Block b;
      b.ok = error == 0;
      b.error = static_cast<LLDError>(error);
      b.boundary = static_cast<DWORD>(boundary);
      b.data.assign(view, view + used);
      blocks->UnmapView(view);
      const wchar_t* names[] = {L"Front", L"Back", L"Both"};
      b.meta = L"<Result><Address><Side>" + std::wstring(side >= 0 && side <= 2 ? names[side] : L"?") +
               L"</Side></Address></Result>";
      LONG bytesPerLine = 0, lines = 0, compression = -1;
      d->GetProperty(ZYN_DESC_BYTES_PER_LINE, &bytesPerLine);
      d->GetProperty(ZYN_DESC_NUMBER_OF_LINES, &lines);
      d->GetProperty(ZYN_DESC_COMPRESSION, &compression);
      if (b.ok && compression == ZYN_COMPRESSION_NONE) {
        EXPECT_EQ(used, LONGLONG{bytesPerLine} * lines) << "block " << i;
      }
      out.push_back(std::move(b));
    }
    return out;
  }
  uint64_t Header(int i) const {
    uint64_t v = 0;
    std::memcpy(&v, metaView + 8 * i, 8);
    return v;
  }
  std::wstring MetaXml() const { return px::Utf16LeToWide(metaView + Header(0), Header(1) - 2); }
};

class HostRead : public ::testing::Test {
 protected:
  void SetUp() override {
    hosttest::PrepareHostProcesses();
    // The host's device commands time out on its clock (500 ms for most):
    // scaled tenfold they became 50 ms, which the answer of the emulated
    // scanner, crossing from the host to this process and back, misses on
    // a loaded machine.  The reads here wait out no long time-out, so the
    // host and the emulator run on the real clock, as in use (and lldcore's
    // wait for a slow block outlasts a kill).
    px::SetTimeScale(1);
    m_scanner = std::make_unique<scantest::EmulatedScanner>();
    const std::wstring& path = m_scanner->Path();
    ASSERT_EQ(RegSetKeyValueW(HKEY_LOCAL_MACHINE, kClassKey, L"SymbolicName", REG_SZ, path.c_str(),
                              static_cast<DWORD>((path.size() + 1) * sizeof(wchar_t))),
              ERROR_SUCCESS);
    ASSERT_EQ(px::test::RunRegsvr(L"\"" + px::Utf8ToWide(ZYNFRAMEWORK_MODULE) + L"\""), 0u);
    ASSERT_TRUE(hosttest::InstallHostCopy(2));
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  }
  void TearDown() override {
    hosttest::EndHostCopies();
    m_scanner.reset();
    px::SetTimeScale(1);
  }
  // A host object, connected, owned by this process.
  IZYNHAL* Connected() {
    void* p = nullptr;
    EXPECT_EQ(CoCreateInstance(pxids::kHostClasses[2], nullptr, CLSCTX_LOCAL_SERVER, IID_IZYNHAL, &p), S_OK);
    auto* hal = static_cast<IZYNHAL*>(p);
    if (hal == nullptr) return nullptr;
    EXPECT_EQ(Control(hal, kConnect), S_OK);
    EXPECT_EQ(Control(hal, kSetProcessId, GetCurrentProcessId()), S_OK);
    return hal;
  }
  static void Lock(IZYNHAL* hal) {
    LONG status = 0;
    ASSERT_EQ(hal->LockScanner(static_cast<LONG>(GetCurrentProcessId()), &status, 10000), S_OK);
  }
  // A new client of the host connects (answered busy while a dead client's
  // call still runs there, for at most `seconds`), locks the scanner and lets
  // it go.
  static void NextClientLocksOnceFree(int seconds) {
    void* p = nullptr;
    ASSERT_EQ(CoCreateInstance(pxids::kHostClasses[2], nullptr, CLSCTX_LOCAL_SERVER, IID_IZYNHAL, &p), S_OK);
    auto* next = static_cast<IZYNHAL*>(p);
    const HRESULT hr = ConnectOnceFree(next, std::chrono::seconds(seconds));
    EXPECT_EQ(hr, S_OK);
    if (hr == S_OK) {
      EXPECT_EQ(Control(next, kSetProcessId, GetCurrentProcessId()), S_OK);
      Lock(next);
      LONG status = 0;
      EXPECT_EQ(next->UnlockScanner(&status), S_OK);
    }
    next->Release();
  }

  std::unique_ptr<scantest::EmulatedScanner> m_scanner;
};

inline scantest::ScanSetup Job(const char* mode, bool duplex, bool jpeg = false) {
  scantest::ScanSetup s;
  s.mode = mode;
  s.duplex = duplex;
  s.jpeg = jpeg;
  return s;
}

// This test's host copy's process.
inline DWORD HostProcessId() {
  const std::vector<DWORD> hosts = hosttest::HostCopyProcesses("JW_PX480n_0000_2");
  return hosts.empty() ? 0 : hosts.front();
}

inline constexpr wchar_t kModelKey[] = L"Software\\Tolvane\\PX480n";

// The host copy of class 2 registered as its service (-Service): an
// activation then starts it through the service manager, as in use.
inline ::testing::AssertionResult RegisterHostService() {
  const fs::path copy = hosttest::HostFolder() / "JW_PX480n_0000_2";
  std::wstring command = L"\"" + px::Utf8ToWide(copy.string()) + L"\" -Service";
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi))
    return ::testing::AssertionFailure() << "the host copy did not start";
  WaitForSingleObject(pi.hProcess, INFINITE);
  DWORD code = 1;
  GetExitCodeProcess(pi.hProcess, &code);
  CloseHandle(pi.hProcess);
  CloseHandle(pi.hThread);
  if (code != 0) return ::testing::AssertionFailure() << "-Service answered " << code;
  return ::testing::AssertionSuccess();
}

inline void StopHostService() {
  SC_HANDLE scm = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  if (SC_HANDLE s = OpenServiceW(scm, L"JW_PX480n_0000_2", SERVICE_ALL_ACCESS)) {
    SERVICE_STATUS st{};
    ControlService(s, SERVICE_CONTROL_STOP, &st);
    for (int i = 0; i < 3000 && QueryServiceStatus(s, &st) && st.dwCurrentState != SERVICE_STOPPED; ++i) Sleep(10);
    CloseServiceHandle(s);
  }
  CloseServiceHandle(scm);
}

// The host's reads on both layouts: the test process is the owner of the
// superuser's root or of a plain owner's (where the test may switch users),
// and members are other users of the root's group.
class HostReadLayouts : public HostRead, public ::testing::WithParamInterface<px::test::Layout> {
 protected:
  void SetUp() override {
    if (geteuid() == 0) {
      m_owner.emplace(GetParam(), m_base);
      ASSERT_TRUE(m_owner->ok());
    } else if (GetParam() != px::test::Layout::kSuperuser) {
      GTEST_SKIP() << "playing a plain owner takes the superuser";
    }
    HostRead::SetUp();
  }
  void TearDown() override {
    HostRead::TearDown();
    m_owner.reset();
  }
  // Has a member (user 5201, where the test may switch users) do `step`;
  // its answer.
  int AsMember(const std::function<int()>& step) {
    return m_owner ? px::test::AsUser(5201, m_owner->MemberGroups(5201), step) : step();
  }
  // Has a member cut `file` short to `size`.  True when done.
  bool CutAsMember(const fs::path& file, off_t size) {
    return AsMember([&] { return truncate(file.c_str(), size) == 0 ? 0 : 1; }) == 0;
  }
  // The owner's next job in this process: connected, locked and read
  // through to its end in whole pages; the host still process `host`.
  void NextJobReadsWholePages(DWORD host);

  // The folder the root is (superuser) or is made in (plain owner); empty:
  // the layout's own.
  fs::path m_base;
  std::optional<px::test::LayoutOwner> m_owner;
};

// Reads a job through to its end into fresh buffers: its blocks, empty
// when a read failed or the buffers could not be made.
inline std::vector<scantest::Block> ReadBlocksOfJob(IZYNHAL* hal) {
  ClientBuffers client;
  if (client.TryMake(64 * 1024, 16) != S_OK) return {};
  std::vector<scantest::Block> job;
  for (int reads = 0; reads < 400; ++reads) {
    if (client.Read(hal, 3) != S_OK) return {};
    std::vector<scantest::Block> filled = client.Filled();
    if (filled.empty()) return {};
    job.insert(job.end(), filled.begin(), filled.end());
    if (filled.back().boundary == 6) break;
  }
  return job;
}

// The same job's pages.
inline std::vector<scantest::Page> ReadJob(IZYNHAL* hal, scantest::EmulatedScanner& scanner) {
  const std::vector<scantest::Block> job = ReadBlocksOfJob(hal);
  const auto window = scanner.Engine().Window();
  return window && !job.empty() ? scantest::Assemble(job, window->bytesPerLine, 32) : std::vector<scantest::Page>{};
}

inline void HostReadLayouts::NextJobReadsWholePages(DWORD host) {
  IZYNHAL* next = Connected();
  ASSERT_NE(next, nullptr);
  Lock(next);
  ASSERT_EQ(Control(next, kSetCurrent, 0, scantest::SettingsDocument(Job("Gray", false))), S_OK);
  const std::vector<scantest::Page> pages = ReadJob(next, *m_scanner);
  EXPECT_GE(pages.size(), 1u);
  const auto window = m_scanner->Engine().Window();
  ASSERT_TRUE(window.has_value());
  for (const scantest::Page& page : pages) {
    ASSERT_EQ(page.sides.size(), 1u);
    EXPECT_EQ(page.sides[0].bytes.size(), size_t{window->sideLines} * window->bytesPerLine);
  }
  LONG status = 0;
  EXPECT_EQ(next->UnlockScanner(&status), S_OK);
  next->Release();
  EXPECT_EQ(HostProcessId(), host) << "the host ended";
}

// The file of lldcore's per-device lock ("Global\PX480nLLD_" and the
// device's instance) in the global namespace.  Its wake-up event's name
// starts the same way: whichever of the two the folder lists first would
// be taken for the lock.
inline fs::path FileOfDeviceLock() {
  for (const auto& e : fs::directory_iterator(px::RootFolder() / "kernel" / "global")) {
    const std::string name = e.path().filename().string();
    if (name.rfind("PX480nLLD_", 0) == 0 && name.rfind("PX480nLLD_WakeupTransaction", 0) != 0) return e.path();
  }
  return {};
}

}  // namespace hostread
