// The firmware updater against the emulated scanner: a complete write makes
// the scanner run the image's revision, across unplugging and a new device
// object; a write stopped between part and record, or a scanner gone
// mid-part, leaves the old firmware running and the scanner usable.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "EmulatedBus.h"
#include "emulator/Px480nIdentity.h"
#include "lldcore/LLDApi.h"
#include "lldcore/LLDControlCodes.h"
#include "comtest_support.h"
#include "emulator/Px480nDevice.h"
#include "platform/clock.h"
#include "platform/handles.h"
#include "platform/oleauto.h"
#include "platform/process.h"
#include "model/px480n.h"
#include "platform/sync.h"
#include "platform/textconv.h"

namespace {

constexpr uint16_t kTypeFlash = 0x86;
constexpr int kOpSend = 0xAA;

DWORD RunUpdater(const std::wstring& devicePath) {
  return px::test::RunCommandLine(L"\"" + px::Utf8ToWide(ZYNFWUPD) + L"\" \"" + devicePath + L"\"");
}

bool Control(uint64_t handle, DWORD code, const wchar_t* in, std::wstring* out, void* buf = nullptr,
             SIZE_T size = 0, void* bufOut = nullptr, SIZE_T* sizeOut = nullptr) {
  BSTR text = in ? SysAllocString(in) : nullptr;
  BSTR answer = nullptr;
  BSTR result = nullptr;
  const BOOL ok = ::Control(reinterpret_cast<PVOID>(static_cast<uintptr_t>(handle)), code, text,
                            out ? &answer : nullptr, buf, size, bufOut, sizeOut, &result);
  if (out && answer) out->assign(answer, SysStringLen(answer));
  SysFreeString(text);
  SysFreeString(answer);
  SysFreeString(result);
  return ok != FALSE;
}

class FirmwareUpdaterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    px::SetCurrentSessionId(0);  // where the host and the updater run lldcore
    ASSERT_TRUE(harness.Started());
    Plug();
  }
  void TearDown() override { harness.Stop(); }

  // A new scanner of the same identity each time, on the old path.
  void Plug() {
    scanner = &harness.Plug();
    device = scanner->device;
    path = scanner->widePath;
  }
  void Unplug() { harness.Unplug(*scanner); }
  // The revision the scanner reports through lldcore, as the host reads it.
  std::wstring Revision() {
    uint64_t handle = 0;
    SIZE_T size = sizeof(handle);
    if (!Control(0, LLD_CC_OPEN, path.c_str(), nullptr, nullptr, 0, &handle, &size)) return L"(no open)";
    std::wstring version;
    Control(handle, LLD_CC_GET_FIRMWARE_VERSION, nullptr, &version);
    Control(handle, LLD_CC_CLOSE, nullptr, nullptr);
    return version;
  }

  px::emu::testing::EmulatedBus harness;
  px::emu::testing::Scanner* scanner = nullptr;
  std::shared_ptr<px::emu::Px480nDevice> device;
  std::wstring path;
};

TEST_F(FirmwareUpdaterTest, WritesTheDefaultVersionOnceAndItStays) {
  const std::wstring before = Revision();
  EXPECT_EQ(before, px::Utf8ToWide(px::emu::kFirmwareRevision));
  ASSERT_NE(before, px::Utf8ToWide(PX_FIRMWARE_REVISION));
  EXPECT_EQ(RunUpdater(path), 0u);
  EXPECT_EQ(device->FlashPartsAccepted(), 1u);
  EXPECT_EQ(Revision(), px::Utf8ToWide(PX_FIRMWARE_REVISION));
  // Already current: nothing is written.
  EXPECT_EQ(RunUpdater(path), 0u);
  EXPECT_EQ(device->FlashPartsAccepted(), 1u);
  // Unplugged, and a new device object (a restarted emulator daemon): the
  // flash keeps it.
  Unplug();
  Plug();
  EXPECT_EQ(Revision(), px::Utf8ToWide(PX_FIRMWARE_REVISION));
}

