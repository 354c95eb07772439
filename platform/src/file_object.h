// The kinds of object CreateFileW hands out, behind one interface so that
// ReadFile, WriteFile and the rest need not know which they have.
#pragma once

#include <cstdint>

#include "platform/fileio.h"
#include "platform/handles.h"

namespace px {

class FileObject : public KernelObject {
 public:
  // Each answers TRUE/FALSE and sets the last error as the Windows call
  // would; `ov` is null for a synchronous call.
  virtual BOOL Read(void* buffer, DWORD size, DWORD* done, OVERLAPPED* ov) = 0;
  virtual BOOL Write(const void* buffer, DWORD size, DWORD* done, OVERLAPPED* ov) = 0;
  virtual BOOL Ioctl(DWORD code, const void* in, DWORD inSize, void* out, DWORD outSize, DWORD* done,
                     OVERLAPPED* ov) {
    (void)code, (void)in, (void)inSize, (void)out, (void)outSize, (void)done, (void)ov;
    SetLastError(ERROR_INVALID_FUNCTION);
    return FALSE;
  }
  // Waits (bWait) for an overlapped request of this object to complete.
  virtual BOOL WaitOverlapped(OVERLAPPED* ov, BOOL wait);
  virtual BOOL Cancel() { return TRUE; }
  virtual BOOL Seek(LONGLONG distance, DWORD method, LONGLONG* newPosition) {
    (void)distance, (void)method, (void)newPosition;
    SetLastError(ERROR_INVALID_FUNCTION);
    return FALSE;
  }
  virtual BOOL Size(LONGLONG* size) {
    (void)size;
    SetLastError(ERROR_INVALID_FUNCTION);
    return FALSE;
  }
  virtual BOOL Flush() { return TRUE; }
  virtual BOOL Truncate() {
    SetLastError(ERROR_INVALID_FUNCTION);
    return FALSE;
  }
};

// Completion of an overlapped request: status, count, event.
void CompleteOverlapped(OVERLAPPED* ov, DWORD error, DWORD count);

// The answer of a request that ended as it was made: the count to the
// caller, an overlapped request completed too, FALSE with the last error set
// when it failed.
BOOL CompletedAtOnce(DWORD error, DWORD count, DWORD* done, OVERLAPPED* ov);

// A handle's object over a plain file descriptor, which it then owns.
std::shared_ptr<FileObject> MakePlainFile(int fd);

// Opens a usbscan device interface path through the bus; null with the last
// error set when it cannot.
std::shared_ptr<FileObject> OpenUsbScanDevice(const std::wstring& path, bool overlapped);

}  // namespace px

namespace px {
// Opens a host controller ("\\.\HCD0") or a hub of the emulated bus; null
// when the name is none of them (`handled` false) or it cannot be opened
// (`handled` true, last error set).
std::shared_ptr<FileObject> OpenUsbHubNode(const std::wstring& name, bool* handled);
}  // namespace px
