// PX480n.ds: the scanner's TWAIN data source.  DS_Entry serves one
// application at a time; the source reaches the scanner through the host.
#include <memory>
#include <mutex>

#include "DataSource.h"
#include "HostBackend.h"
#include "platform/module.h"

namespace {

std::wstring OwnFile() {
  wchar_t path[4096];
  DWORD n = GetModuleFileNameW(px::ThisModule(), path, 4096);
  return n > 0 && n < 4096 ? std::wstring(path, n) : std::wstring();
}

PX480nDataSource& Source() {
  static PX480nDataSource source(std::make_unique<HostBackend>(OwnFile()));
  return source;
}

}  // namespace

extern "C" PX_EXPORT TW_UINT16 DS_Entry(pTW_IDENTITY pOrigin, TW_UINT32 DG, TW_UINT16 DAT, TW_UINT16 MSG,
                                        TW_MEMREF pData) {
  try {
    return Source().Entry(pOrigin, DG, DAT, MSG, pData);
  } catch (...) {
    return TWRC_FAILURE;  // nothing thrown leaves the source
  }
}