TEST_F(FirmwareUpdaterTest, AnIncompleteWriteLeavesTheOldFirmware) {
  struct Row {
    const char* name;
    px::emu::Fault fault;
    bool replug;
  };
  px::emu::Fault betweenParts = px::emu::Fault::On(px::emu::Fault::Kind::kCheckCondition, kOpSend, kTypeFlash, 2);
  betweenParts.sense = *px::emu::SenseByName("invalid");
  px::emu::Fault midPart = px::emu::Fault::On(px::emu::Fault::Kind::kVanish, kOpSend, kTypeFlash, 1);
  midPart.bytes = 100;
  const Row rows[] = {{"the record refused", betweenParts, false}, {"gone mid-part", midPart, true}};
  // On the real clock: every step ends by the scanner's answer or by its
  // going, and no time-out is meant to run out.  A faster clock, which the
  // updater inherits, would only shorten its device time-outs (the open's
  // 500 ms commands to 10 ms at 50 times), and a loaded machine answers
  // later than that.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    device->ArmFault(row.fault);
    EXPECT_EQ(RunUpdater(path), 1u);
    if (row.replug) {
      Unplug();
      Plug();
    }
    EXPECT_EQ(Revision(), px::Utf8ToWide(px::emu::kFirmwareRevision));
  }
}

// The updater killed after the part, while the scanner still waits for its
// record: the old firmware runs and the scanner answers the next client.
TEST_F(FirmwareUpdaterTest, KilledBetweenPartAndRecord) {
  px::emu::Fault hold = px::emu::Fault::On(px::emu::Fault::Kind::kNoAnswer, kOpSend, kTypeFlash, 2);
  device->ArmFault(hold);
  std::wstring cmd = L"ZYNFWUpd.exe \"" + path + L"\"";
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  const std::wstring program = px::Utf8ToWide(ZYNFWUPD);
  ASSERT_TRUE(CreateProcessW(program.c_str(), cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi));
  const ULONGLONG until = GetTickCount64() + 20000;
  auto partArrived = [&] {
    for (const px::emu::CommandRecord& rec : device->CommandLog()) {
      if (rec.dataType == kTypeFlash && rec.length > 10) return true;
    }
    return false;
  };
  while (!partArrived() && GetTickCount64() < until) Sleep(5);
  ASSERT_TRUE(partArrived());
  TerminateProcess(pi.hProcess, 9);
  WaitForSingleObject(pi.hProcess, INFINITE);
  CloseHandle(pi.hProcess);
  CloseHandle(pi.hThread);
  EXPECT_EQ(device->FlashPartsAccepted(), 0u);
  Unplug();  // the held command ends with the scanner's power
  Plug();
  EXPECT_EQ(Revision(), px::Utf8ToWide(px::emu::kFirmwareRevision));
}

TEST_F(FirmwareUpdaterTest, NothingSentWhileAnotherClientHoldsTheScanner) {
  px::SetTimeScale(100);  // the 10 s lock wait
  uint64_t handle = 0;
  SIZE_T size = sizeof(handle);
  ASSERT_TRUE(Control(0, LLD_CC_OPEN, path.c_str(), nullptr, nullptr, 0, &handle, &size));
  DWORD timeout = 1000;
  ASSERT_TRUE(Control(handle, LLD_CC_LOCK, nullptr, nullptr, &timeout, sizeof(timeout)));
  // A scanning client holds the scanner this way, in the host's session:
  // the updater sends the scanner nothing.
  const size_t before = device->CommandLog().size();
  EXPECT_EQ(RunUpdater(path), 2u);
  EXPECT_EQ(device->CommandLog().size(), before);
  Control(handle, LLD_CC_UNLOCK, nullptr, nullptr);
  Control(handle, LLD_CC_CLOSE, nullptr, nullptr);
  EXPECT_EQ(RunUpdater(path + L"-nothing"), 3u);
  px::SetTimeScale(1);
}

}  // namespace
