// The library's entry: its instance handle, and the driver options
// catalogues let go when a process lets the library go.  The plug-in's own
// entry points (qt_plugin_instance, qt_plugin_query_metadata) are generated
// from RBScannerQTModule's plug-in declaration.
#include "PropPageRegistry.h"
#include "common/Utilities.h"
#include "platform/module.h"

namespace {

BOOL CfgPanelDllMain(HINSTANCE instance, DWORD reason, LPVOID) {
  if (reason == DLL_PROCESS_ATTACH) {
    SetModuleInstance(instance);
  } else if (reason == DLL_PROCESS_DETACH) {
    ForgetCataloguesAtDetach();
  }
  return TRUE;
}

}  // namespace

PX_DLLMAIN(CfgPanelDllMain)
