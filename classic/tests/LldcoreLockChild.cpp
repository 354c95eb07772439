// The lldcore child of LldcoreLockChild.h.
#include "LldcoreLockChild.h"

#include <cstdlib>
#include <string>

#include "common/DeviceEventNames.h"
#include "lldcore/LLDApi.h"
#include "lldcore/LLDControlCodes.h"
#include "platform/windows.h"
#include "px_test.h"

namespace {

using classic_test::kHeldEvent;
using classic_test::kLetGoEvent;

// lldcore's error of one Control call: 0 on success, else the result
// document's ErrorCode.
DWORD CallLld(PFN_LLD_CONTROL control, uint64_t handle, DWORD code, const wchar_t* in, void* pIn, SIZE_T inSize,
              void* pOut, SIZE_T* outSize) {
  BSTR strIn = in ? SysAllocString(in) : nullptr;
  BSTR result = nullptr;
  BOOL ok = control(reinterpret_cast<PVOID>(uintptr_t(handle)), code, strIn, nullptr, pIn, inSize, pOut, outSize,
                    &result);
  DWORD error = 0;
  if (!ok) {
    error = 0xFFFFFFFF;
    if (result) {
      std::wstring doc(result, SysStringLen(result));
      size_t at = doc.find(L"<ErrorCode>");
      if (at != std::wstring::npos) error = DWORD(std::wcstoul(doc.c_str() + at + 11, nullptr, 10));
    }
  }
  SysFreeString(strIn);
  SysFreeString(result);
  return error;
}

// lldcore opens the scanner at args[0] and asks for its lock: with args[1]
// "hold" it keeps it until the parent lets go (exit 0), with "try" it
// answers 0 when it got it, 1 when the scanner was in use.
PX_TEST_CHILD(lldcore_lock) {
  HMODULE lld = LoadLibraryW(L"lldcore.dll");
  if (!lld) return 10;
  auto control = reinterpret_cast<PFN_LLD_CONTROL>(GetProcAddress(lld, "Control"));
  if (!control) return 11;
  std::wstring path = px::Utf8ToWide(args.at(0));
  HANDLE present = CreateEventW(nullptr, TRUE, TRUE, DevicePresentEventName(path).c_str());
  uint64_t handle = 0;
  SIZE_T size = sizeof handle;
  DWORD opened = CallLld(control, 0, LLD_CC_OPEN, path.c_str(), nullptr, 0, &handle, &size);
  // lldcore's open already asks for the lock: a scanner in use refuses it.
  if (opened == 0x8008 && args.at(1) == "try") return 1;
  if (opened != 0) return 12;
  DWORD timeout = 1000;
  DWORD error = CallLld(control, handle, LLD_CC_LOCK, nullptr, &timeout, sizeof timeout, nullptr, nullptr);
  int rc = 0;
  if (args.at(1) == "hold") {
    if (error) return 13;
    HANDLE held = OpenEventW(EVENT_MODIFY_STATE | SYNCHRONIZE, FALSE, kHeldEvent);
    HANDLE letGo = OpenEventW(SYNCHRONIZE, FALSE, kLetGoEvent);
    if (!held || !letGo) return 14;
    SetEvent(held);
    WaitForSingleObject(letGo, INFINITE);
  } else {
    rc = error == 0 ? 0 : error == 0x8008 ? 1 : 15;
  }
  if (!error) CallLld(control, handle, LLD_CC_UNLOCK, nullptr, nullptr, 0, nullptr, nullptr);
  CallLld(control, handle, LLD_CC_CLOSE, nullptr, nullptr, 0, nullptr, nullptr);
  CloseHandle(present);
  return rc;
}

}  // namespace
