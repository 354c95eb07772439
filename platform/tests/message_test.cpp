#include <gtest/gtest.h>

#include <atomic>

#include "platform/clock.h"
#include "platform/message.h"
#include "platform/thread.h"

namespace {

class MessageTest : public ::testing::Test {
 protected:
  void SetUp() override { px::SetTimeScale(100); }
  void TearDown() override { px::SetTimeScale(1); }
};

// Pumps its queue until WM_QUIT and answers the sum of the WM_USER wParams
// times 100 plus the quit code.
DWORD WINAPI Pump(LPVOID) {
  MSG msg;
  DWORD sum = 0;
  BOOL r;
  while ((r = GetMessageW(&msg, nullptr, 0, 0)) > 0) {
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
    if (msg.message == WM_USER) sum += static_cast<DWORD>(msg.wParam);
    if (msg.message == WM_USER + 1) PostQuitMessage(static_cast<int>(msg.wParam));
  }
  return r == 0 ? sum * 100 + static_cast<DWORD>(msg.wParam) : 0xFFFFFFFF;
}

TEST_F(MessageTest, ThreadPumpsUntilQuitAfterEarlierMessages) {
  DWORD tid = 0;
  // Held until every message is posted, so the WM_USER after the quit request
  // is queued before the thread can act on that request.
  HANDLE t = CreateThread(nullptr, 0, Pump, nullptr, CREATE_SUSPENDED, &tid);
  // A new thread's queue takes messages before the thread has run at all.
  EXPECT_TRUE(PostThreadMessageW(tid, WM_USER, 1, 0));
  EXPECT_TRUE(PostThreadMessageW(tid, WM_USER, 2, 0));
  EXPECT_TRUE(PostThreadMessageW(tid, WM_USER + 1, 7, 0));  // the thread quits with 7
  EXPECT_TRUE(PostThreadMessageW(tid, WM_USER, 4, 0));      // still before its WM_QUIT
  ResumeThread(t);
  ASSERT_EQ(WaitForSingleObject(t, 3000000), WAIT_OBJECT_0);
  DWORD code = 0;
  GetExitCodeThread(t, &code);
  EXPECT_EQ(code, 7u * 100 + 7);
  CloseHandle(t);

  EXPECT_FALSE(PostThreadMessageW(tid, WM_USER, 1, 0)) << "the thread and its queue are gone";
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_THREAD_ID));
}

TEST_F(MessageTest, PeekFiltersAndLeavesOrRemoves) {
  MSG msg;
  EXPECT_FALSE(PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE));
  PostThreadMessageW(GetCurrentThreadId(), WM_USER + 5, 0, 0);
  PostThreadMessageW(GetCurrentThreadId(), WM_USER + 9, 0, 0);
  PostQuitMessage(3);
  ASSERT_TRUE(PeekMessageW(&msg, nullptr, WM_USER + 9, WM_USER + 9, PM_NOREMOVE));
  EXPECT_EQ(msg.message, WM_USER + 9);
  ASSERT_TRUE(PeekMessageW(&msg, nullptr, WM_USER + 9, WM_USER + 9, PM_REMOVE));
  ASSERT_TRUE(PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE));
  EXPECT_EQ(msg.message, WM_USER + 5);
  ASSERT_TRUE(PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE));
  EXPECT_EQ(msg.message, WM_QUIT);
  EXPECT_EQ(msg.wParam, 3u);
  EXPECT_FALSE(PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE));
}

DWORD WINAPI SetLater(LPVOID event) {
  Sleep(500);
  SetEvent(event);
  return 0;
}

TEST_F(MessageTest, MessagePumpingWaitWakesForMessagesAndRunsThePumpHook) {
  HANDLE ev = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  const DWORD self = GetCurrentThreadId();
  // The hook runs while the thread waits; its third run posts the message
  // that ends the wait, so the wait can only end if the hook ran in it.
  int pumped = 0;
  px::SetThreadPumpHook([&] {
    if (++pumped == 3) PostThreadMessageW(self, WM_USER, 0, 0);
  });
  int dispatched = 0;
  px::SetThreadDispatchHook([&](const MSG&) -> LRESULT { return ++dispatched; });

  EXPECT_EQ(MsgWaitForMultipleObjects(1, &ev, FALSE, 0, QS_ALLINPUT), WAIT_TIMEOUT);
  EXPECT_EQ(MsgWaitForMultipleObjects(1, &ev, FALSE, 3000000, QS_ALLINPUT), WAIT_OBJECT_0 + 1);
  EXPECT_GE(pumped, 3);
  MSG msg;
  while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&msg);
  EXPECT_EQ(dispatched, 1);

  px::SetThreadPumpHook(nullptr);
  HANDLE t = CreateThread(nullptr, 0, SetLater, ev, 0, nullptr);
  EXPECT_EQ(MsgWaitForMultipleObjects(1, &ev, FALSE, 3000000, QS_ALLINPUT), WAIT_OBJECT_0);
  WaitForSingleObject(t, INFINITE);
  CloseHandle(t);
  px::SetThreadDispatchHook(nullptr);
  CloseHandle(ev);
}

}  // namespace
