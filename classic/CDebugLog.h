// The log writer: one per process, formatting lines with a time stamp, the
// process and thread ids and the thread's indent, and writing them to the
// file at once or through a 512 KiB ring that a writer thread empties every
// 10 ms.
#pragma once

#include <atomic>
#include <cstdarg>
#include <string>
#include <vector>

#include "DebugLog.h"
#include "platform/sync.h"
#include "platform/threadsafety.h"

class CDebugLog {
 public:
  enum Options : DWORD {
    kTimeStamp = 0x1,
    kThreadPrefix = 0x2,
    kBuffered = 0x4,
    kTickCount = 0x8,
  };
  static constexpr size_t kRingSize = 0x80000;
  static constexpr int kThreadSlots = 8;

  // Inactive (writes nothing) when `level` is 0.  The calling thread takes
  // slot 0.
  CDebugLog(DWORD level, DWORD options, std::string path);
  // Flushes what the ring holds and stops the writer thread.
  ~CDebugLog();
  CDebugLog(const CDebugLog&) = delete;
  CDebugLog& operator=(const CDebugLog&) = delete;

  bool Active() const { return level_ != 0; }
  DWORD Level() const { return level_; }
  int Write(int level, const char* format, va_list args);

  bool RegisterThread(DWORD threadId);
  bool UnregisterThread(DWORD threadId);
  int SlotOf(DWORD threadId) const;

  // Appends bytes to a private file, creating it when missing.
  static bool AppendToFile(const std::string& path, const void* data, size_t size);

 private:
  // Formats a whole line ("\r\n" included, at most kLogLineMax bytes) into
  // `out`; answers its length.
  size_t FormatLine(char* out, const char* format, va_list args);
  static DWORD WINAPI WriterThread(LPVOID self);
  void FlushRing();

  // Set by the constructor (options_ also loses kBuffered there when the
  // writer thread cannot start), read by every thread.
  DWORD level_;
  DWORD options_;
  std::string path_;
  std::atomic<DWORD> slots_[kThreadSlots] = {};
  LONGLONG counterFrequency_ = 1;

  // One line at a time is formatted and placed: in line_ (unbuffered) or at
  // the ring's write position.
  CRITICAL_SECTION formatLock_;
  // The ring's positions, which a line's writer and the writer thread share.
  CRITICAL_SECTION positionLock_;
  char line_[kLogLineMax] GUARDED_BY(formatLock_);
  // Ring: lines lie whole between readPos_ and writePos_; when fewer than a
  // line's room is left before the end, the rest is skipped (wrapMark_).
  // The ring is made by the constructor; its bytes between the positions
  // are the writer thread's to read, those from the write position on are
  // the formatting thread's (under formatLock_) to fill.  Only that thread
  // moves the write position, only the writer thread the read position.
  std::vector<char> ring_;
  size_t writePos_ GUARDED_BY(positionLock_) = 0;
  size_t readPos_ GUARDED_BY(positionLock_) = 0;
  size_t wrapMark_ GUARDED_BY(positionLock_) = 0;
  size_t pending_ GUARDED_BY(positionLock_) = 0;
  HANDLE writer_ = nullptr;
  std::atomic<bool> stop_{false};
  std::atomic<bool> exited_{false};
};
