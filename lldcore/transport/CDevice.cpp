/*
 * Wraps one device file handle for overlapped I/O. Read, Write and DeviceIoControl each hand a
 * context record and a capture-less starting function to RunAttempts, which creates an event per
 * attempt, starts the operation and, when it is pending, waits through WaitOverlappedResult,
 * bounded by m_dwTimeout. m_dwLastError is shared state: every attempt clears it and every failing
 * step sets it, so GetLastSystemError reports the last failure. With the retry flag a failure goes
 * to IoErrorOccurred, which may close and reopen the handle once. SetUniqueName reopens an open
 * device under its new path.
 */
#include "CDevice.h"


namespace {

// usbscan device files: overlapped, session-aware, system attribute.
constexpr DWORD kDeviceOpenFlags = 0x40800004;

// Only the log text of IoErrorOccurred uses this; any value other than read or write prints
// "None".
const wchar_t* DirectionName(int direction) {
  switch (direction) {
    case CDevice::kDirectionRead:
      return L"Read";
    case CDevice::kDirectionWrite:
      return L"Write";
    default:
      return L"None";
  }
}

// What Read and Write log, each in its own words.
struct TransferTexts {
  const wchar_t* entered;
  const wchar_t* params;
  const wchar_t* failed;
  const wchar_t* exit;
};
constexpr TransferTexts kReadTexts = {
    L"Device Read Entered.",
    L"Device Read Params: Bufffer = 0x%X, Size = %d",
    L"Device Read failed, GetLastError = 0x%08X",
    L"Device Read Exit. Bytes Read %d",
};
constexpr TransferTexts kWriteTexts = {
    L"Device Write Entered.",
    L"Device Write Params: Buffer = 0x%X, Size = %d",
    L"Device Write failed, GetLastError = 0x%08X",
    L"Device Write Exit. Bytes Written %d",
};

}  // namespace

// Creates the handle only when none is open, so a second Open keeps the existing handle and
// answers true; on failure the handle stays INVALID_HANDLE_VALUE and m_dwLastError holds the
// system error.
bool CDevice::Open() {
  PXLOG_INFO(L"Device Open Entered");
  if (m_hDevice == INVALID_HANDLE_VALUE) {
    m_hDevice = CreateFileW(m_strUniqueName.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                            nullptr, OPEN_EXISTING, kDeviceOpenFlags, nullptr);
    if (m_hDevice == INVALID_HANDLE_VALUE) {
      m_dwLastError = ::GetLastError();
      PXLOG_ERROR(L"Device Open failed.\nDevice %s.\nGetLastError = 0x%08X", m_strUniqueName.c_str(),
           m_dwLastError);
    }
  }
  PXLOG_INFO(L"Device Open Exit Handle 0x%X", static_cast<unsigned>(reinterpret_cast<uintptr_t>(m_hDevice)));
  return m_hDevice != INVALID_HANDLE_VALUE;
}

// Resets the handle to INVALID_HANDLE_VALUE so that a later Open creates a new one; on a closed
// device it does nothing.
void CDevice::Close() {
  PXLOG_INFO(L"Close Device called");
  if (m_hDevice != INVALID_HANDLE_VALUE) {
    PXLOG_INFO(L"Closing Device Handle 0x%X", static_cast<unsigned>(reinterpret_cast<uintptr_t>(m_hDevice)));
    CloseHandle(m_hDevice);
    m_hDevice = INVALID_HANDLE_VALUE;
  }
}

// Read only when an operation waits, so the new time-out applies from the next Read, Write or
// DeviceIoControl on.
void CDevice::SetTimeout(DWORD ms) {
  m_dwTimeout = ms;
  PXLOGDATA_INFO(L"Timeout set to %d ms", static_cast<int>(ms));
}

