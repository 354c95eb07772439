// libFuzzer target: frames of IZYNHAL calls as a host connection reads
// them, decoded by IZYNHAL's stub and run by a real host object over the
// fake lldcore, so the decoding, every control code's checks of its XML
// and VARIANTs (connect, raster blocks, buffers, pass-through among them),
// the reply and the freeing of every copy all run.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "../../outside/zynframework/ZYNHALMarshal.h"
#include "ZYNHALScannerClass.h"
#include "platform/module.h"
#include "platform/process.h"

namespace {

typedef CComObject<kPD_CLS_CZYNHALSCANNER_0> HostObject;

CZYNHALScannerServiceModule& Module() {
  static CZYNHALScannerServiceModule module;
  return module;
}

// What every input's host object finds: the console session and the
// host's identity, set once (setting the session writes a file).
void SetUpHost() {
  static const bool done = [] {
    px::SetActiveConsoleSessionId(px::CurrentSessionId());
    HostIdentity().devicePath = L"\\\\?\\usb#vid_2ca7&pid_480e#qp480n0000001#{6bdd1fc6-810f-11d0-bec7-08002be2092f}";
    HostIdentity().lldFileName = L"halfakelld.dll";
    return true;
  }();
  (void)done;
}

// Each host object loads the fake lldcore and frees it again.  The fuzzer
// counts coverage in the module's own memory, so the module must never be
// unmapped while the run lasts: one load held for the process keeps it.
void HoldFakeLLD() {
  static const HMODULE held = LoadLibraryW(L"halfakelld.dll");
  (void)held;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Module();
  HoldFakeLLD();
  SetUpHost();
  HostObject* object = nullptr;
  if (FAILED(HostObject::CreateInstance(&object))) return 0;
  object->AddRef();
  px::ComStub* stub = zyn::NewZYNHALStub(object);
  std::vector<uint8_t> replies;
  px::ComServeBytesForTests(data, size, stub, &replies);
  delete stub;
  object->Release();
  ScanInProgress::Reset();
  return 0;
}
