// Helpers of lldcore's tests: calls through Control with their outputs kept
// and the result document taken apart.
#pragma once

#include <cstdint>
#include <string>

#include "lldcore/LLDApi.h"
#include "lldcore/LLDError.h"
#include "lldcore/LLDResultDocument.h"

namespace lldtest {

// One Control call and everything it handed back.
struct ControlCall {
  BOOL ok = FALSE;
  LLDError error = 0xFFFFFFFF;
  std::wstring description;
  std::wstring out;        // *pstrOut, when the call wrote one
  bool wroteOut = false;
};

// Control with a fresh pstrOut (when wantOut), the given buffers, and the
// result document parsed.
ControlCall CallControl(uint64_t handle, DWORD code, const wchar_t* strIn = nullptr,
                        bool wantOut = true, const void* pIn = nullptr, SIZE_T sizeIn = 0,
                        void* pOut = nullptr, SIZE_T* sizeOut = nullptr);

// Opens a scanner through Control; 0 when the open fails.
uint64_t OpenHandle(const std::wstring& devicePath);

// "\\?\usb#vid_2ca7&pid_480e#<serial>#{6bdd1fc6-...}".
std::wstring DevicePath(const wchar_t* serial);

// The host's device-present event for a path, created set (manual reset).
// Closed by the destructor.
class DevicePresent {
 public:
  explicit DevicePresent(const std::wstring& devicePath, bool set = true);
  ~DevicePresent();
  void Set();
  void Reset();

 private:
  HANDLE m_hEvent;
};

}  // namespace lldtest
