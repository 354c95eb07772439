#include "CUSBDevice.h"

#include <cwchar>
#include <cwctype>

namespace {

// The hexadecimal number after the first occurrence of `marker`; false when
// the path has no such marker.
bool ParseHexAfter(const std::wstring& path, const wchar_t* marker, DWORD* value) {
  size_t at = path.find(marker);
  if (at == std::wstring::npos) return false;
  at += std::wcslen(marker);
  DWORD v = 0;
  size_t digits = 0;
  for (; at < path.size() && digits < 8 && std::iswxdigit(path[at]); ++at, ++digits) {
    wchar_t c = path[at];
    v = v * 16 + static_cast<DWORD>(c <= L'9' ? c - L'0' : (std::towlower(c) - L'a' + 10));
  }
  *value = v;
  return true;
}

}  // namespace

void CUSBDevice::UniqueNameChanged() {
  CDevice::UniqueNameChanged();
  ParseHexAfter(m_strUniqueName, L"vid_", &m_dwVendorId);
  ParseHexAfter(m_strUniqueName, L"pid_", &m_dwProductId);
  PXLOG_INFO(L"Detected VID = 0x%04X, PID = 0x%04X", m_dwVendorId, m_dwProductId);
}

bool CUSBDevice::IoErrorOccurred(DWORD error, int retry, int direction) {
  bool again = CDevice::IoErrorOccurred(error, retry, direction);
  if (!again && retry == 0 && error == ERROR_GEN_FAILURE) {
    // A stalled pipe answers every transfer with "device not functioning"
    // until it is reset.
    PXLOG_INFO(L"Try something here");
    again = ResetPipe(direction == kDirectionWrite ? kPipeWrite : kPipeRead) != FALSE;
  }
  return again;
}

BOOL CUSBDevice::PipeRequest(DWORD code, DWORD pipe) {
  return DeviceIoControl(code, &pipe, sizeof pipe, nullptr, 0, nullptr, false);
}

BOOL CUSBDevice::ResetPipe(DWORD pipe) {
  PXLOG_INFO(L"Executing Reset on Pipe %d", static_cast<int>(pipe));
  return PipeRequest(IOCTL_RESET_PIPE, pipe);
}

BOOL CUSBDevice::CancelPipeIo(DWORD pipe) {
  PXLOG_INFO(L"Executing Cancel IO on Pipe %d", static_cast<int>(pipe));
  return PipeRequest(IOCTL_CANCEL_IO, pipe);
}

bool CUSBDevice::OpenAndFlush(bool flush) {
  bool ok = Open();
  if (!ok || !flush) return ok;
  ResetPipe(kPipeWrite);
  ResetPipe(kPipeRead);
  SetTimeout(kFlushTimeout);
  // Whatever a previous user left queued on bulk in would otherwise be taken
  // for the answer to our first command.
  BYTE scratch[kFlushBlock];
  bool drained = false;
  for (DWORD i = 0; i < kFlushMaxReads; ++i) {
    if (Read(scratch, kFlushBlock, false) == 0) {
      drained = true;
      break;
    }
  }
  ResetPipe(kPipeWrite);
  ResetPipe(kPipeRead);
  SetTimeout(kDefaultTimeout);
  if (!drained) Close();
  return drained;
}
