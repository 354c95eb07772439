// The button thread against the emulated scanner: presses reach the button
// table, one thread per scanner across processes, unplug and re-plug.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "CButtonTable.h"
#include "CButtonThread.h"
#include "EmulatedBus.h"
#include "emulator/BusServer.h"
#include "emulator/Px480nDevice.h"
#include "platform/fileio.h"
#include "platform/textconv.h"
#include "platform/usbscan.h"
#include "px_test.h"

namespace {

using namespace std::chrono_literals;
using px::Utf8ToWide;
using px::WideToUtf8;

constexpr wchar_t kFeature[] = L"ZYN 48xn LLD";

// Events arrive on the thread's own thread: the table is polled until it
// records something.
using px::test::WaitUntil;

class ButtonThreadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    CButtonThread::SetTimings(/*reopenPauseMs=*/20, /*waitMs=*/2000);
    CButtonTable::Instance().Clear();
    ASSERT_TRUE(harness_.Started());
    const px::emu::testing::Scanner& scanner = harness_.Plug({}, nullptr, /*announce=*/false);
    device_ = scanner.device;
    path_ = scanner.widePath;
  }
  void TearDown() override { CButtonThread::Stop(path_); }

  px::emu::testing::EmulatedBus harness_;
  px::emu::BusServer& server_ = harness_.Bus();
  std::shared_ptr<px::emu::Px480nDevice> device_;
  std::wstring path_;
};

TEST_F(ButtonThreadTest, PressesReachTheTable) {
  ASSERT_EQ(CButtonThread::Start(path_, kFeature), CButtonThread::kRunning);
  ASSERT_TRUE(CButtonThread::IsRunning(path_));
  // A second open in the process keeps the one thread.
  EXPECT_EQ(CButtonThread::Start(path_, kFeature), CButtonThread::kRunning);

  struct Press {
    uint8_t index;
    bool longPress;
    uint8_t expected;
  } presses[] = {{2, false, kButtonShort}, {3, false, kButtonShort},
                 {2, true, kButtonLong},   {3, true, kButtonLong}};
  for (const auto& p : presses) {
    device_->PressButton(p.index, p.longPress, 4);
    uint8_t got = 0;
    EXPECT_TRUE(WaitUntil([&] { return (got = CButtonTable::Instance().Take(p.index)) != 0; }))
        << int(p.index);
    EXPECT_EQ(got, p.expected) << int(p.index) << " long " << p.longPress;
  }
  device_->PressButton(3, false, 7);
  std::wstring doc;
  EXPECT_TRUE(WaitUntil([&] {
    doc = CButtonTable::Instance().TakeButtonsDocument();
    return doc != L"<Buttons>\r\n</Buttons>";
  }));
  EXPECT_NE(doc.find(L"<Button ID=\"3\">\r\n<Event Function=\"7\">Short</Event>"),
            std::wstring::npos);

  EXPECT_EQ(CButtonThread::Stop(path_), 0u);
  EXPECT_FALSE(CButtonThread::IsRunning(path_));
  // Stopped: a press is not recorded.
  device_->PressButton(2, false, 1);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(CButtonTable::Instance().Take(2), kButtonNone);
}

PX_TEST_CHILD(button_thread_child) {
  const std::wstring path = Utf8ToWide(args.at(0));
  if (CButtonThread::Start(path, kFeature) != CButtonThread::kRunning) return 10;
  const bool running = CButtonThread::IsRunning(path);
  CButtonThread::Stop(path);
  return running ? 1 : 0;
}

TEST_F(ButtonThreadTest, OneThreadPerScannerAcrossProcesses) {
  const std::string path = WideToUtf8(path_);
  ASSERT_EQ(CButtonThread::Start(path_, kFeature), CButtonThread::kRunning);
  ASSERT_TRUE(CButtonThread::IsRunning(path_));
  // The token is taken: the other process starts no thread.
  EXPECT_EQ(px::test::WaitChild(px::test::StartChild("button_thread_child", {path})), 0);
  // The last close here gives the token back; the other process gets it.
  ASSERT_EQ(CButtonThread::Stop(path_), 0u);
  EXPECT_EQ(px::test::WaitChild(px::test::StartChild("button_thread_child", {path})), 1);
  // And it gave it back in turn.
  ASSERT_EQ(CButtonThread::Start(path_, kFeature), CButtonThread::kRunning);
  EXPECT_TRUE(CButtonThread::IsRunning(path_));
}

TEST_F(ButtonThreadTest, UnplugEndsTheThreadAndReplugStartsAnother) {
  ASSERT_EQ(CButtonThread::Start(path_, kFeature), CButtonThread::kRunning);
  server_.Unplug(WideToUtf8(path_));
  EXPECT_TRUE(WaitUntil([&] { return !CButtonThread::IsRunning(path_); }));

  ASSERT_TRUE(server_.Replug(WideToUtf8(path_)));
  ASSERT_EQ(CButtonThread::Start(path_, kFeature), CButtonThread::kRunning);
  EXPECT_TRUE(CButtonThread::IsRunning(path_));
  device_->PressButton(3, true, 2);
  EXPECT_TRUE(WaitUntil([&] { return CButtonTable::Instance().Take(3) == kButtonLong; }));
}

// Another handle of the scanner (the classic driver, a tool) cancels every
// pipe's transfers, the interrupt pipe's too: the thread's request ends
// without an event, and the thread asks again instead of ending.
TEST_F(ButtonThreadTest, RequestCancelledByAnotherHandleIsAskedAgain) {
  ASSERT_EQ(CButtonThread::Start(path_, kFeature), CButtonThread::kRunning);
  HANDLE other = CreateFileW(path_.c_str(), GENERIC_READ | GENERIC_WRITE,
                             FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(other, INVALID_HANDLE_VALUE);
  for (DWORD pipe : {DWORD{ALL_PIPE}, DWORD{0}}) {
    SCOPED_TRACE(pipe);
    DWORD returned = 0;
    ASSERT_TRUE(DeviceIoControl(other, IOCTL_CANCEL_IO, &pipe, sizeof pipe, nullptr, 0, &returned,
                                nullptr));
    device_->PressButton(2, false, 4);
    EXPECT_TRUE(WaitUntil([&] { return CButtonTable::Instance().Take(2) == kButtonShort; }));
    EXPECT_TRUE(CButtonThread::IsRunning(path_));
  }
  CloseHandle(other);
}

TEST_F(ButtonThreadTest, AbsentScannerStartsNoThreadAndKeepsTheToken) {
  const std::wstring missing = path_ + L"-missing";
  EXPECT_EQ(CButtonThread::Start(missing, kFeature), CButtonThread::kStartFailed);
  EXPECT_FALSE(CButtonThread::IsRunning(missing));
  // The failed thread gave the token back: a later attempt may try again.
  EXPECT_EQ(CButtonThread::Start(missing, kFeature), CButtonThread::kStartFailed);
}

}  // namespace
