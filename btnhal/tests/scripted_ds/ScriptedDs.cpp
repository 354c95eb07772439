// A data source for the session tests.  Its DS_Entry hands every triplet to
// the handler the test process names (by address, in hexadecimal) in the
// environment variable PX_SCRIPTED_DS_HANDLER, so the script and the log of
// triplets live in the test and survive the session loading and unloading
// this module.  Without a handler every triplet fails.
#include <cwchar>

#include "platform/environment.h"
#include "twain/PxTwain.h"

namespace {
typedef TW_UINT16 (*Handler)(pTW_IDENTITY, TW_UINT32, TW_UINT16, TW_UINT16, TW_MEMREF);
}  // namespace

extern "C" PX_EXPORT TW_UINT16 DS_Entry(pTW_IDENTITY pOrigin, TW_UINT32 DG, TW_UINT16 DAT, TW_UINT16 MSG,
                                        TW_MEMREF pData) {
  wchar_t text[32];
  DWORD n = GetEnvironmentVariableW(L"PX_SCRIPTED_DS_HANDLER", text, 32);
  if (n == 0 || n >= 32) return TWRC_FAILURE;
  auto handler = reinterpret_cast<Handler>(static_cast<uintptr_t>(std::wcstoull(text, nullptr, 16)));
  return handler ? handler(pOrigin, DG, DAT, MSG, pData) : TWRC_FAILURE;
}
