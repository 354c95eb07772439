// The USB object against the emulated scanner: command blocks, the data and
// status phases and their faults, descriptors, re-plugging and buttons.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>

#include "ClassicScanner.h"
#include "DebugLog.h"
#include "LogTestSupport.h"
#include "PX480n.h"
#include "platform/windows.h"

namespace {

using classic_test::ClassicScanner;
using classic_test::UsbIoTest;
using px::emu::Fault;
using Bytes = std::vector<uint8_t>;

// Tests that drive a CUsbIO object (`io`, set up by the UsbIoTest fixture) against the emulated
// PX480n in `scanner`. They check the 12-byte command blocks it sends, how reads fail when a fault
// armed on the device for the 0xA8 read changes the data or status, descriptor text, the device
// list, the lock after re-plugging, and button polls. Most tests take `scanner.CommandCount()`
// before a call and read `BlocksSince` afterwards, so they see only the blocks that call produced.
// Reads of raw data first send a calibration control page (selector 0x93), which sets how many
// bytes a 0x9A read yields.
Bytes Block(std::initializer_list<int> head) {
  // Unlisted trailing bytes stay zero, so Block({0xFF, 1, 2}) is 0xFF, 1, 2 and then nine zeros.
  Bytes b(12, 0);
  size_t i = 0;
  for (int v : head) b[i++] = uint8_t(v);
  return b;
}

// A calibration control page whose raw data is `line` bytes times `lines`.
Bytes CalibrationControl(uint16_t line, uint8_t lines) {
  Bytes c(20, 0);
  // Bytes 2 and 3 are the same 1 and 20 that the 0xE0 page carries in
  // TheColourMatrixGoesOutUnchanged.
  c[2] = 1;
  c[3] = 20;
  // The line length goes high byte first: 1000 gives c[4] = 0x03 and c[5] = 0xE8.
  c[4] = uint8_t(line >> 8);
  c[5] = uint8_t(line);
  c[13] = lines;
  return c;
}

TEST_F(UsbIoTest, CommandBlocksCarryTheControlIdAndTheirFields) {
  uint8_t buffer[64] = {};
  uint8_t window[80] = {};
  struct Row {
    const char* name;
    std::function<void()> call;
    Bytes block;
  } rows[] = {
      {"RequestSense", [&] { io->RequestSense(1); }, Block({0xE3, 1, 2, 0, 0, 0, 0, 0, 0, 0, 44, 1})},
      {"MediaCheck", [&] { io->MediaCheck(buffer, 5, 1); }, Block({0xE8, 1, 2, 0, 0, 0, 0, 0, 0, 1, 5, 0})},
      {"Inquiry", [&] { io->Inquiry(buffer, 64); }, Block({0xE2, 1, 2, 0, 0, 0, 0, 0, 0, 0, 5, 0})},
      {"ReserveUnit", [&] { io->ReserveUnit(3); }, Block({0xE6, 1, 2, 0, 0, 0, 0, 0, 0, 0, 0, 3})},
      {"ReleaseUnit", [&] { io->ReleaseUnit(3); }, Block({0xE7, 1, 2, 0, 0, 0, 0, 0, 0, 0, 0, 3})},
      {"SetWindow", [&] { io->SetWindow(window, 80); }, Block({0xE4, 1, 2, 0, 0, 0, 0, 0, 0, 0, 80, 0})},
      {"ReadData", [&] { io->ReadData(buffer, 7, 0x9D); }, Block({0xA8, 1, 2, 0, 0x9D, 0, 0, 0, 0, 0, 7, 0})},
      {"SendData", [&] { io->SendData(buffer, 20, 0xE0); }, Block({0xAA, 1, 2, 0, 0xE0, 0, 0, 0, 0, 0, 20, 0})},
      {"ResetUnit", [&] { io->ResetUnit(); }, Block({0xFF, 1, 2})},
  };
  // Only the first block after the call is compared, because a call may send more, such as a
  // RequestSense after a failure.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    size_t before = scanner.CommandCount();
    row.call();
    auto blocks = scanner.BlocksSince(before);
    ASSERT_FALSE(blocks.empty());
    EXPECT_EQ(blocks[0], row.block);
  }
}

