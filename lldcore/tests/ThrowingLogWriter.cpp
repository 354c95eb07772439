// A log writer that fails the way a broken one can: its Emit throws.
#include <stdexcept>

#include "platform/wintypes.h"

extern "C" PX_EXPORT LONG Emit(const wchar_t*, DWORD, DWORD, DWORD, const wchar_t*, const wchar_t*, const wchar_t*) {
  throw std::runtime_error("the log writer failed");
}
