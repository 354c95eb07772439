// A stand-in scanner host for the in-process object's tests: a child
// process of the test program that serves the ten host classes as local
// servers, records every call it receives and answers what the test
// scripted.
//
// Records go to "<root>/fakehost.log", one line a call:
//   create <object> <instance>
//   <object> Control cc=0x0000000E in=<text|NULL> buf=<vt>:<value>
//   <object> Lock pid=<pid> timeout=<ms>
//   <object> Unlock
//   <object> Read raster=<name> meta=<name> level=<n>
//   <object> release
// Answers come from HKCU\Software\PxFakeHost (DWORDs, 0 when absent):
// "Control.<command>", "Lock", "LockStatus", "Unlock", "UnlockStatus",
// "Read".  A Read copies "<root>/fakehost-meta.bin", when it exists, into
// the meta buffer it is named.
#pragma once

#include <string>
#include <vector>

#include "platform/wintypes.h"

namespace fakehost {

// Starts the child and waits until it serves; stops it on destruction.
class Process {
 public:
  Process();
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  bool Serving() const { return m_serving; }

 private:
  int m_pid = -1;
  bool m_serving = false;
};

void Script(const wchar_t* name, DWORD value);
std::vector<std::string> Calls();
// The calls whose text contains `part`.
std::vector<std::string> CallsWith(const std::string& part);
// Bytes the next Reads copy into the meta buffer.
void SetMetaBlock(const std::vector<unsigned char>& bytes);

}  // namespace fakehost