// Each attempt starts with a cleared error and a fresh manual-reset event. The loop ends on
// success, on a failure without an error code, without the retry flag, or when IoErrorOccurred
// declines; that hook is passed the attempt number and only accepts attempt 0, so there are at
// most two attempts.
bool CDevice::RunAttempts(const wchar_t* failText, int direction, bool retry, StartFn start, void* ctx,
                          DWORD* moved) {
  *moved = 0;
  bool ok = false;
  for (int attempt = 0;; ++attempt) {
    m_dwLastError = 0;
    ok = false;
    HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (!event) {
      m_dwLastError = ::GetLastError();
      // A failed CreateEventW must leave a nonzero error so the caller sees a reason and the retry
      // hook is consulted.
      if (!m_dwLastError) m_dwLastError = ERROR_NOT_ENOUGH_MEMORY;
    } else {
      OVERLAPPED ov{};
      ov.hEvent = event;
      DWORD n = 0;
      // TRUE means the operation completed at once and n already holds the bytes moved; no wait is
      // needed.
      if (start(*this, ctx, &ov, &n)) {
        ok = true;
        *moved = n;
      } else {
        // Read at once, before the logging or any other call can overwrite the thread's last
        // error.
        DWORD err = ::GetLastError();
        if (err == ERROR_IO_PENDING) {
          // On a failed wait the operation has been cancelled and has
          // completed before we get here, so the event and the caller's
          // buffer can go.
          ok = WaitOverlappedResult(&ov, m_dwTimeout, &n);
          if (ok) {
            m_dwLastError = 0;
            *moved = n;
          }
        } else {
          m_dwLastError = err;
        }
      }
      // failText is a format with one %08X, filled with the error of this attempt.
      if (!ok) PXLOG_ERROR(failText, m_dwLastError);
      CloseHandle(event);
    }
    if (ok || !m_dwLastError || !retry) break;
    if (!IoErrorOccurred(m_dwLastError, attempt, direction)) break;
  }
  return ok;
}

DWORD CDevice::Read(LPVOID buffer, DWORD size, bool retry) { return Transfer(kDirectionRead, buffer, size, retry); }

DWORD CDevice::Write(LPCVOID buffer, DWORD size, bool retry) {
  // The shared context holds a non-const pointer; WriteFile only reads through it.
  return Transfer(kDirectionWrite, const_cast<LPVOID>(buffer), size, retry);
}

DWORD CDevice::Transfer(int direction, LPVOID buffer, DWORD size, bool retry) {
  // Any direction other than read takes the write texts and the WriteFile branch.
  const TransferTexts& t = direction == kDirectionRead ? kReadTexts : kWriteTexts;
  PXLOG_INFO(L"%s", t.entered);
  PXLOGDATA_INFO(t.params, static_cast<unsigned>(reinterpret_cast<uintptr_t>(buffer)), static_cast<int>(size));
  // The context lives on this stack frame for the whole RunAttempts call, and the lambda captures
  // nothing so that it converts to StartFn.
  struct Ctx {
    int direction;
    LPVOID buffer;
    DWORD size;
  } ctx{direction, buffer, size};
  DWORD moved = 0;
  RunAttempts(t.failed, direction, retry,
              [](CDevice& self, void* c, OVERLAPPED* ov, DWORD* n) -> BOOL {
                auto* x = static_cast<Ctx*>(c);
                return x->direction == kDirectionRead ? ReadFile(self.m_hDevice, x->buffer, x->size, n, ov)
                                                      : WriteFile(self.m_hDevice, x->buffer, x->size, n, ov);
              },
              &ctx, &moved);
  PXLOG_INFO(t.exit, static_cast<int>(moved));
  // Answers the bytes moved, 0 when every attempt failed; a zero-length success and a failure both
  // answer 0, and only GetLastSystemError tells them apart.
  return moved;
}

BOOL CDevice::DeviceIoControl(DWORD code, LPVOID in, DWORD inSize, LPVOID out, DWORD outSize,
                              LPDWORD bytesReturned, bool retry) {
  PXLOG_INFO(L"DeviceIoControl Entered.");
  PXLOGDATA_INFO(
            L"DeviceIoControl Params: CC=0x%X, InBuff=0x%X, Size=%d, OutBuff=0x%X, Size=%d, ptrBytesReturned 0x%X",
            code, static_cast<unsigned>(reinterpret_cast<uintptr_t>(in)), static_cast<int>(inSize),
            static_cast<unsigned>(reinterpret_cast<uintptr_t>(out)), static_cast<int>(outSize),
            static_cast<unsigned>(reinterpret_cast<uintptr_t>(bytesReturned)));
  struct Ctx {
    DWORD code;
    LPVOID in;
    DWORD inSize;
    LPVOID out;
    DWORD outSize;
  } ctx{code, in, inSize, out, outSize};
  DWORD moved = 0;
  // The retry hook counts a request with an output buffer as a read and one without as a write.
  bool ok = RunAttempts(L"DeviceIoControl failed, GetLastError = 0x%08X", out ? kDirectionRead : kDirectionWrite,
                        retry,
                        [](CDevice& self, void* c, OVERLAPPED* ov, DWORD* n) -> BOOL {
                          auto* x = static_cast<Ctx*>(c);
                          return ::DeviceIoControl(self.m_hDevice, x->code, x->in, x->inSize, x->out, x->outSize, n,
                                                   ov);
                        },
                        &ctx, &moved);
  // bytesReturned is optional; the count is written only when it is given.
  if (bytesReturned) *bytesReturned = moved;
  PXLOG_INFO(L"DeviceIoControl Exit. Bytes Returned %d", bytesReturned ? static_cast<int>(moved) : 0);
  return ok ? TRUE : FALSE;
}

