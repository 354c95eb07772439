// The buffering pipe (Pipe.h).
#include "Pipe.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

#include "DebugLog.h"
#include "platform/environment.h"
#include "platform/fileio.h"
#include "platform/handles.h"
#include "platform/privatefiles.h"

namespace {

// Rounds up to the next multiple of kBlockSize and always adds a block when the size is already a
// multiple: 0 gives 2 MiB, 3 MiB gives 4 MiB, 2 MiB gives 4 MiB. A negative size counts as 0.
int64_t RoundUp(int64_t size) {
  if (size < 0) size = 0;
  return (size + Pipe::kBlockSize) / Pipe::kBlockSize * Pipe::kBlockSize;
}

// The most one ReadFile or WriteFile call moves.
constexpr int64_t kFileChunk = 0x40000000;

// Blocks of pipes that were freed, kept for the next job's pipes: a job
// fills tens of megabytes of pipe storage, and memory handed back to the
// system has to be faulted in again, page by page, by the next job's
// writers, which costs more than the scan itself.  At most kPoolLimit
// blocks are kept; Pipe::ReleasePool frees them.
constexpr size_t kPoolLimit = 128;  // 256 MiB
// Guards `pool`. It is shared by every pipe of the process, so blocks freed by one job's pipes are
// taken by the next job's pipes.
px::Mutex poolLock;

// The kept blocks; whatever is still kept goes with the module (an unload
// or the process's end without HXTerminateDriver).
std::vector<std::unique_ptr<uint8_t[]>> pool GUARDED_BY(poolLock);

// A kept block, or a new one; null when memory runs out.
std::unique_ptr<uint8_t[]> TakeBlock() {
  {
    // Only the pool is touched under the lock. A fresh allocation happens after the lock is
    // released, so other pipes are not held up while memory is allocated.
    px::MutexLock lock(poolLock);
    if (!pool.empty()) {
      std::unique_ptr<uint8_t[]> buffer = std::move(pool.back());
      pool.pop_back();
      return buffer;
    }
  }
  // Uses nothrow new, so running out of memory gives null instead of throwing; AddBlock turns that
  // null into its own null result.
  return std::unique_ptr<uint8_t[]>(new (std::nothrow) uint8_t[static_cast<size_t>(Pipe::kBlockSize)]);
}

// A null buffer is ignored, so callers may pass a block whose buffer is already gone.
void GiveBlock(std::unique_ptr<uint8_t[]> buffer) {
  if (!buffer) return;
  px::MutexLock lock(poolLock);
  // Past the limit the block is freed here, after the lock.
  if (pool.size() < kPoolLimit) pool.push_back(std::move(buffer));
}

// The high-water marks of destroyed pipes (Pipe::TakeHighWater).
px::Mutex highWaterLock;
// Accumulates over every pipe destroyed since the last TakeHighWater; all fields stay zero until a
// pipe with a non-zero share is destroyed.
Pipe::HighWater highWater GUARDED_BY(highWaterLock);

}  // namespace

// Returns the marks and clears them, so each call reports only the pipes destroyed after the
// previous call.
Pipe::HighWater Pipe::TakeHighWater() {
  px::MutexLock lock(highWaterLock);
  HighWater taken = highWater;
  highWater = HighWater{};
  return taken;
}

// `blocks` is declared before the lock, so it is destroyed after the lock is released: the memory
// is freed outside poolLock.
void Pipe::ReleasePool() {
  std::vector<std::unique_ptr<uint8_t[]>> blocks;
  px::MutexLock lock(poolLock);
  blocks.swap(pool);
}

// A divider of 0 is treated as 1, so the division below never divides by zero.
Pipe::Pipe(const PipeSettings& settings, int64_t minimum, int64_t maximum)
    : memoryDivider_(settings.memoryDivider ? settings.memoryDivider : 1), hardLimit_(settings.hardLimit) {
  MEMORYSTATUSEX status{};
  status.dwLength = sizeof status;
  int64_t available = INT64_MAX;
  // If the memory query fails, `available` stays INT64_MAX and the limit becomes hardLimit_.
  // Example: 8 GiB free with a divider of 2 gives 4 GiB, capped at hardLimit_.
  if (GlobalMemoryStatusEx(&status)) available = static_cast<int64_t>(status.ullAvailPhys);
  memoryLimit_ = std::min<int64_t>(available / memoryDivider_, hardLimit_);
  Allocate(minimum, maximum);
}