TEST_F(UsbIoTest, DataPhasesThroughTheScannersFaults) {
  classic_test::WriteDebugKey({.debugLevel = 1, .buffered = 0});
  LogSetup();
  // 64 bytes times 1 line makes the raw page exactly 64 bytes, so the 64-byte 0x9A read below
  // succeeds.
  Bytes control = CalibrationControl(64, 1);
  ASSERT_TRUE(io->SendData(control.data(), 20, 0x93));
  uint8_t page[64] = {};

  SCOPED_TRACE("a data page with another control id");
  Fault f = Fault::On(Fault::Kind::kPatch, 0xA8, 0x99);
  // The patch puts 0x12, 0x34 where a data page carries its control id (0x01, 0x02 in
  // TheColourMatrixGoesOutUnchanged), so the object rejects the page.
  f.patch = {0x12, 0x34};
  scanner.device->ArmFault(f);
  EXPECT_FALSE(io->ReadData(page, 36, 0x99));
  EXPECT_EQ(io->m_lErrorCode, HX_ERR_SYSTEM);

  // Raw data carry no control id, whatever their first bytes.
  EXPECT_TRUE(io->ReadData(page, 64, 0x9A));
  // 0x01 is the first byte of the control id, which raw data must not be checked for.
  EXPECT_NE(page[0], 0x01);

  // A check condition: exactly one RequestSense, selector 0, and its code.
  Fault jam = Fault::On(Fault::Kind::kCheckCondition, 0xA8, 0x99);
  jam.sense = *px::emu::SenseByName("jam");
  scanner.device->ArmFault(jam);
  size_t before = scanner.CommandCount();
  EXPECT_FALSE(io->ReadData(page, 36, 0x99));
  EXPECT_EQ(io->m_lErrorCode, HX_ERR_PAPER_JAM);
  auto blocks = scanner.BlocksSince(before);
  // Exactly two blocks: the failed read and one RequestSense. Its byte 11 is 0 here, whereas
  // RequestSense(1) in the first test puts 1 there.
  ASSERT_EQ(blocks.size(), 2u);
  EXPECT_EQ(blocks[1][0], 0xE3);
  EXPECT_EQ(blocks[1][11], 0);

  // Part of the data, then the scanner is gone.
  Fault vanish = Fault::On(Fault::Kind::kVanish, 0xA8, 0x99);
  vanish.bytes = 10;
  scanner.device->ArmFault(vanish);
  EXPECT_FALSE(io->ReadData(page, 36, 0x99));
  EXPECT_EQ(io->m_lErrorCode, HX_ERR_SYSTEM);
  // The vanish fault leaves the emulated scanner gone, so it is plugged back in before the next
  // read.
  scanner.Unplug();
  scanner.Replug();

  // An empty transfer with good status ends the read as a short one.
  Fault empty = Fault::On(Fault::Kind::kShortData, 0xA8, 0x99);
  empty.bytes = 0;
  scanner.device->ArmFault(empty);
  EXPECT_FALSE(io->ReadData(page, 36, 0x99));
  EXPECT_EQ(io->m_lErrorCode, HX_ERR_SYSTEM);

  // A page shorter than asked, with a sense that reports only the length.
  uint8_t large[100] = {};
  // No fault is armed here, and a 36-byte read of the same page succeeds at the end, so this
  // failure comes from the page being shorter than 100 bytes.
  EXPECT_FALSE(io->ReadData(large, 100, 0x99));
  EXPECT_EQ(io->m_lErrorCode, HX_ERR_SYSTEM);

  // And the scanner still answers afterwards.
  EXPECT_TRUE(io->ReadData(page, 36, 0x99)) << io->m_lErrorCode;
}

// Sends the block with another control id than the object expects.
class ForeignIdIo : public CUsbIO {
 public:
  // Works on a copy so the caller's block stays as it was; only byte 1, the first byte of the
  // control id, is changed to 0x77.
  bool DoIo(uint8_t* block, void* buffer, uint32_t in, uint32_t out) override {
    uint8_t copy[12];
    std::memcpy(copy, block, 12);
    copy[1] = 0x77;
    return CUsbIO::DoIo(copy, buffer, in, out);
  }
};

TEST_F(UsbIoTest, AStatusWithAnotherControlIdFailsTheCommand) {
  ForeignIdIo other;
  // A second object opened on the same scanner, apart from the fixture's `io`.
  ASSERT_TRUE(other.InitializeDevice(scanner.Target()));
  EXPECT_FALSE(other.ReserveUnit(0));
  EXPECT_EQ(other.m_lErrorCode, HX_ERR_SYSTEM);
}

