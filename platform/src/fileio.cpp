// CreateFileW and the calls on what it opens: plain files on file
// descriptors, and usbscan devices (usbscan_device.cpp).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cwctype>

#include "errno_win32.h"
#include "file_object.h"
#include "platform/fileio.h"
#include "platform/textconv.h"
#include "platform/usbbus.h"

namespace px {

namespace {

// Owns its descriptor and closes it on destruction; every call runs synchronously, also for
// overlapped requests.
class PlainFile final : public FileObject {
 public:
  explicit PlainFile(int fd) : fd_(fd) {}
  ~PlainFile() override { ::close(fd_); }
  const char* Kind() const override { return "file"; }

  BOOL Read(void* buffer, DWORD size, DWORD* done, OVERLAPPED* ov) override {
    ssize_t n;
    do {
      // An overlapped read uses pread at the offset in the OVERLAPPED and leaves the file position
      // alone; a plain read advances it. A short count, or 0 at end of file, is returned as it is.
      n = ov ? ::pread(fd_, buffer, size, Offset(ov)) : ::read(fd_, buffer, size);
    } while (n < 0 && errno == EINTR);
    return Finish(n, done, ov);
  }
  // Loops because write may store fewer bytes than asked; on success the count reported is the
  // full size.
  BOOL Write(const void* buffer, DWORD size, DWORD* done, OVERLAPPED* ov) override {
    const char* p = static_cast<const char*>(buffer);
    size_t left = size;
    off_t at = ov ? Offset(ov) : 0;
    while (left) {
      ssize_t n = ov ? ::pwrite(fd_, p, left, at) : ::write(fd_, p, left);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return Finish(-1, done, ov);
      p += n;
      at += n;
      left -= size_t(n);
    }
    return Finish(ssize_t(size), done, ov);
  }
  BOOL Seek(LONGLONG distance, DWORD method, LONGLONG* newPosition) override {
    int whence = method == FILE_BEGIN ? SEEK_SET : method == FILE_CURRENT ? SEEK_CUR : SEEK_END;
    // The whence picked above goes unused when the method is out of range, so computing it first
    // is harmless.
    if (method > FILE_END) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return FALSE;
    }
    off_t r = ::lseek(fd_, off_t(distance), whence);
    if (r < 0) {
      // lseek fails with EINVAL when the new position would fall before 0; that case gets the
      // negative-seek code named here.
      SetLastError(errno == EINVAL ? 131L /* ERROR_NEGATIVE_SEEK */ : ErrorFromErrno(errno));
      return FALSE;
    }
    if (newPosition) *newPosition = r;
    return TRUE;
  }
  BOOL Size(LONGLONG* size) override {
    struct stat st;
    if (::fstat(fd_, &st) != 0) {
      SetLastError(ErrorFromErrno(errno));
      return FALSE;
    }
    *size = st.st_size;
    return TRUE;
  }
  BOOL Flush() override {
    if (::fsync(fd_) != 0) {
      SetLastError(ErrorFromErrno(errno));
      return FALSE;
    }
    return TRUE;
  }
  // Cuts the file at the current file position, as SetEndOfFile does.
  BOOL Truncate() override {
    off_t at = ::lseek(fd_, 0, SEEK_CUR);
    if (at < 0 || ::ftruncate(fd_, at) != 0) {
      SetLastError(ErrorFromErrno(errno));
      return FALSE;
    }
    return TRUE;
  }