Pipe::~Pipe() {
  // No reader or writer is left; the lock is the members' rule all the same.
  px::MutexLock pipeLock(mutex_);
  {
    px::MutexLock lock(highWaterLock);
    // The nearer maximum: peakTotal / maximum above the one recorded.
    const double share = maximumSize_ > 0 ? double(peakTotal_) / double(maximumSize_) : 0;
    if (share > 0 && (highWater.maximum == 0 || share > double(highWater.peakTotal) / double(highWater.maximum))) {
      highWater.peakTotal = peakTotal_;
      highWater.peakData = peakData_;
      highWater.maximum = maximumSize_;
    }
    // Only Enlarge can take total_ past maximumSize_; GrowFor stops at the maximum.
    if (peakTotal_ > maximumSize_) ++highWater.overMaximum;
  }
  FreeStorage();
}

void Pipe::Allocate(int64_t minimum, int64_t maximum) {
  requestedMinimum_ = minimum;
  maximumSize_ = RoundUp(maximum);
  minimumSize_ = RoundUp(minimum);
  // Example: a minimum of 5 MiB rounds to 6 MiB and a maximum of 3 MiB rounds to 4 MiB, so the
  // maximum is raised to 6 MiB.
  if (maximumSize_ < minimumSize_) maximumSize_ = minimumSize_;
  LogMessage(1, "Pipe=%p Allocate size = %lld ~ %lld", static_cast<void*>(this),
             static_cast<long long>(minimumSize_), static_cast<long long>(maximumSize_));
  Reset();
}

// Buffers go back to the pool and the Block nodes are destroyed by clear(). Because every position
// points into those nodes, read_ and write_ must be set again before any further use, as Reset
// does.
void Pipe::FreeStorage() {
  for (std::unique_ptr<Block>& block : blocks_) GiveBlock(std::move(block->buffer));
  blocks_.clear();
  ring_ = nullptr;
  if (file_) {
    CloseHandle(file_);
    file_ = nullptr;
  }
  fileMode_ = false;
}

Pipe::Block* Pipe::AddBlock() {
  std::unique_ptr<uint8_t[]> buffer = TakeBlock();
  if (!buffer) return nullptr;
  // If recording the node fails, the buffer goes back to the pool instead of being lost.
  try {
    blocks_.push_back(std::make_unique<Block>());
  } catch (const std::bad_alloc&) {
    GiveBlock(std::move(buffer));
    return nullptr;
  }
  blocks_.back()->buffer = std::move(buffer);
  return blocks_.back().get();
}

// Sets the file's length by moving the pointer to `size` and ending the file there. Each failure
// closes the handle before throwing, so file_ is set only on success.
void Pipe::CreateScratchFile(int64_t size) {
  HANDLE h = px::CreatePrivateScratchFile();
  if (h == INVALID_HANDLE_VALUE) throw PipeAllocError("Can not create temp file");
  LARGE_INTEGER at;
  at.QuadPart = size;
  if (!SetFilePointerEx(h, at, nullptr, FILE_BEGIN)) {
    CloseHandle(h);
    throw PipeAllocError("Set file pointer error");
  }
  if (!SetEndOfFile(h)) {
    CloseHandle(h);
    throw PipeAllocError("DISK_FULL:Set End of File Error");
  }
  file_ = h;
}

// The new block is empty, so it adds 2 MiB to both total_ and free_; data_ does not change.
bool Pipe::InsertBlockAfter(Block* at) {
  Block* node = AddBlock();
  if (!node) return false;
  node->next = at->next;
  at->next = node;
  total_ += kBlockSize;
  free_ += kBlockSize;
  peakTotal_ = std::max(peakTotal_, total_);
  return true;
}

