// The scan buttons through Control against the emulated scanner: presses
// through the button thread into the buttons document and the single-button
// poll, one thread per scanner across processes, and a scanner that is
// unplugged while the thread waits on it.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "CButtonThread.h"
#include "CScannerLLD.h"
#include "LogCaptureSink.h"
#include "LLDScannerFixture.h"
#include "platform/sync.h"
#include "px_test.h"

namespace {

using lldtest::CallControl;
using lldtest::ControlCall;
using lldtest::WaitUntil;

constexpr wchar_t kEmptyDocument[] = L"<Buttons>\r\n</Buttons>";
constexpr wchar_t kSimplexXPath[] = L"/Scanner/Buttons/List/Item[@ID=\"Button2\"]";
constexpr wchar_t kDuplexXPath[] = L"/Scanner/Buttons/List/Item[@ID=\"Button3\"]";

std::wstring ButtonElement(int index, int function, const wchar_t* event) {
  const std::wstring n = std::to_wstring(index);
  return L"<Button ID=\"" + n + L"\">\r\n<Event Function=\"" + std::to_wstring(function) +
         L"\">" + event + L"</Event>\r\n<XPath><![CDATA[/Scanner/Buttons/List/Item[@ID=\"Button" +
         n + L"\"]]]></XPath>\r\n</Button>\r\n";
}

ControlCall PollButtons(uint64_t handle) { return CallControl(handle, LLD_CC_POLL_BUTTONS); }

// The buttons document once the thread has recorded something.
std::wstring NextButtonsDocument(uint64_t handle) {
  std::wstring doc;
  WaitUntil([&] {
    ControlCall call = PollButtons(handle);
    doc = call.out;
    return !call.ok || doc != kEmptyDocument;
  });
  return doc;
}

struct ButtonPoll {
  ControlCall call;
  DWORD state = 0xFFFFFFFF;
};

ButtonPoll PollButton(uint64_t handle, const wchar_t* xpath, SIZE_T capacity = sizeof(DWORD)) {
  ButtonPoll poll;
  SIZE_T size = capacity;
  poll.call = CallControl(handle, LLD_CC_POLL_BUTTON, xpath, false, nullptr, 0, &poll.state, &size);
  return poll;
}

class ButtonsTest : public lldtest::ScannerFixture {};

TEST_F(ButtonsTest, PressesReachTheButtonsDocument) {
  const uint64_t handle = OpenLocked();
  ASSERT_TRUE(CButtonThread::IsRunning(m_path));
  ControlCall none = PollButtons(handle);
  ASSERT_TRUE(none.ok) << none.error;
  EXPECT_EQ(none.out, kEmptyDocument);

  struct Press {
    const char* what;
    uint8_t index;
    bool longPress;
    int function;
    const wchar_t* event;
  };
  const Press presses[] = {
      {"simplex short", 2, false, 1, L"Short"},
      {"simplex long", 2, true, 4, L"Long"},
      {"duplex short", 3, false, 9, L"Short"},
      {"duplex long", 3, true, 0, L"Long"},
  };
  for (const Press& p : presses) {
    SCOPED_TRACE(p.what);
    m_device->PressButton(p.index, p.longPress, p.function);
    EXPECT_EQ(NextButtonsDocument(handle),
              L"<Buttons>\r\n" + ButtonElement(p.index, p.function, p.event) + L"</Buttons>");
    // Read once, then gone.
    EXPECT_EQ(PollButtons(handle).out, kEmptyDocument);
  }
  EXPECT_TRUE(CallControl(handle, LLD_CC_CLOSE).ok);
}

TEST_F(ButtonsTest, PollButtonReadsAndClearsOneButton) {
  const uint64_t handle = OpenLocked();
  m_device->PressButton(3, /*longPress=*/true);
  ButtonPoll poll;
  EXPECT_TRUE(WaitUntil([&] { return (poll = PollButton(handle, kDuplexXPath)).state != 0; }));
  EXPECT_TRUE(poll.call.ok) << poll.call.error;
  EXPECT_EQ(poll.state, 2u);
  EXPECT_EQ(PollButton(handle, kDuplexXPath).state, 0u);

  // Each event replaces the last: the simplex press is gone once the duplex
  // press arrived.
  m_device->PressButton(2, false);
  m_device->PressButton(3, false);
  EXPECT_TRUE(WaitUntil([&] { return PollButton(handle, kDuplexXPath).state == 1; }));
  EXPECT_EQ(PollButton(handle, kSimplexXPath).state, 0u);
  EXPECT_EQ(PollButtons(handle).out, kEmptyDocument);
  EXPECT_TRUE(CallControl(handle, LLD_CC_CLOSE).ok);
}

TEST_F(ButtonsTest, Refusals) {
  const uint64_t open = Open();
  const uint64_t locked = OpenLocked();
  struct Row {
    const char* what;
    uint64_t handle;
    DWORD code;
    const wchar_t* xpath;
    SIZE_T capacity;
    LLDError error;
  };
  const Row rows[] = {
      {"document, not locked", open, LLD_CC_POLL_BUTTONS, nullptr, 0, 0x8007},
      {"button, not locked", open, LLD_CC_POLL_BUTTON, kSimplexXPath, 4, 0x8007},
      {"button, no room for the state", locked, LLD_CC_POLL_BUTTON, kSimplexXPath, 2, 0x8005},
      {"XPath selecting nothing", locked, LLD_CC_POLL_BUTTON,
       L"/Scanner/Buttons/List/Item[@ID=\"Button7\"]", 4, 0x8006},
      {"item that is no button", locked, LLD_CC_POLL_BUTTON,
       L"//Sensors/List/Item[@ID=\"Cover1\"]", 4, 0x8002},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    DWORD state = 0xAAAA;
    SIZE_T size = row.capacity;
    ControlCall call = row.code == LLD_CC_POLL_BUTTONS
                           ? PollButtons(row.handle)
                           : CallControl(row.handle, row.code, row.xpath, false, nullptr, 0,
                                         &state, &size);
    EXPECT_FALSE(call.ok);
    EXPECT_EQ(call.error, row.error);
    EXPECT_FALSE(call.wroteOut);
  }
  EXPECT_TRUE(CallControl(open, LLD_CC_CLOSE).ok);
  EXPECT_TRUE(CallControl(locked, LLD_CC_CLOSE).ok);
}

// The thread lives while the scanner has an open handle in the process, and
// belongs to its scanner: closing another scanner leaves it alone.
TEST_F(ButtonsTest, TheThreadEndsWithTheScannersLastHandle) {
  px::emu::Px480nOptions options;
  options.serial = "PX480N-OTHER";
  const std::wstring other = px::Utf8ToWide(m_bus.Plug(std::make_shared<px::emu::Px480nDevice>(options)));
  lldtest::DevicePresent otherPresent(other);

  const uint64_t first = Open();
  const uint64_t second = Open();
  const uint64_t third = lldtest::OpenHandle(other);
  ASSERT_NE(third, 0u);
  EXPECT_TRUE(CButtonThread::IsRunning(m_path));
  EXPECT_TRUE(CButtonThread::IsRunning(other));

  EXPECT_TRUE(CallControl(first, LLD_CC_CLOSE).ok);
  EXPECT_TRUE(CButtonThread::IsRunning(m_path));
  EXPECT_TRUE(CallControl(second, LLD_CC_CLOSE).ok);
  EXPECT_FALSE(CButtonThread::IsRunning(m_path));
  EXPECT_TRUE(CButtonThread::IsRunning(other));
  EXPECT_TRUE(CallControl(third, LLD_CC_CLOSE).ok);
  EXPECT_FALSE(CButtonThread::IsRunning(other));
}

// The thread's lines stand beside those of the driver that started it.
TEST_F(ButtonsTest, TheThreadLogsUnderTheDriversFeature) {
  lldtest::CaptureSink sink;
  GetModuleLogObjectPtr()->Set(&sink);
  StoreFlagCell(CLogInterface::RegisterFeature(L"ZYN 48xn LLD"), LogEntryError | LogEntryInfo);
  {
    CScannerLLD scanner(m_path);
    ASSERT_EQ(scanner.OpenScanner(), 0u);
    EXPECT_TRUE(CButtonThread::IsRunning(m_path));
    EXPECT_EQ(scanner.CloseScanner(), 0u);
  }
  GetModuleLogObjectPtr()->Set(nullptr);
  EXPECT_TRUE(sink.Has(L"ZYN 48xn LLD|4|ButtonsThread Entered."));
}

constexpr wchar_t kChildOpened[] = L"Global\\lldcore_buttons_child_opened";
constexpr wchar_t kParentClosed[] = L"Global\\lldcore_buttons_parent_closed";
constexpr wchar_t kChildReady[] = L"Global\\lldcore_buttons_child_ready";

// The second host process: opens while the first holds the token, then
// again after the first closed, and reads the press the first one makes.
PX_TEST_CHILD(buttons_second_process) {
  const std::wstring path = px::Utf8ToWide(args.at(0));
  HANDLE opened = OpenEventW(EVENT_MODIFY_STATE, FALSE, kChildOpened);
  HANDLE parentClosed = OpenEventW(SYNCHRONIZE, FALSE, kParentClosed);
  HANDLE ready = OpenEventW(EVENT_MODIFY_STATE, FALSE, kChildReady);
  if (opened == nullptr || parentClosed == nullptr || ready == nullptr) return 10;

  const uint64_t first = lldtest::OpenHandle(path);
  if (first == 0) return 11;
  if (CButtonThread::IsRunning(path)) return 12;  // the token is the parent's
  SetEvent(opened);
  if (WaitForSingleObject(parentClosed, 60000) != WAIT_OBJECT_0) return 13;

  // The parent's last close gave the token back; the next open takes it.
  const uint64_t second = lldtest::OpenHandle(path);
  DWORD timeout = 1000;
  if (second == 0 ||
      !CallControl(second, LLD_CC_LOCK, nullptr, false, &timeout, sizeof(timeout)).ok) {
    return 14;
  }
  if (!CButtonThread::IsRunning(path)) return 15;
  SetEvent(ready);
  const std::wstring doc = NextButtonsDocument(second);
  if (doc != L"<Buttons>\r\n" + ButtonElement(3, 5, L"Short") + L"</Buttons>") return 16;

  CallControl(second, LLD_CC_CLOSE);
  CallControl(first, LLD_CC_CLOSE);
  CloseHandle(opened);
  CloseHandle(parentClosed);
  CloseHandle(ready);
  return 0;
}

TEST_F(ButtonsTest, OneThreadPerScannerAcrossProcesses) {
  HANDLE opened = CreateEventW(nullptr, TRUE, FALSE, kChildOpened);
  HANDLE parentClosed = CreateEventW(nullptr, TRUE, FALSE, kParentClosed);
  HANDLE ready = CreateEventW(nullptr, TRUE, FALSE, kChildReady);

  const uint64_t handle = Open();
  ASSERT_TRUE(CButtonThread::IsRunning(m_path));
  pid_t child = px::test::StartChild("buttons_second_process", {px::WideToUtf8(m_path)});
  EXPECT_EQ(WaitForSingleObject(opened, 60000), WAIT_OBJECT_0);
  EXPECT_TRUE(CallControl(handle, LLD_CC_CLOSE).ok);
  SetEvent(parentClosed);
  EXPECT_EQ(WaitForSingleObject(ready, 60000), WAIT_OBJECT_0);
  m_device->PressButton(3, false, 5);
  EXPECT_EQ(px::test::WaitChild(child), 0);

  CloseHandle(opened);
  CloseHandle(parentClosed);
  CloseHandle(ready);
}

TEST_F(ButtonsTest, UnplugWhileTheThreadWaits) {
  const std::string path = px::WideToUtf8(m_path);
  // A pause long enough that the scanner is back before it ends.
  CButtonThread::SetTimings(/*reopenPauseMs=*/1000, /*waitMs=*/1000);
  uint64_t handle = OpenLocked();
  ASSERT_TRUE(CButtonThread::IsRunning(m_path));

  // Gone long enough for the thread to notice, and back within its pause
  // before it opens the scanner again: it goes on waiting for presses.
  m_bus.Unplug(path);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ASSERT_TRUE(m_bus.Replug(path));
  m_device->PressButton(2, false, 3);
  EXPECT_EQ(NextButtonsDocument(handle),
            L"<Buttons>\r\n" + ButtonElement(2, 3, L"Short") + L"</Buttons>");
  EXPECT_TRUE(CButtonThread::IsRunning(m_path));

  // Device events other than the removal leave the thread alone.
  DWORD arrival = 0x8000;
  EXPECT_TRUE(
      CallControl(handle, LLD_CC_SESSION_STATE_CHANGED, nullptr, false, &arrival, sizeof(arrival)).ok);
  EXPECT_TRUE(CButtonThread::IsRunning(m_path));

  // Gone for good: the host reports the removal and the thread ends.
  m_bus.Unplug(path);
  DWORD removal = 0x8004;
  ControlCall removed =
      CallControl(handle, LLD_CC_SESSION_STATE_CHANGED, nullptr, false, &removal, sizeof(removal));
  EXPECT_TRUE(removed.ok) << removed.error;
  EXPECT_FALSE(CButtonThread::IsRunning(m_path));

  // Back again: the host opens the scanner anew, and the new open finds the
  // token free and starts a thread.
  ASSERT_TRUE(m_bus.Replug(path));
  EXPECT_TRUE(CallControl(handle, LLD_CC_CLOSE).ok);
  handle = OpenLocked();
  EXPECT_TRUE(CButtonThread::IsRunning(m_path));
  m_device->PressButton(3, true, 6);
  EXPECT_EQ(NextButtonsDocument(handle),
            L"<Buttons>\r\n" + ButtonElement(3, 6, L"Long") + L"</Buttons>");
  EXPECT_TRUE(CallControl(handle, LLD_CC_CLOSE).ok);
}

}  // namespace
