// Values a COM stub lends to server code for one call (oleauto.cpp,
// comwire.cpp).  While a stub's call runs on a thread, freeing one of them
// there (SysFreeString, SafeArrayDestroy, VariantClear) does nothing: the
// stub frees each after the reply, whether or not the server freed or
// replaced it.
#pragma once

#include <vector>

namespace px::detail {

// The values held for the call on this thread; null ends the call.
void SetStubHeld(const std::vector<const void*>* held);
bool StubHolds(const void* p);

}  // namespace px::detail