bool Pipe::Reset() {
  px::MutexLock lock(mutex_);
  pageCount_ = 0;
  waitPage_ = 0;
  closed_ = false;
  FreeStorage();
  total_ = free_ = data_ = 0;
  try {
    // File mode is chosen when the rounded minimum does not fit the memory limit. The whole file
    // acts as one block of maximumSize_ bytes: Move wraps offsets there and never follows `next`,
    // and ring_ stays null.
    if (minimumSize_ > memoryLimit_ && maximumSize_ != 0) {
      fileMode_ = true;
      minimumSize_ = maximumSize_;
      blockSize_ = maximumSize_;
      CreateScratchFile(maximumSize_);
      total_ = free_ = maximumSize_;
      peakTotal_ = std::max(peakTotal_, total_);
    } else {
      // The memory maximum is capped at the memory limit but never below the minimum. Example:
      // minimum 4 MiB, maximum 64 MiB and limit 16 MiB give 16 MiB.
      maximumSize_ = std::min(maximumSize_, std::max(memoryLimit_, minimumSize_));
      blockSize_ = kBlockSize;
      ring_ = AddBlock();
      if (!ring_) throw std::bad_alloc();
      ring_->next = ring_;
      total_ = free_ = kBlockSize;
      // The ring starts as one block linked to itself. The do-while always adds at least one more
      // block; for a 6 MiB minimum the total goes 2, 4, 6, which makes three blocks.
      do {
        if (!InsertBlockAfter(ring_)) throw std::bad_alloc();
      } while (total_ < minimumSize_);
    }
  } catch (const std::bad_alloc&) {
    FreeStorage();
    total_ = free_ = 0;
    throw PipeAllocError("Can not allocate memory");
  } catch (...) {
    FreeStorage();
    total_ = free_ = 0;
    throw;
  }
  read_ = write_ = Position{ring_, 0};
  readWaitSize_ = writeWaitSize_ = 0;
  LogMessage(1, "Pipe=%p Reset Total=%lld Free=%lld Data=%lld", static_cast<void*>(this),
             static_cast<long long>(total_), static_cast<long long>(free_), static_cast<long long>(data_));
  return true;
}

void Pipe::LogCounters(const char* what) {
  LogMessage(1, "Pipe=%p %s Total=%lld Free=%lld Data=%lld", static_cast<void*>(this), what,
             static_cast<long long>(total_), static_cast<long long>(free_), static_cast<long long>(data_));
}

bool Pipe::WriteBlockHoldsDataAhead() const {
  // Unread bytes from the read offset to the block's end, in the block the
  // writer fills: the read offset is ahead, or level with a full ring.
  return read_.block == write_.block && data_ > 0 && read_.offset >= write_.offset;
}

// Adds one block per pass after the write block until no growth is needed, the maximum is reached,
// or allocation fails (Write then waits). When the next block is the reader's block, the pipe
// grows as soon as the write block's remainder cannot take the bytes. This is checked with <=, so
// even an exact fit that would carry the writer into the reader's block adds a block.
void Pipe::GrowFor(int64_t size) {
  while (!fileMode_ && total_ < maximumSize_) {
    if (WriteBlockHoldsDataAhead()) {
      if (size > free_)
        LogMessage(1, "Pipe=%p write & read in same block, Write offset %lld Read offset %lld data size %lld",
                   static_cast<void*>(this), static_cast<long long>(write_.offset),
                   static_cast<long long>(read_.offset), static_cast<long long>(size));
      return;
    }
    bool grow;
    if (write_.block->next == read_.block && read_.block != write_.block)
      grow = blockSize_ - write_.offset <= size;
    else
      grow = size > free_;
    if (!grow || !InsertBlockAfter(write_.block)) return;
    LogCounters("Write graw size");
  }
}

// Moves at most up to the block's end at a time, and in file mode at most kFileChunk, because the
// counts are DWORDs. With a null buffer or source it only advances `pos`. Example: offset 1.5 MiB,
// size 1 MiB: 0.5 MiB goes here, then 0.5 MiB from offset 0 of the next block.
bool Pipe::Move(Position& pos, uint8_t* buffer, const uint8_t* source, int64_t size, bool toStorage) {
  bool ok = true;
  while (size > 0) {
    int64_t n = std::min(size, blockSize_ - pos.offset);
    if (fileMode_) n = std::min(n, kFileChunk);
    if (toStorage ? source != nullptr : buffer != nullptr) {
      if (fileMode_) {
        // The offset travels in the OVERLAPPED structure as low and high 32-bit halves, so reader
        // and writer each name their own position.
        std::lock_guard<std::mutex> lock(fileLock_);
        OVERLAPPED ov{};
        ov.Offset = static_cast<DWORD>(pos.offset);
        ov.OffsetHigh = static_cast<DWORD>(static_cast<uint64_t>(pos.offset) >> 32);
        DWORD done = 0;
        BOOL moved = toStorage ? WriteFile(file_, source, static_cast<DWORD>(n), &done, &ov)
                               : ReadFile(file_, buffer, static_cast<DWORD>(n), &done, &ov);
        // The failure is only noted: the loop goes on, so `pos` still advances by the full size.
        if (!moved || done != static_cast<DWORD>(n)) {
          LogMessage(1, "Pipe=%p file %s at offset %lld size=%lld failed, error %lu", static_cast<void*>(this),
                     toStorage ? "Write" : "Read", static_cast<long long>(pos.offset), static_cast<long long>(n),
                     static_cast<unsigned long>(GetLastError()));
          ok = false;
        }
      } else if (toStorage) {
        std::memcpy(pos.block->buffer.get() + pos.offset, source, static_cast<size_t>(n));
      } else {
        std::memcpy(buffer, pos.block->buffer.get() + pos.offset, static_cast<size_t>(n));
      }
    }
    if (source) source += n;
    if (buffer) buffer += n;
    size -= n;
    pos.offset += n;
    if (pos.offset == blockSize_) {
      pos.offset = 0;
      if (!fileMode_) pos.block = pos.block->next;
    }
  }
  return ok;
}

