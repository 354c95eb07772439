/*
 * Test helpers that call the Control export and read its outputs. CallControl builds the BSTR
 * arguments, passes the handle as a pointer, and parses the result document into a ControlCall.
 * OpenHandle uses it for LLD_CC_OPEN. DevicePresent owns the host's device-present event for a
 * path, which IsDeviceOn looks at.
 */
#include "LLDTestSupport.h"

#include "lldcore/LLDControlCodes.h"
#include "LLDExports.h"
#include "common/DeviceEventNames.h"
#include "model/px480n.h"

namespace lldtest {

ControlCall CallControl(uint64_t handle, DWORD code, const wchar_t* strIn, bool wantOut,
                        const void* pIn, SIZE_T sizeIn, void* pOut, SIZE_T* sizeOut) {
  ControlCall call;
  // A null strIn is passed as a null BSTR, so tests can break the LLD_CCF_STR_IN contract on
  // purpose.
  BSTR in = strIn != nullptr ? SysAllocString(strIn) : nullptr;
  BSTR out = nullptr;
  BSTR result = nullptr;
  // The 64-bit handle goes through uintptr_t into the pointer argument. Handle 0 becomes the null
  // device handle that codes without LLD_CCF_DEVICE expect.
  call.ok = Control(reinterpret_cast<PVOID>(static_cast<uintptr_t>(handle)), code, in,
                    wantOut ? &out : nullptr, const_cast<void*>(pIn), sizeIn, pOut, sizeOut,
                    &result);
  if (result != nullptr) {
    // If the result is not a well-formed result document, call.error and call.description keep
    // their default values.
    LLDParseResultDocument(std::wstring(result, SysStringLen(result)), &call.error, &call.description);
  }
  if (out != nullptr) {
    call.out.assign(out, SysStringLen(out));
    // wroteOut is set only when Control stored a string. Passing wantOut false sends a null
    // pstrOut.
    call.wroteOut = true;
  }
  SysFreeString(in);
  SysFreeString(out);
  SysFreeString(result);
  return call;
}

uint64_t OpenHandle(const std::wstring& devicePath) {
  uint64_t handle = 0;
  SIZE_T size = sizeof(handle);
  // The handle's 8 bytes are the output buffer and its capacity. No pIn is given, so the open uses
  // the model's command time-out.
  ControlCall call =
      CallControl(0, LLD_CC_OPEN, devicePath.c_str(), false, nullptr, 0, &handle, &size);
  return call.ok ? handle : 0;
}

std::wstring DevicePath(const wchar_t* serial) { return px::model::DevicePath(serial); }

DevicePresent::DevicePresent(const std::wstring& devicePath, bool set) {
  // The event is manual-reset, so it stays set until Reset, whatever thread waits on it. If the
  // name already exists, the existing event is opened and `set` does not change its state.
  m_hEvent = CreateEventW(nullptr, TRUE, set ? TRUE : FALSE,
                          DevicePresentEventName(devicePath).c_str());
}

DevicePresent::~DevicePresent() {
  if (m_hEvent != nullptr) CloseHandle(m_hEvent);
}

void DevicePresent::Set() { SetEvent(m_hEvent); }
void DevicePresent::Reset() { ResetEvent(m_hEvent); }

}  // namespace lldtest
