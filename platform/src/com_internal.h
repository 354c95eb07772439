// What in-process activation (com.cpp) asks of the local-server side
// (comserver.cpp, comclient.cpp).
#pragma once

#include "platform/com.h"

namespace px::detail {

// Opens the class's listening socket; the class table already holds it
// under `cookie`.
HRESULT ListenLocalClass(REFCLSID clsid, IUnknown* classObject, DWORD cookie);
// Closes it again (CoRevokeClassObject).
void StopLocalClass(DWORD cookie);
// One object of a class served by another process, over its own connection.
HRESULT CreateLocalInstance(REFCLSID clsid, REFIID riid, void** ppv);
// What CoInitializeSecurity was given, for the record.
void RecordSecurity(bool hadDescriptor, DWORD authnLevel, DWORD impLevel);

}  // namespace px::detail