// WAIT_OBJECT_0 leads to a non-blocking GetOverlappedResult; a time-out records
// ERROR_WAIT_TIMEOUT; any other wait result records the system error, or ERROR_INVALID_HANDLE when
// there is none.
bool CDevice::WaitOverlappedResult(OVERLAPPED* overlapped, DWORD timeout, LPDWORD transferred) {
  PXLOG_INFO(L"WaitOverlappedResult Entered.");
  PXLOGDATA_INFO(L"WaitOverlappedResult Params: Timeout = %d ms, dwBytesXfer Pointer = 0x%X",
            static_cast<int>(timeout), static_cast<unsigned>(reinterpret_cast<uintptr_t>(transferred)));
  DWORD result = WaitWithMessageLoop(overlapped->hEvent, timeout);
  PXLOG_INFO(L"WaitObject result 0x%08X", result);
  bool ok = false;
  bool cancel = true;
  if (result == WAIT_OBJECT_0) {
    DWORD n = 0;
    if (GetOverlappedResult(m_hDevice, overlapped, &n, FALSE)) {
      // Reset after a good result so the manual-reset event does not stay signalled.
      ResetEvent(overlapped->hEvent);
      if (transferred) *transferred = n;
      ok = true;
      cancel = false;
    } else {
      m_dwLastError = ::GetLastError();
    }
  } else if (result == WAIT_TIMEOUT) {
    m_dwLastError = ERROR_WAIT_TIMEOUT;
  } else {
    m_dwLastError = ::GetLastError();
    if (!m_dwLastError) m_dwLastError = ERROR_INVALID_HANDLE;
  }
  // Every path that does not end in a good result cancels the device's pending I/O.
  if (cancel) {
    CancelIo(m_hDevice);
    // The cancelled operation may still be writing into the caller's buffer
    // until it has really completed; wait for that before the record, its
    // event and the buffer are let go.
    DWORD ignored = 0;
    GetOverlappedResult(m_hDevice, overlapped, &ignored, TRUE);
  }
  PXLOG_INFO(L"WaitOverlappedResult Exit [%s]", ok ? L"TRUE" : L"FALSE");
  return ok;
}

// Recovery is tried only on an open handle, on the first attempt, and for access denied or device
// not connected; it reopens under the same unique name, and true tells RunAttempts to try once
// more.
bool CDevice::IoErrorOccurred(DWORD error, int retry, int direction) {
  PXLOG_ERROR(L"IoErrorOccurred Entered");
  PXLOGDATA_ERROR(L"Params: Error = 0x%08X, Retry = %d, Direction = %s", error, retry, DirectionName(direction));
  bool again = false;
  if (m_hDevice != INVALID_HANDLE_VALUE && retry < 1 &&
      (error == ERROR_ACCESS_DENIED || error == ERROR_DEVICE_NOT_CONNECTED)) {
    PXLOG_WARN(L"Attempting recovery from possible device disconnection");
    Close();
    if (Open()) {
      PXLOG_WARN(L"Recovered from device disconnection");
      again = true;
    } else {
      PXLOG_ERROR(L"Failed to recover from device disconnection");
    }
  }
  PXLOG_ERROR(L"IoErrorOccurred Exit [%s]", again ? L"TRUE" : L"FALSE");
  return again;
}

void CDevice::SetUniqueName(const std::wstring& path) {
  // An unchanged path does nothing, so an open handle is not reopened.
  if (path == m_strUniqueName) return;
  PXLOGDATA_INFO(L"SetUniqueName called with %s", path.c_str());
  m_strUniqueName = path;
  UniqueNameChanged();
}

void CDevice::UniqueNameChanged() {
  // A closed device stays closed under the new name until Open is called; a failed reopen shows
  // only through IsOpen and GetLastSystemError.
  if (m_hDevice == INVALID_HANDLE_VALUE) return;
  PXLOG_INFO(L"UniqueNameChanged Entered, closing and re-opening device");
  Close();
  Open();
  PXLOG_INFO(L"UniqueNameChanged Exit");
}