 private:
  // Joins the two 32-bit halves: OffsetHigh 1 with Offset 0x10 gives 0x100000010.
  static off_t Offset(const OVERLAPPED* ov) { return off_t((uint64_t(ov->OffsetHigh) << 32) | ov->Offset); }
  BOOL Finish(ssize_t n, DWORD* done, OVERLAPPED* ov) {
    // A plain file completes at once, also when asked to run overlapped.
    return n < 0 ? CompletedAtOnce(ErrorFromErrno(errno), 0, done, ov) : CompletedAtOnce(0, DWORD(n), done, ov);
  }
  int fd_;
};

// A case-insensitive prefix test: each character of the name is lowered and compared with the
// lower-case prefix.
bool IsUsbScanPath(const std::wstring& name) {
  static const std::wstring kPrefix = L"\\\\?\\usb#";
  if (name.size() < kPrefix.size()) return false;
  for (size_t i = 0; i < kPrefix.size(); ++i)
    if (static_cast<wchar_t>(std::towlower(name[i])) != kPrefix[i]) return false;
  return true;
}

std::shared_ptr<FileObject> LookupFile(HANDLE h) { return LookupHandleAs<FileObject>(h); }

// The name "usbscanN" in the device namespace, as older systems gave the Nth
// image device: the Nth present scanner on the bus, in port order.  Empty
// when there is none.
std::wstring UsbScanNumberPath(const std::wstring& name) {
  static const std::wstring kPrefix = L"\\\\.\\usbscan";
  if (name.size() <= kPrefix.size() || name.size() > kPrefix.size() + 3) return {};
  for (size_t i = 0; i < kPrefix.size(); ++i)
    if (static_cast<wchar_t>(std::towlower(name[i])) != kPrefix[i]) return {};
  size_t n = 0;
  for (size_t i = kPrefix.size(); i < name.size(); ++i) {
    if (name[i] < L'0' || name[i] > L'9') return {};
    n = n * 10 + size_t(name[i] - L'0');
  }
  std::vector<usbbus::DeviceEntry> present;
  // An empty result makes CreateFileW go on to its later branches with the name unchanged.
  if (!usbbus::ListPresentDevices(&present) || n >= present.size()) return {};
  return Utf8ToWide(present[n].path);
}

}  // namespace

std::shared_ptr<FileObject> MakePlainFile(int fd) { return std::make_shared<PlainFile>(fd); }

// A null name becomes the empty path; only backslashes are changed, nothing else of the Windows
// form.
std::string FileNameToPath(LPCWSTR name) {
  std::string path = WideToUtf8(name ? name : L"");
  for (char& c : path)
    if (c == '\\') c = '/';
  return path;
}

void CompleteOverlapped(OVERLAPPED* ov, DWORD error, DWORD count) {
  // The count is stored before the status, and the status with release order, so a reader that
  // loads the status with acquire also sees the count.
  ov->InternalHigh = count;
  // A failure is stored as 0xC0000000 | error, so error 5 becomes 0xC0000005; GetOverlappedResult
  // masks it back down to 5.
  __atomic_store_n(&ov->Internal, error ? (0xC0000000u | error) : 0, __ATOMIC_RELEASE);
  if (ov->hEvent) SetEvent(ov->hEvent);
}

// Fills in the count and completes the OVERLAPPED before returning, so a caller that waits later
// finds the request already finished.
BOOL CompletedAtOnce(DWORD error, DWORD count, DWORD* done, OVERLAPPED* ov) {
  if (done) *done = count;
  if (ov) CompleteOverlapped(ov, error, count);
  if (error) {
    SetLastError(error);
    return FALSE;
  }
  return TRUE;
}

BOOL FileObject::WaitOverlapped(OVERLAPPED* ov, BOOL wait) {
  // Only a request still marked STATUS_PENDING is waited for, and then only on its event when one
  // is set.
  if (__atomic_load_n(&ov->Internal, __ATOMIC_ACQUIRE) == STATUS_PENDING) {
    if (!wait) {
      SetLastError(ERROR_IO_INCOMPLETE);
      return FALSE;
    }
    if (ov->hEvent) WaitForSingleObject(ov->hEvent, INFINITE);
  }
  return TRUE;
}

}  // namespace px

using px::FileObject;

