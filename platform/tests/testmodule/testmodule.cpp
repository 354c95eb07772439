// A module for the platform's module tests: exports, an attach step,
// resources and a version stamp.
#include "platform/module.h"

namespace {

int g_attached = 0;

BOOL DllMain(HINSTANCE /*instance*/, DWORD reason, LPVOID /*reserved*/) {
  if (reason == DLL_PROCESS_ATTACH) ++g_attached;
#ifdef PX_TESTMODULE_FAIL_ATTACH
  return FALSE;
#else
  return TRUE;
#endif
}

}  // namespace

PX_DLLMAIN(DllMain)

extern "C" PX_EXPORT int PxTestAdd(int a, int b) { return a + b; }
extern "C" PX_EXPORT HMODULE PxTestSelf() { return px::ThisModule(); }
extern "C" PX_EXPORT int PxTestAttachCount() { return g_attached; }