bool Pipe::Write(uint32_t size, const void* source) {
  const int64_t need = size;
  Position at;
  {
    px::MutexLock lock(mutex_);
    for (;;) {
      if (closed_) return false;
      GrowFor(need);
      if (need <= free_) break;
      // This is the most the storage could ever hold, counting a total that Enlarge took past the
      // maximum. A larger write would wait forever, so it fails at once.
      int64_t capacity = fileMode_ ? total_ : std::max(maximumSize_, total_);
      if (need > capacity) {
        LogMessage(1, "Pipe=%p Write size=%lld can never fit in %lld", static_cast<void*>(this),
                   static_cast<long long>(need), static_cast<long long>(capacity));
        return false;
      }
      // Tells Read and DecreasePageCount how much room this writer needs before they wake it.
      // After each wake the loop checks closed_ again and tries to grow.
      writeWaitSize_ = need;
      writeReady_.wait(lock.Native());
    }
    at = write_;
  }
  // The bytes are accounted even when the scratch file failed them, so the
  // ring stays whole; the caller learns of the failure.
  const bool moved = Move(at, nullptr, static_cast<const uint8_t*>(source), need, true);
  bool wake;
  {
    px::MutexLock lock(mutex_);
    // Counters change only after the copy, so the reader never sees bytes before they are written.
    data_ += need;
    free_ -= need;
    write_ = at;
    peakData_ = std::max(peakData_, data_);
    // Wakes the reader only once its whole request is there, and clears the wait so later writes
    // do not notify again.
    wake = readWaitSize_ != 0 && data_ >= readWaitSize_;
    if (wake) readWaitSize_ = 0;
  }
  if (wake) readReady_.notify_all();
  return moved;
}

// Releases the writer when its requested room is free, when the pipe is empty (more waiting gains
// nothing), or when a page wait is set and the page count has dropped to waitPage_ or below. Both
// waits are then cleared, and the caller notifies after releasing the lock.
bool Pipe::ReleaseWriterLocked() {
  if (writeWaitSize_ == 0 && waitPage_ == 0) return false;
  bool room = free_ >= writeWaitSize_ || data_ == 0;
  bool pages = waitPage_ != 0 && pageCount_ <= waitPage_;
  if (!room && !pages) return false;
  writeWaitSize_ = 0;
  waitPage_ = 0;
  return true;
}

bool Pipe::Read(uint32_t size, void* destination) {
  const int64_t need = size;
  Position at;
  {
    px::MutexLock lock(mutex_);
    while (need > data_) {
      if (closed_) return false;
      if (nonBlockingRead_) {
        LogMessage(1, "Not enough data for read package header!!");
        return false;
      }
      readWaitSize_ = need;
      readReady_.wait(lock.Native());
    }
    at = read_;
  }
  const bool moved = Move(at, static_cast<uint8_t*>(destination), nullptr, need, false);
  bool wake;
  {
    px::MutexLock lock(mutex_);
    // Free space grows only after the copy out, so the writer never overwrites bytes that are
    // still being read.
    free_ += need;
    data_ -= need;
    read_ = at;
    wake = ReleaseWriterLocked();
  }
  if (wake) writeReady_.notify_all();
  return moved;
}