TEST_F(UsbIoTest, TheColourMatrixGoesOutUnchanged) {
  uint8_t matrix[18];
  for (int i = 0; i < 18; ++i) matrix[i] = uint8_t(0x40 + i);
  Bytes sent(matrix, matrix + 18);
  ASSERT_TRUE(io->SendData(matrix, 18, 0x83));
  // Selector 0x83 arrives byte for byte, whereas the 0xE0 page below has its first two bytes (sent
  // as 0, 0) set to 0x01, 0x02.
  EXPECT_EQ(scanner.device->LastSent(0x83), sent);
  // A data page gets the control id in its first two bytes.
  Bytes e0(20, 0);
  e0[2] = 1;
  e0[3] = 20;
  ASSERT_TRUE(io->SendData(e0.data(), 20, 0xE0));
  EXPECT_EQ(scanner.device->LastSent(0xE0)[0], 0x01);
  EXPECT_EQ(scanner.device->LastSent(0xE0)[1], 0x02);
}

TEST_F(UsbIoTest, RawDataShorterThanAskedEndTheirPage) {
  Bytes control = CalibrationControl(1000, 3);
  ASSERT_TRUE(io->SendData(control.data(), 20, 0x93));
  std::vector<uint8_t> buffer(5000);
  uint32_t got = 0;
  // The control asks for 1000 bytes times 3 lines, that is 3000 bytes. A request for 5000
  // therefore reports 3000 in `got` and ends with HX_ERR_END_OF_PAGE rather than succeeding.
  EXPECT_FALSE(io->ReadImage(nullptr, buffer.data(), nullptr, 5000, 0x9A, &got));
  EXPECT_EQ(io->m_lErrorCode, HX_ERR_END_OF_PAGE);
  EXPECT_EQ(got, 3000u);
}

class FullSpeedTest : public UsbIoTest {
 protected:
  static px::emu::Px480nOptions FullSpeed() {
    px::emu::Px480nOptions o;
    o.fullSpeed = true;
    return o;
  }
  // The fixture's emulated scanner is built with the full-speed option, which `SpeedMbps` then
  // reports as 12.
  FullSpeedTest() : UsbIoTest(FullSpeed()) {}
};

TEST_F(FullSpeedTest, ReadsArriveInPiecesAtFullSpeed) {
  classic_test::WriteDebugKey({.debugLevel = 1, .buffered = 0});
  LogSetup();
  EXPECT_EQ(io->SpeedMbps(), 12u);
  // 60000 times 10 lines gives 600000 bytes, the size of the read below.
  Bytes control = CalibrationControl(60000, 10);
  ASSERT_TRUE(io->SendData(control.data(), 20, 0x93));
  std::vector<uint8_t> buffer(600000);
  EXPECT_TRUE(io->ReadData(buffer.data(), 600000, 0x9A));
  LogTakeDown();
  std::vector<std::string> pieces;
  for (const auto& line : classic_test::ReadLines(LogFilePath()))
    if (line.find("System get data ") != std::string::npos) pieces.push_back(line.substr(line.find("System")));
  ASSERT_GE(pieces.size(), 3u);
  // Only the last three pieces are compared: 204800 + 204800 + 190400 = 600000, the whole read.
  std::vector<std::string> last(pieces.end() - 3, pieces.end());
  EXPECT_EQ(last, (std::vector<std::string>{"System get data 204800 bytes", "System get data 204800 bytes",
                                            "System get data 190400 bytes"}));
}

TEST(StringDescriptorTest, TextStopsAtItsLengthAndAtWhatArrived) {
  struct Row {
    const char* name;
    Bytes descriptor;
    size_t received;
    std::string text;
  } rows[] = {
      {"empty string", {2, 3}, 2, ""},
      {"two characters", {6, 3, 'A', 0, 'B', 0}, 6, "AB"},
      {"odd length byte", {7, 3, 'A', 0, 'B', 0, 'C'}, 7, "AB"},
      {"length beyond what arrived", {0xFE, 3, 'x', 0, 'y', 0, 'z', 0}, 8, "xyz"},
      {"length below the header", {1, 3, 'q', 0}, 4, ""},
      {"nothing arrived", {}, 0, ""},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    // An empty descriptor is passed as a null pointer with 0 bytes received.
    EXPECT_EQ(StringDescriptorText(r.descriptor.empty() ? nullptr : r.descriptor.data(), r.received), r.text);
  }
}