extern "C" {

// The name is tried as a host controller or hub, then as usbscanN, then as a usbscan interface
// path, and only then as a plain file; share mode, security and template are ignored.
HANDLE CreateFileW(LPCWSTR lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode,
                   LPSECURITY_ATTRIBUTES, DWORD dwCreationDisposition, DWORD dwFlagsAndAttributes,
                   HANDLE) {
  (void)dwShareMode;
  if (!lpFileName || !*lpFileName) {
    SetLastError(ERROR_PATH_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
  }
  std::wstring name(lpFileName);
  std::shared_ptr<FileObject> obj;
  bool hubNode = false;
  obj = px::OpenUsbHubNode(name, &hubNode);
  if (hubNode) {
    // OpenUsbHubNode has already set the last error.
    if (!obj) return INVALID_HANDLE_VALUE;
  } else if (std::wstring numbered = px::UsbScanNumberPath(name); !numbered.empty()) {
    // Devices can only be opened as existing ones; any other disposition is refused.
    if (dwCreationDisposition != OPEN_EXISTING) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return INVALID_HANDLE_VALUE;
    }
    obj = px::OpenUsbScanDevice(numbered, (dwFlagsAndAttributes & FILE_FLAG_OVERLAPPED) != 0);
    if (!obj) return INVALID_HANDLE_VALUE;
  } else if (px::IsUsbScanPath(name)) {
    if (dwCreationDisposition != OPEN_EXISTING) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return INVALID_HANDLE_VALUE;
    }
    obj = px::OpenUsbScanDevice(name, (dwFlagsAndAttributes & FILE_FLAG_OVERLAPPED) != 0);
    if (!obj) return INVALID_HANDLE_VALUE;
  } else {
    int flags = O_CLOEXEC;
    // GENERIC_ALL counts as both read and write; an access mask with neither opens read-only.
    bool rd = dwDesiredAccess & (GENERIC_READ | GENERIC_ALL);
    bool wr = dwDesiredAccess & (GENERIC_WRITE | GENERIC_ALL);
    flags |= rd && wr ? O_RDWR : wr ? O_WRONLY : O_RDONLY;
    switch (dwCreationDisposition) {
      case CREATE_NEW: flags |= O_CREAT | O_EXCL; break;
      case CREATE_ALWAYS: flags |= O_CREAT | O_TRUNC; break;
      case OPEN_EXISTING: break;
      case OPEN_ALWAYS: flags |= O_CREAT; break;
      case TRUNCATE_EXISTING: flags |= O_TRUNC; break;
      default: SetLastError(ERROR_INVALID_PARAMETER); return INVALID_HANDLE_VALUE;
    }
    std::string path = px::FileNameToPath(lpFileName);
    bool existed = ::access(path.c_str(), F_OK) == 0;
    int fd = ::open(path.c_str(), flags, 0660);
    if (fd < 0) {
      // EEXIST here comes from CREATE_NEW on an existing file and reads as ERROR_FILE_EXISTS.
      SetLastError(px::ErrorFromErrno(errno, ERROR_FILE_EXISTS));
      return INVALID_HANDLE_VALUE;
    }
    // Delete-on-close is done by unlinking at once: the name goes now, while the open descriptor
    // keeps the data until the handle is closed.
    if (dwFlagsAndAttributes & FILE_FLAG_DELETE_ON_CLOSE) ::unlink(path.c_str());
    obj = std::make_shared<px::PlainFile>(fd);
    // As Windows tells a caller that it opened an existing file.
    SetLastError((dwCreationDisposition == CREATE_ALWAYS || dwCreationDisposition == OPEN_ALWAYS) && existed
                     ? ERROR_ALREADY_EXISTS
                     : ERROR_SUCCESS);
    HANDLE h = px::InsertHandle(obj);
    return h;
  }
  SetLastError(ERROR_SUCCESS);
  return px::InsertHandle(obj);
}

BOOL ReadFile(HANDLE hFile, LPVOID lpBuffer, DWORD n, LPDWORD lpRead, LPOVERLAPPED ov) {
  auto f = px::LookupFile(hFile);
  if (!f) return FALSE;
  // The count is zeroed first so that a failing call reports 0 bytes.
  if (lpRead) *lpRead = 0;
  return f->Read(lpBuffer, n, lpRead, ov);
}

BOOL WriteFile(HANDLE hFile, LPCVOID lpBuffer, DWORD n, LPDWORD lpWritten, LPOVERLAPPED ov) {
  auto f = px::LookupFile(hFile);
  if (!f) return FALSE;
  if (lpWritten) *lpWritten = 0;
  return f->Write(lpBuffer, n, lpWritten, ov);
}