// Returns at once for size 0, when the pipe is closed, or when it holds no data; otherwise waits
// until `size` bytes are free.
void Pipe::WaitFree(int64_t size) {
  px::MutexLock lock(mutex_);
  while (!closed_ && size != 0 && size > free_ && data_ > 0) {
    writeWaitSize_ = size;
    writeReady_.wait(lock.Native());
  }
}

void Pipe::WaitFreeAndPageCount(int64_t size, uint32_t page) {
  px::MutexLock lock(mutex_);
  // Returns once the page count is at or below `page`, in addition to WaitFree's conditions for
  // returning.
  while (!closed_ && size != 0 && size > free_ && data_ > 0 && pageCount_ > page) {
    writeWaitSize_ = size;
    waitPage_ = page ? page : 0;
    writeReady_.wait(lock.Native());
  }
}

bool Pipe::IsHighUsage() {
  px::MutexLock lock(mutex_);
  // Free bytes plus the growth still allowed (maximum minus total) are compared with the minimum.
  // Example: maximum 16, total 16, free 3 and minimum 4 MiB give 3 < 4, so usage is high.
  bool high = free_ + maximumSize_ - total_ < minimumSize_ ||
              (maximumPageCount_ != 0 && pageCount_ >= maximumPageCount_);
  LogMessage(1, "Pipe=%p <==IsHighUsage ret=%d", static_cast<void*>(this), high ? 1 : 0);
  return high;
}

void Pipe::WaitLowUsage() {
  int64_t s;
  bool pageLimit;
  {
    px::MutexLock lock(mutex_);
    // Waits for the larger of (maximum minus minimum) and the minimum, capped at the storage held.
    // Example: minimum 4 and maximum 16 MiB give 12 MiB, cut to 8 MiB when total_ is 8 MiB.
    s = std::min(std::max(maximumSize_ - minimumSize_, minimumSize_), total_);
    pageLimit = maximumPageCount_ != 0 && pageCount_ >= maximumPageCount_;
  }
  if (s == 0) return;
  if (pageLimit)
    WaitFreeAndPageCount(s, 1);
  else
    WaitFree(s);
}

bool Pipe::IsBufferFull(int64_t size) {
  px::MutexLock lock(mutex_);
  return size > free_;
}

bool Pipe::Enlarge() {
  px::MutexLock lock(mutex_);
  bool ok = !fileMode_ && !WriteBlockHoldsDataAhead() && InsertBlockAfter(write_.block);
  if (ok) LogCounters("Graw size");
  LogMessage(1, "Pipe=%p  <==Enlarge buffer ret=%d", static_cast<void*>(this), ok ? 1 : 0);
  return ok;
}

void Pipe::SetMaximumPageCount(uint32_t count) {
  px::MutexLock lock(mutex_);
  maximumPageCount_ = count;
  LogMessage(1, "Pipe=%p SetMaximumPageCount=%u", static_cast<void*>(this), count);
}

void Pipe::IncreasePageCount() {
  px::MutexLock lock(mutex_);
  ++pageCount_;
  LogMessage(1, "Pipe=%p IncreasePageCount after=%u", static_cast<void*>(this), pageCount_);
}

void Pipe::DecreasePageCount() {
  bool wake;
  {
    px::MutexLock lock(mutex_);
    // The count never goes below zero. Lowering it can release a writer in WaitFreeAndPageCount.
    if (pageCount_ > 0) --pageCount_;
    LogMessage(1, "Pipe=%p DecreasePageCount after=%u", static_cast<void*>(this), pageCount_);
    wake = ReleaseWriterLocked();
  }
  if (wake) writeReady_.notify_all();
}

uint32_t Pipe::PageCount() {
  px::MutexLock lock(mutex_);
  return pageCount_;
}

void Pipe::SetNonBlockingRead(bool on) {
  px::MutexLock lock(mutex_);
  nonBlockingRead_ = on;
}

void Pipe::Close() {
  {
    px::MutexLock lock(mutex_);
    closed_ = true;
  }
  // Notifies after the lock is released; every waiter checks closed_ again and returns false or
  // stops waiting.
  readReady_.notify_all();
  writeReady_.notify_all();
}

bool Pipe::IsClosed() {
  px::MutexLock lock(mutex_);
  return closed_;
}

int64_t Pipe::Total() {
  px::MutexLock lock(mutex_);
  return total_;
}
int64_t Pipe::Free() {
  px::MutexLock lock(mutex_);
  return free_;
}
int64_t Pipe::Data() {
  px::MutexLock lock(mutex_);
  return data_;
}
