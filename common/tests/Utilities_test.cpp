/*
 * Tests for the shared helpers: the event and lock names derived from a scanner's device path,
 * small text and version-string helpers, putting the common files folder on Path, building
 * app-data and program folders and directory trees, waiting on a handle while dispatching thread
 * messages, and the power-off registry switch. Each test calls a helper and compares its result
 * with literal expected strings or with the state it leaves in the environment, the file system or
 * the registry. Those are process-wide, so the Path, marker and registry tests depend on the state
 * they set up themselves at their start.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "common/DeviceEventNames.h"
#include "common/DeviceLockName.h"
#include "common/Utilities.h"
#include "platform/environment.h"
#include "platform/message.h"
#include "platform/sync.h"
#include "platform/thread.h"
#include "platform/winreg.h"
#include "platform/textconv.h"

namespace {

// Upper- and lower-case forms of one path give one name: the vid/pid/instance parts are
// upper-cased and '&' becomes '_'. The class GUID segment and a trailing "\0000" component do not
// appear in the name, e.g. "vid_04c5&pid_1234" becomes "VID_04C5_PID_1234".
TEST(DeviceEventNames, HostAndDriverFormTheSameNames) {
  struct Case {
    const wchar_t* path;
    const wchar_t* name;
  } cases[] = {
      {L"\\\\?\\usb#vid_04c5&pid_1234#5&1a2b3c&0&1#{6bdd1fc6-810f-11d0-bec7-08002be2092f}",
       L"Global\\ZYN_VID_04C5_PID_1234#5_1A2B3C_0_1_ON"},
      {L"\\\\?\\USB#VID_04C5&PID_1234#SERIAL01#{6BDD1FC6-810F-11D0-BEC7-08002BE2092F}\\0000",
       L"Global\\ZYN_VID_04C5_PID_1234#SERIAL01_ON"},
      {L"\\\\?\\usb#pid_1234#x#{6bdd1fc6-810f-11d0-bec7-08002be2092f}", L""},  // no vendor
      {L"\\\\?\\usb#vid_04c5&pid_1234#x#{00000000-0000-0000-0000-000000000000}", L""},  // not an image device
  };
  for (const auto& c : cases) EXPECT_EQ(DevicePresentEventName(c.path), c.name) << px::WideToUtf8(c.path);

  // Only the first '#' is removed: "A#B#C" gives "AB#C" and "PX480n #2" gives "PX480n 2"; a name
  // without '#' is appended unchanged.
  EXPECT_EQ(WakeupEventName(L"PX480n #2"), L"Global\\PX480nLLD_WakeupTransactionPX480n 2");
  EXPECT_EQ(WakeupEventName(L"A#B#C"), L"Global\\PX480nLLD_WakeupTransactionAB#C");
  EXPECT_EQ(WakeupEventName(L"PX480n"), L"Global\\PX480nLLD_WakeupTransactionPX480n");
}

// The lock both drivers take: the classic driver holds its paths as UTF-8,
// lldcore as wide text; a letter beyond ASCII is no letter here.
TEST(DeviceLockName, ThePrefixAndTheAsciiLettersAndDigitsOfThePath) {
  struct Case {
    const char* path;
    const wchar_t* name;
  } cases[] = {
      {"\\\\?\\usb#vid_2ca7&pid_480e#QP480N0000001#{6bdd1fc6-810f-11d0-bec7-08002be2092f}",
       L"YTHjl7940BDDBMZusbvid2ca7pid480eQP480N00000016bdd1fc6810f11d0bec708002be2092f"},
      {"\\\\.\\usbscan0", L"YTHjl7940BDDBMZusbscan0"},
      {"x-\xC3\xA9{1}#&?\\Z", L"YTHjl7940BDDBMZx1Z"},
      {"", L"YTHjl7940BDDBMZ"},
  };
  for (const auto& c : cases) {
    // The path goes through UTF-8-to-wide conversion first, so the multibyte sequence and the
    // punctuation in the third case are dropped, leaving "x1Z". An empty path leaves the prefix
    // alone.
    EXPECT_EQ(DeviceLockName(kDeviceLockPrefix, px::Utf8ToWide(c.path)), c.name) << c.path;
  }
}

TEST(Utilities, TextHelpers) {
  std::wstring text = L"a&b&c";
  // ReplaceChar edits the string in place and returns how many characters it replaced.
  EXPECT_EQ(ReplaceChar(text, L'&', L'_'), 2u);
  EXPECT_EQ(text, L"a_b_c");
  // Only ASCII letters are upper-cased; the non-ASCII letter comes back unchanged.
  EXPECT_EQ(ToUpperCopy(L"vid_04c5 \u00e9"), L"VID_04C5 \u00e9");
  const BYTE bytes[12] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  EXPECT_EQ(FormatHexBytes(nullptr, bytes, 4), L"0x01,0x02,0x03,0x04");
  // Past ten bytes, only the first ten are shown, followed by " (...)".
  EXPECT_EQ(FormatHexBytes(nullptr, bytes, 12), L"0x01,0x02,0x03,0x04,0x05,0x06,0x07,0x08,0x09,0x0A (...)");
  EXPECT_EQ(FormatHexBytes(nullptr, bytes, 0), L"");
  // A file that yields no version gives the placeholder "X, X, X, X" rather than an empty string.
  EXPECT_EQ(GetFileVersionString(L"/no/such/file"), L"X, X, X, X");
  EXPECT_EQ(GetFileVersionString(px::Utf8ToWide(PX_LOGWRITER_PATH).c_str()), L"1.0.0.1");
  EXPECT_EQ(GetFileVersionString(px::Utf8ToWide(PX_PLATFORM_PATH).c_str()), L"X, X, X, X");
}

TEST(Utilities, CommonFilesGoInFrontOfPathOnce) {
  // A known Path makes the suffix check exact.
  ASSERT_TRUE(SetEnvironmentVariableW(L"Path", L"/usr/bin"));
  // The marker is cleared so that the setup call acts instead of treating the process as already
  // set up.
  SetEnvironmentVariableW(L"PxMarkerTest", nullptr);
  ASSERT_TRUE(SetupCommonFilesPath(L"PxMarkerTest"));
  wchar_t path[4096];
  ASSERT_GT(GetEnvironmentVariableW(L"Path", path, 4096), 0u);
  std::wstring folder;
  ASSERT_TRUE(GetCommonFilesFolder(folder));
  std::wstring value = path;
  // ":/usr/bin" is 9 characters, so finding it at size()-9 shows the old Path kept at the end. The
  // common files entry goes in front, joined with ':'.
  EXPECT_EQ(value.rfind(L":/usr/bin"), value.size() - 9);
  EXPECT_NE(value.find(L"Tolvane/:"), std::wstring::npos);
  wchar_t marker[16];
  ASSERT_GT(GetEnvironmentVariableW(L"PxMarkerTest", marker, 16), 0u);
  EXPECT_STREQ(marker, L"true");
  // A process that inherited the marker, whatever its value, changes nothing.
  SetEnvironmentVariableW(L"PxMarkerTest", L"no");
  // With the marker present, the call still reports success, but Path stays byte-for-byte the
  // same.
  EXPECT_TRUE(AddCommonFilesToPath(L"PxMarkerTest"));
  wchar_t again[4096];
  GetEnvironmentVariableW(L"Path", again, 4096);
  EXPECT_STREQ(again, path);
}

TEST(Utilities, FoldersAndTrees) {
  std::wstring plain, decorated;
  // Leading and trailing backslashes, and backslash separators, normalize to one '/'-separated
  // form ending in '/'. With both flags false, the folder is not created, as the exists check
  // shows.
  ASSERT_TRUE(GetCommonAppDataFolder(L"Tolvane", L"Trees\\Fresh", plain, false, false));
  ASSERT_TRUE(GetCommonAppDataFolder(L"Tolvane", L"\\Trees\\Fresh\\", decorated, false, false));
  EXPECT_EQ(plain, decorated);
  EXPECT_EQ(plain.substr(plain.size() - 21), L"/Tolvane/Trees/Fresh/");
  EXPECT_FALSE(std::filesystem::exists(px::WideToUtf8(plain)));

  std::wstring x86;
  ASSERT_TRUE(GetProgramFilesX86Folder(L"PX480n", x86));
  EXPECT_EQ(x86.substr(x86.size() - 15), L"Tolvane/PX480n/");
  // An empty subfolder still gets its trailing separator, hence "Tolvane//".
  ASSERT_TRUE(GetProgramFilesX86Folder(L"", x86));
  EXPECT_EQ(x86.substr(x86.size() - 9), L"Tolvane//");

  // The last component without a separator is a file name: not created.
  std::wstring base = plain + L"a/b/";
  ASSERT_TRUE(CreateDirectoryTree((base + L"file.txt").c_str(), true));
  EXPECT_TRUE(std::filesystem::is_directory(px::WideToUtf8(base)));
  EXPECT_FALSE(std::filesystem::exists(px::WideToUtf8(base + L"file.txt")));
  auto perms = std::filesystem::status(px::WideToUtf8(base)).permissions();
  // The created directories allow others no access while the group gets full access.
  EXPECT_EQ(perms & std::filesystem::perms::others_all, std::filesystem::perms::none);
  EXPECT_EQ(perms & std::filesystem::perms::group_all, std::filesystem::perms::group_all);
}

TEST(Utilities, WaitWithMessageLoop) {
  HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  ASSERT_NE(event, nullptr);
  // A zero time-out returns at once; after CloseHandle, the same call fails instead of timing out.
  EXPECT_EQ(WaitWithMessageLoop(event, 0), WAIT_TIMEOUT);
  EXPECT_EQ(WaitWithMessageLoop(event, 20), WAIT_TIMEOUT);
  SetEvent(event);
  EXPECT_EQ(WaitWithMessageLoop(event, INFINITE), WAIT_OBJECT_0);
  CloseHandle(event);
  EXPECT_EQ(WaitWithMessageLoop(event, 0), WAIT_FAILED);
}

TEST(Utilities, WaitWithMessageLoopKeepsMessagesFlowing) {
  HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  int dispatched = 0;
  int repost = 0;  // messages that post the next one
  px::SetThreadDispatchHook([&](const MSG& msg) -> LRESULT {
    ++dispatched;
    if (msg.message == WM_USER + 1) SetEvent(event);
    // With repost at 5, five dispatches each post one more message, so one initial post yields 6
    // dispatches in all.
    if (repost > 0 && --repost >= 0) PostThreadMessageW(GetCurrentThreadId(), WM_USER, 0, 0);
    return 0;
  });
  // A zero time-out still empties the queue once.
  for (int i = 0; i < 3; ++i) PostThreadMessageW(GetCurrentThreadId(), WM_USER, 0, 0);
  // The three posted messages are all dispatched before the time-out is reported.
  EXPECT_EQ(WaitWithMessageLoop(event, 0), WAIT_TIMEOUT);
  EXPECT_EQ(dispatched, 3);
  // A stream of messages past the time-out keeps the wait going until a
  // round passes without one.
  dispatched = 0;
  repost = 5;
  PostThreadMessageW(GetCurrentThreadId(), WM_USER, 0, 0);
  EXPECT_EQ(WaitWithMessageLoop(event, 10), WAIT_TIMEOUT);
  EXPECT_EQ(dispatched, 6);
  // A message handled during the wait may be what signals the handle.
  PostThreadMessageW(GetCurrentThreadId(), WM_USER + 1, 0, 0);
  EXPECT_EQ(WaitWithMessageLoop(event, INFINITE), WAIT_OBJECT_0);
  // The hook captures locals by reference, so it must be removed before they go out of scope.
  px::SetThreadDispatchHook(nullptr);
  CloseHandle(event);
}

TEST(Utilities, PowerOffSwitch) {
  // Expects HKLM\SOFTWARE\Tolvane not to exist when the test starts.
  EXPECT_FALSE(IsPowerOffDisabled());  // no key
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Tolvane", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                            nullptr),
            ERROR_SUCCESS);
  EXPECT_FALSE(IsPowerOffDisabled());  // no value
  DWORD one = 1, zero = 0;
  RegSetValueExW(key, L"DisablePowerOff", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&one), sizeof(one));
  // A DWORD of 1 disables power-off; writing 0 turns it back on.
  EXPECT_TRUE(IsPowerOffDisabled());
  RegSetValueExW(key, L"DisablePowerOff", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&zero), sizeof(zero));
  EXPECT_FALSE(IsPowerOffDisabled());
  RegCloseKey(key);
}

}  // namespace