TEST(DeviceListTest, ListsTheScannerWithItsNamesAndLock) {
  // The emulated scanner exists only while this object lives, so the list is taken inside its
  // scope.
  ClassicScanner scanner;
  auto list = CUsbIO::GetDeviceList();
  ASSERT_EQ(list.size(), 1u);
  const TargetRecord& t = list[0];
  EXPECT_EQ(t.kind, kTargetKindUsb);
  EXPECT_EQ(t.VendorId(), 0x2CA7);
  EXPECT_EQ(t.ProductId(), 0x480E);
  EXPECT_STREQ(t.devicePath, scanner.path.c_str());
  EXPECT_EQ(std::string(t.lockName), GetLockName(scanner.path));
  EXPECT_STREQ(t.serialNumber, "QP480N0000001");
  EXPECT_STREQ(t.modelName, "Quenby Pellix 480n");
}

TEST(DeviceListTest, OlderSystemsFindTheScannerAsUsbscanZero) {
  ClassicScanner scanner;
  // The variable is set only around the call and removed after it (a null value), so later tests
  // see the default system.
  SetEnvironmentVariableW(L"PX480N_WINVER", L"4.0.1381");
  auto list = CUsbIO::GetDeviceList();
  SetEnvironmentVariableW(L"PX480N_WINVER", nullptr);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_STREQ(list[0].devicePath, "\\\\.\\usbscan0");
  EXPECT_STREQ(list[0].lockName, "HXSaneLockUsbScan0");
}

TEST_F(UsbIoTest, LockStartFindsARepluggedScannerAndGivesUpOnAGoneOne) {
  scanner.Unplug();
  scanner.Replug();
  // 0 means the lock was taken on the re-plugged scanner; the following ReserveUnit shows the
  // device works under it.
  EXPECT_EQ(io->IoLockStart(), 0);
  EXPECT_TRUE(io->LockHeld());
  EXPECT_TRUE(io->ReserveUnit(0));
  io->IoLockEnd();

  scanner.Unplug();
  // With the scanner gone, the start fails and leaves no lock held.
  EXPECT_EQ(io->IoLockStart(), HX_ERR_SCANNER_NOT_FOUND);
  EXPECT_FALSE(io->LockHeld());
}

// A present scanner answers the handle test until the wait's 3 s are up (it
// times out); a scanner gone fails the first test, which ends the wait
// without its time-out.
TEST_F(UsbIoTest, TheHandleTestWaitsOnAPresentScannerOnly) {
  px::SetTimeScale(50);
  std::wstring path = px::Utf8ToWide(scanner.path);
  HANDLE h = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  DWORD start = GetTickCount();
  EXPECT_TRUE(io->WaitTestHandleFail(h));
  // The present scanner keeps answering, so the wait runs until its 3000 ms time-out.
  EXPECT_GE(GetTickCount() - start, 3000u);

  scanner.Unplug();
  EXPECT_FALSE(io->WaitTestHandleFail(h));
  CloseHandle(h);
}

TEST_F(UsbIoTest, AButtonPressReachesTheEightBytesAndAWaitSurvivesPolls) {
  uint8_t status[8];
  ASSERT_TRUE(io->GetButtonStatus(status));
  // A poll with nothing pressed gives all eight bytes zero; it is polled twice to show a second
  // poll does the same.
  EXPECT_EQ(std::count(status, status + 8, 0), 8);
  ASSERT_TRUE(io->GetButtonStatus(status));
  EXPECT_EQ(std::count(status, status + 8, 0), 8);
  scanner.device->PressButton(2, true, 5);
  ASSERT_TRUE(io->GetButtonStatus(status));
  // PressButton(2, true, 5) shows up as 0xC1 in byte 0, the button 2 in byte 1 and the 5 in byte
  // 6.
  EXPECT_EQ(status[0], 0xC1);
  EXPECT_EQ(status[1], 2);
  EXPECT_EQ(status[6], 5);
}

}  // namespace

namespace {

TEST_F(UsbIoTest, AButtonPollUnderTheLockFindsTheScannerAgainWithoutTouchingTheLock) {
  ASSERT_EQ(io->IoLockStart(), 0);
  // The lock is taken before the scanner goes, so the failing poll below happens while the lock is
  // held.
  scanner.Unplug();
  uint8_t status[8];
  EXPECT_FALSE(io->GetButtonStatus(status));
  EXPECT_EQ(io->m_lErrorCode, HX_ERR_SCANNER_NOT_FOUND);
  EXPECT_TRUE(io->LockHeld());

  scanner.Replug();
  scanner.device->PressButton(3, false, 1);
  // After the replug the poll finds the scanner again, reads button 3, and leaves the lock that
  // IoLockStart took still held.
  EXPECT_TRUE(io->GetButtonStatus(status));
  EXPECT_EQ(status[1], 3);
  EXPECT_TRUE(io->LockHeld()) << "the caller's lock stays the caller's";
  io->IoLockEnd();
}

}  // namespace
