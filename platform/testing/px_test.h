// Test support shared by every module's tests.
//
// The test main gives every test process a fresh temporary root folder
// (PX480N_ROOT) and a temporary folder of its own (TMPDIR), both in the
// system's temporary folder, and removes them once the test process has
// ended, however it ends (PX_KEEP_TEST_ROOT=1 keeps them).  ctest runs one test a process; a
// test program run by hand with several tests runs each of them in a process
// of its own the same way (PX_TEST_ONE_PROCESS=1 runs them in one).  A test that needs a second
// process declares a child entry with PX_TEST_CHILD and starts it with
// StartChild: the child is the same test program, run with the entry's name,
// in the same root.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "px_test_files.h"

namespace px::test {

using ChildMain = int (*)(const std::vector<std::string>& args);

// Registers a child entry; used through PX_TEST_CHILD.
bool RegisterChild(const char* name, ChildMain fn);

// Starts this test program as a child process running entry `name`.
pid_t StartChild(const std::string& name, const std::vector<std::string>& args = {});
// Waits for a child and answers its exit code (128 + signal when killed).
int WaitChild(pid_t pid);
// The same for a child that ends by itself (a member's step, a scan): one
// still running after `bound` of real time, hung or waiting for what never
// comes, is killed (by the superuser where it is another user's) and -1
// answered, so that the test fails with its words instead of hanging
// until ctest's limit.  -1 too for no child (pid <= 0).
int WaitChildWithin(pid_t pid, std::chrono::milliseconds bound = std::chrono::minutes(1));

// Until `done` holds, asked every `step` of real time: true; false when it
// did not within `bound` (far above what a loaded machine takes under the
// sanitizers), so that a wait that never comes fails the test with its
// words instead of hanging it until ctest's limit.  A passing test returns
// at the first look that sees it; `done` is asked once more at the bound.
bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds bound = std::chrono::minutes(1),
               std::chrono::milliseconds step = std::chrono::milliseconds(2));

// The fresh root folder of this test process.
std::filesystem::path Root();
// The system's temporary folder as this run names it (TMPDIR, else /tmp):
// where the test roots are made, so that a run given a folder of its own
// can see what its tests left there.
std::filesystem::path TemporaryFolder();

// A path of the root for the running test alone ("<suite>.<test>" under
// `parent`, itself under the root; `parent` is made, the path itself is left
// for the test to make): under ctest each test has a process and a root of
// its own, but a test program run directly runs all its tests in one root,
// where a later test must not find an earlier one's files.
std::filesystem::path TestFolder(const std::filesystem::path& parent = "tests");

// Makes this process, and the programs it starts from now on, meet the
// modes of files and folders even when they run as root: the superuser's
// override of file permissions is dropped for good (a test a process, so
// only the running test is concerned).  Tests that need a folder nobody may
// write in call it; a no-op for other users.  False when it cannot be done.
bool DropFileAccessOverride();

// Until a thread, of this process or another, has gone to sleep waiting
// for `object`, a HANDLE (px::HasSleepersForTests): how a test orders
// itself after a wait that does not return.  False when none did within
// `bound` of real time (far above a loaded machine's under the
// sanitizers), so that a wait that never comes fails the test with its
// words instead of hanging it until ctest's limit.
bool SleeperWithin(void* object, std::chrono::milliseconds bound = std::chrono::minutes(1));

// The file of named object `name` of the global namespace ("Global\X", or
// X as a process of session 0 names it) under the platform's root, X
// escaped as the platform escapes a name into a file name.
std::filesystem::path ObjectFile(const std::wstring& name);
// Where in such a file a peer may write over what the object's holders
// read: its record's state word (an event's 0 or 1, a semaphore's count,
// a lock's taker) and flags word (manual reset, taker recorded), and the
// byte whose read lock every process holds that took a lock without a
// taker place of its own.
extern const off_t kObjectValueWord, kObjectFlagsWord, kObjectWithoutPlaceByte;

// A device-interface record of the image class naming `name` (a device
// path), as the service manager sends it with a device event.
std::vector<uint8_t> DeviceInterfaceRecord(const std::wstring& name);

// The bytes of the file process `pid` has open in `folder` without a name
// (a page being written: unnamed until whole), or -1 when it has none.
long long UnnamedFileBytes(pid_t pid, const std::filesystem::path& folder);

}  // namespace px::test

#define PX_TEST_CHILD(name)                                                       \
  static int PxChild_##name(const std::vector<std::string>& args);                \
  [[maybe_unused]] static bool PxChildReg_##name =                                \
      ::px::test::RegisterChild(#name, &PxChild_##name);                          \
  static int PxChild_##name([[maybe_unused]] const std::vector<std::string>& args)
