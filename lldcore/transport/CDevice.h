// One device file of the scanner, opened for overlapped I/O.  Every read,
// write and I/O-control request is bounded by the device time-out and keeps
// the calling thread's window messages flowing while it waits; with the
// retry flag a lost connection is re-established once.
#pragma once

#include <string>

#include "TransportLog.h"
#include "platform/windows.h"

class CDevice : public CTransportLogClient {
 public:
  enum Direction : int { kDirectionNone = 0, kDirectionRead = 1, kDirectionWrite = 2 };
  static constexpr DWORD kDefaultTimeout = 10000;

  CDevice() : CTransportLogClient(L"Device Driver") {}
  CDevice(const CDevice&) = delete;
  CDevice& operator=(const CDevice&) = delete;
  // Does not close the handle: the owner closes the device.
  ~CDevice() override = default;

  virtual BOOL DeviceIoControl(DWORD code, LPVOID in, DWORD inSize, LPVOID out, DWORD outSize,
                               LPDWORD bytesReturned, bool retry);
  virtual DWORD Read(LPVOID buffer, DWORD size, bool retry);
  virtual DWORD Write(LPCVOID buffer, DWORD size, bool retry);
  virtual bool Open();
  virtual void Close();
  virtual void UniqueNameChanged();
  virtual bool IoErrorOccurred(DWORD error, int retry, int direction);

  void SetUniqueName(const std::wstring& path);
  std::wstring GetUniqueName() const { return m_strUniqueName; }
  bool WaitOverlappedResult(OVERLAPPED* overlapped, DWORD timeout, LPDWORD transferred);

  void SetTimeout(DWORD ms);
  DWORD GetTimeout() const { return m_dwTimeout; }
  DWORD GetLastSystemError() const { return m_dwLastError; }
  bool IsOpen() const { return m_hDevice != INVALID_HANDLE_VALUE; }
  HANDLE GetHandle() const { return m_hDevice; }

 protected:
  std::wstring m_strUniqueName;
  DWORD m_dwTimeout = kDefaultTimeout;
  HANDLE m_hDevice = INVALID_HANDLE_VALUE;
  DWORD m_dwLastError = 0;

 private:
  // Starts one overlapped operation; answers what the starting call answered
  // and, when it completed at once, the bytes it moved.
  using StartFn = BOOL (*)(CDevice& self, void* ctx, OVERLAPPED* ov, DWORD* moved);
  // Read or Write, by direction.
  DWORD Transfer(int direction, LPVOID buffer, DWORD size, bool retry);
  // The attempt loop shared by Read, Write and DeviceIoControl.
  bool RunAttempts(const wchar_t* failText, int direction, bool retry, StartFn start, void* ctx,
                   DWORD* moved);
};
