/*
 * Writes log lines to a file, either appending each line at once or placing it in a ring that a
 * writer thread drains. Write holds formatLock_, so only one line is formatted and placed at a
 * time. positionLock_ guards the ring positions that Write shares with WriterThread, which calls
 * FlushRing every 10 ms and once more after stop_ is seen. Threads hold slots, and a thread's slot
 * index sets its indent at four spaces per slot; threads with no slot share slot 0. The destructor
 * stops the thread before the critical sections are deleted.
 */
#include "CDebugLog.h"

#include <cstdio>
#include <cstring>

#include "platform/clock.h"
#include "platform/fileio.h"
#include "platform/privatefiles.h"
#include "platform/textconv.h"
#include "platform/thread.h"

namespace {
constexpr char kLineEnd[] = "\r\n";
}  // namespace

CDebugLog::CDebugLog(DWORD level, DWORD options, std::string path)
    : level_(level), options_(options), path_(std::move(path)) {
  InitializeCriticalSection(&formatLock_);
  InitializeCriticalSection(&positionLock_);
  LARGE_INTEGER frequency;
  // If the query fails, counterFrequency_ stays 1, so the division in FormatLine never divides by
  // zero.
  if (QueryPerformanceFrequency(&frequency) && frequency.QuadPart > 0) counterFrequency_ = frequency.QuadPart;
  slots_[0] = GetCurrentThreadId();
  // The ring and the writer thread exist only for an active log with kBuffered set.
  if (level_ && (options_ & kBuffered)) {
    ring_.assign(kRingSize, 0);
    writer_ = CreateThread(nullptr, 0, WriterThread, this, 0, nullptr);
    // Without its thread the ring would never drain: write at once instead.
    if (!writer_) options_ &= ~DWORD(kBuffered);
  }
}

CDebugLog::~CDebugLog() {
  if (writer_) {
    // Setting stop_ and then waiting gives the writer one last flush. The critical sections are
    // deleted only after the thread has ended, because FlushRing takes positionLock_.
    stop_ = true;
    WaitForSingleObject(writer_, INFINITE);
    CloseHandle(writer_);
  }
  DeleteCriticalSection(&positionLock_);
  DeleteCriticalSection(&formatLock_);
}

// A thread holding no slot maps to slot 0 and so gets no indent.
int CDebugLog::SlotOf(DWORD threadId) const {
  for (int i = 0; i < kThreadSlots; ++i)
    if (slots_[i].load(std::memory_order_acquire) == threadId) return i;
  return 0;
}

// Takes the first zero slot. A thread that registers twice holds two slots, and the call returns
// false once all kThreadSlots are taken.
bool CDebugLog::RegisterThread(DWORD threadId) {
  // Two threads registering at once must not take the same slot.
  for (auto& slot : slots_) {
    DWORD expected = 0;
    if (slot.compare_exchange_strong(expected, threadId, std::memory_order_acq_rel)) return true;
  }
  return false;
}

// Clears the first slot holding the id, which can be slot 0, the one the constructing thread took;
// returns false when no slot holds the id.
bool CDebugLog::UnregisterThread(DWORD threadId) {
  for (auto& slot : slots_) {
    DWORD expected = threadId;
    if (slot.compare_exchange_strong(expected, 0, std::memory_order_acq_rel)) return true;
  }
  return false;
}

// snprintf reports the length it would have written, and `add` clamps `used` to kRoom. A long
// prefix or message is therefore cut short, and the line with its "\r\n" never exceeds kLogLineMax
// bytes. For example, pid 0x1a4 and thread 0x2c give "1a4-2c:". A counter of 5,000,000 at
// 10,000,000 per second gives "500.000 : ". Slot 2 adds 8 spaces.
size_t CDebugLog::FormatLine(char* out, const char* format, va_list args) {
  // Room for the text: the line without its "\r\n" and the terminator the
  // formatting writes.
  constexpr size_t kRoom = kLogLineMax - 2;
  char buffer[kLogLineMax + 1];
  size_t used = 0;
  auto add = [&](int n) {
    if (n > 0) used = std::min(kRoom, used + size_t(n));
  };
  if (options_ & kThreadPrefix)
    add(std::snprintf(buffer + used, kRoom + 1 - used, "%x-%x:", unsigned(GetCurrentProcessId()),
                      unsigned(GetCurrentThreadId())));
  if (options_ & kTimeStamp) {
    if (options_ & kTickCount) {
      add(std::snprintf(buffer + used, kRoom + 1 - used, "%d : ", int(GetTickCount())));
    } else {
      LARGE_INTEGER now;
      QueryPerformanceCounter(&now);
      double ms = double(now.QuadPart) * 1000.0 / double(counterFrequency_);
      add(std::snprintf(buffer + used, kRoom + 1 - used, "%.3f : ", ms));
    }
  }
  int slot = SlotOf(GetCurrentThreadId());
  for (int i = 0; i < slot * 4 && used < kRoom; ++i) buffer[used++] = ' ';
  if (used < kRoom) add(std::vsnprintf(buffer + used, kRoom + 1 - used, format, args));
  // The terminator is not copied: the line is exactly `used` bytes plus "\r\n".
  std::memcpy(out, buffer, used);
  std::memcpy(out + used, kLineEnd, 2);
  return used + 2;
}