BOOL DeviceIoControl(HANDLE hDevice, DWORD code, LPVOID in, DWORD inSize, LPVOID out, DWORD outSize,
                     LPDWORD returned, LPOVERLAPPED ov) {
  auto f = px::LookupFile(hDevice);
  if (!f) return FALSE;
  if (returned) *returned = 0;
  return f->Ioctl(code, in, inSize, out, outSize, returned, ov);
}

BOOL GetOverlappedResult(HANDLE hFile, LPOVERLAPPED ov, LPDWORD lpTransferred, BOOL bWait) {
  auto f = px::LookupFile(hFile);
  if (!f) return FALSE;
  if (!ov) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (!f->WaitOverlapped(ov, bWait)) return FALSE;
  if (lpTransferred) *lpTransferred = DWORD(ov->InternalHigh);
  // Any nonzero status, pending or failed, gives FALSE, with the low 28 bits taken as the Win32
  // error.
  ULONG_PTR status = __atomic_load_n(&ov->Internal, __ATOMIC_ACQUIRE);
  if (status != 0) {
    SetLastError(DWORD(status & 0x0FFFFFFFu));
    return FALSE;
  }
  return TRUE;
}

BOOL CancelIo(HANDLE hFile) {
  auto f = px::LookupFile(hFile);
  if (!f) return FALSE;
  return f->Cancel();
}

// The OVERLAPPED is ignored, so every request of the handle is cancelled.
BOOL CancelIoEx(HANDLE hFile, LPOVERLAPPED) { return CancelIo(hFile); }

DWORD SetFilePointer(HANDLE hFile, LONG lDistance, PLONG lpDistanceHigh, DWORD dwMoveMethod) {
  auto f = px::LookupFile(hFile);
  if (!f) return INVALID_SET_FILE_POINTER;
  // With a high part the two halves form one 64-bit distance (high 0xFFFFFFFF, low 0xFFFFFFFE
  // gives -2); without one the low part is sign-extended.
  LONGLONG distance = lpDistanceHigh ? LONGLONG((uint64_t(uint32_t(*lpDistanceHigh)) << 32) | uint32_t(lDistance))
                                     : LONGLONG(lDistance);
  LONGLONG pos = 0;
  if (!f->Seek(distance, dwMoveMethod, &pos)) return INVALID_SET_FILE_POINTER;
  if (lpDistanceHigh) *lpDistanceHigh = LONG(pos >> 32);
  // Cleared so a caller can tell a position whose low half equals INVALID_SET_FILE_POINTER from a
  // failure.
  SetLastError(ERROR_SUCCESS);
  return DWORD(pos);
}

BOOL SetFilePointerEx(HANDLE hFile, LARGE_INTEGER distance, PLARGE_INTEGER newPointer, DWORD method) {
  auto f = px::LookupFile(hFile);
  if (!f) return FALSE;
  LONGLONG pos = 0;
  if (!f->Seek(distance.QuadPart, method, &pos)) return FALSE;
  if (newPointer) newPointer->QuadPart = pos;
  return TRUE;
}

DWORD GetFileSize(HANDLE hFile, LPDWORD lpHigh) {
  auto f = px::LookupFile(hFile);
  LONGLONG size = 0;
  if (!f || !f->Size(&size)) return INVALID_FILE_SIZE;
  if (lpHigh) *lpHigh = DWORD(uint64_t(size) >> 32);
  // Cleared for the same reason as in SetFilePointer: a size whose low half is INVALID_FILE_SIZE
  // is not a failure.
  SetLastError(ERROR_SUCCESS);
  return DWORD(size);
}

BOOL GetFileSizeEx(HANDLE hFile, PLARGE_INTEGER lpSize) {
  auto f = px::LookupFile(hFile);
  LONGLONG size = 0;
  if (!f || !f->Size(&size)) return FALSE;
  lpSize->QuadPart = size;
  return TRUE;
}

BOOL FlushFileBuffers(HANDLE hFile) {
  auto f = px::LookupFile(hFile);
  return f ? f->Flush() : FALSE;
}

BOOL SetEndOfFile(HANDLE hFile) {
  auto f = px::LookupFile(hFile);
  return f ? f->Truncate() : FALSE;
}

}  // extern "C"