// Returns the bytes the line took, "\r\n" included, or 0 when the log is inactive or `level` is
// above the configured one; for example, level 3 against level_ 2 returns 0.
int CDebugLog::Write(int level, const char* format, va_list args) {
  if (!Active() || level > int(level_)) return 0;
  size_t length = 0;
  px::ScopedCriticalSection formatting(&formatLock_);
  if (options_ & kBuffered) {
    // Wait for the writer thread to make room for a whole line at the write
    // position.
    size_t at = 0;
    for (;;) {
      size_t room = 0;
      {
        px::ScopedCriticalSection positions(&positionLock_);
        at = writePos_;
        // When the ring is empty or the write position is ahead, the room runs to the ring's end;
        // otherwise it runs up to the read position. For example, writePos_ 100 and readPos_ 300
        // with lines pending leave 200 bytes. Equal positions with lines pending leave 0, meaning
        // the ring is full.
        if (pending_ == 0 || writePos_ > readPos_) room = kRingSize - writePos_;
        else room = readPos_ - writePos_;
      }
      if (room >= kLogLineMax) break;
      Sleep(10);
    }
    // Only this thread moves the write position, and the writer thread reads
    // only between the positions: the line is formatted without the
    // position lock.
    length = FormatLine(ring_.data() + at, format, args);
    px::ScopedCriticalSection positions(&positionLock_);
    writePos_ = at + length;
    pending_ += length;
    // When less than a line's room is left, that tail is recorded in wrapMark_ and the next line
    // starts at 0. For example, a line ending at 524000 leaves 288 bytes of the 524288-byte ring;
    // if that is under kLogLineMax, 288 is skipped.
    if (kRingSize - writePos_ < kLogLineMax) {
      wrapMark_ = kRingSize - writePos_;
      writePos_ = 0;
    }
  } else {
    length = FormatLine(line_, format, args);
    AppendToFile(path_, line_, length);
  }
  return int(length);
}

// Copies the positions under the lock and writes without holding it, so Write can keep filling the
// ring meanwhile. Lines added after the copy stay pending for the next pass. A failed append still
// advances readPos_, so those lines are dropped.
void CDebugLog::FlushRing() {
  size_t write = 0, read = 0, wrap = 0, pending = 0;
  {
    px::ScopedCriticalSection positions(&positionLock_);
    write = writePos_, read = readPos_, wrap = wrapMark_, pending = pending_;
  }
  if (pending == 0) return;
  size_t written = 0;
  if (read < write) {
    written = write - read;
    AppendToFile(path_, ring_.data() + read, written);
  } else {
    // The lines wrapped: the part up to the skipped rest, then from the start.
    size_t end = kRingSize - wrap;
    std::string joined(ring_.data() + read, end - read);
    joined.append(ring_.data(), write);
    written = joined.size();
    AppendToFile(path_, joined.data(), joined.size());
  }
  px::ScopedCriticalSection positions(&positionLock_);
  readPos_ = write;
  pending_ -= written;
}

DWORD WINAPI CDebugLog::WriterThread(LPVOID param) {
  auto* self = static_cast<CDebugLog*>(param);
  px::SetCurrentThreadName("HXDrvLog");
  for (;;) {
    // A pass after the stop flag was seen flushes what was written before.
    bool stopping = self->stop_.load();
    self->FlushRing();
    if (stopping) break;
    Sleep(10);
  }
  self->exited_ = true;
  return 0;
}

// An empty path returns false. OPEN_ALWAYS creates the file when it is missing, and the seek to
// the end makes each call append. A size of 0 only creates the file and returns true.
bool CDebugLog::AppendToFile(const std::string& path, const void* data, size_t size) {
  if (path.empty()) return false;
  std::wstring name = px::Utf8ToWide(path);
  HANDLE file = px::CreatePrivateFileW(name.c_str(), GENERIC_WRITE, OPEN_ALWAYS);
  if (file == INVALID_HANDLE_VALUE) return false;
  bool ok = SetFilePointer(file, 0, nullptr, FILE_END) != INVALID_SET_FILE_POINTER;
  const char* p = static_cast<const char*>(data);
  while (ok && size) {
    // WriteFile takes a DWORD count, so the data goes out in chunks of at most 1 GiB; the loop
    // stops at the first failed or short write.
    DWORD chunk = DWORD(std::min<size_t>(size, 1u << 30));
    DWORD done = 0;
    ok = WriteFile(file, p, chunk, &done, nullptr) && done == chunk;
    p += chunk;
    size -= chunk;
  }
  CloseHandle(file);
  return ok;
}
