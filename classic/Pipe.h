// The buffering pipes between a scan job's threads: single-writer,
// single-reader byte queues with blocking reads and writes, carrying a
// stream of packets (a 28-byte header, then its payload).
//
// A pipe keeps its bytes in 2 MiB memory blocks linked in a ring, added as
// it fills up to its maximum.  When the job's minimum would not fit in the
// share of physical memory a pipe may use, the pipe keeps its bytes in one
// nameless private scratch file used as a ring instead.  Bytes are copied
// outside the lock: the writer copies only into free space and the reader
// only out of written data.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/threadsafety.h"
#include "platform/wintypes.h"

// Packet types of the job's byte streams.
enum PacketType : uint32_t {
  kPacketImage = 0,        // dwSize bytes of image lines
  kPacketEndOfFile = 1,    // the reader ends the page and reports end of file
  kPacketEndOfPage = 2,
  kPacketEndOfJob = 3,     // lStatusLong carries the job's final error
  kPacketImageInfo = 5,    // page geometry and the two quantisation tables
  kPacketMicr = 6,         // 12-byte record, then 80 recognised characters
};

#pragma pack(push, 1)
struct PacketHeader {
  uint32_t Type;
  uint8_t bADFStatus;  // bit 0: paper present
  uint8_t reserved1[3];
  uint32_t dwSize;           // payload bytes
  uint32_t dwEffectiveSize;  // payload bytes that are image data
  int32_t lStatusLong;       // an error ends the page for the reader
  int32_t lMessageStatusLong;
  uint8_t blJobFinished;
  uint8_t blLastImagePacket;
  uint8_t reserved2[2];
};
#pragma pack(pop)
static_assert(sizeof(PacketHeader) == 28, "the packet header is 28 bytes in the stream");

// A multi-feed or skew of a duplex sheet's front side handed on to its rear
// side, raised when the rear side ends: as a message, or as the page's error.
struct ForwardedCode {
  int32_t code = 0;
  bool isMessage = false;
};

// The payload of an image-information packet, 150 bytes.
#pragma pack(push, 1)
struct ImageInfoPayload {
  uint32_t width;
  uint32_t height;
  uint32_t imageSize;
  uint16_t restartInterval;
  uint32_t bytesPerLine;
  uint32_t scanMode;
  uint8_t lumaTable[64];
  uint8_t chromaTable[64];
};
#pragma pack(pop)
static_assert(sizeof(ImageInfoPayload) == 150, "the image information is 150 bytes");

// What a pipe takes from the job's pipe settings.
struct PipeSettings {
  uint32_t memoryDivider = 2;     // PipeMemoryUsageDivider (2 or 4)
  int64_t hardLimit = INT64_MAX;  // PipeDiskModeHardLimit
};

// Storage that could not be set up.  The job engine answers -2006 for it;
// a text beginning "DISK_FULL" means the scratch file found no room.
class PipeAllocError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class Pipe {
 public:
  static constexpr int64_t kBlockSize = 0x200000;

  // Measures the memory limit once, then Allocate(minimum, maximum); throws
  // PipeAllocError.
  Pipe(const PipeSettings& settings, int64_t minimum, int64_t maximum);
  ~Pipe();
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;

  // Rounds both sizes up to the next 2 MiB block (an exact multiple gains
  // one more) and resets; throws PipeAllocError.
  void Allocate(int64_t minimum, int64_t maximum);
  // Frees all storage and sets the pipe up empty; throws PipeAllocError.
  // Also reopens a closed pipe.  No reader or writer may be at work.
  bool Reset() EXCLUDES(mutex_);

  // Appends `size` bytes, waiting while there is no room; a null source
  // reserves the bytes without copying.  False, at once, when the pipe could
  // never hold `size` bytes (the caller answers -2006) or when it is closed;
  // false too when the scratch file failed the bytes.
  bool Write(uint32_t size, const void* source);
  // Removes `size` bytes, waiting until that many are there; a null
  // destination discards them.  False when non-blocking and too few bytes
  // are there (the pipe is then unchanged), when the pipe is closed, or when
  // the scratch file failed the bytes.
  bool Read(uint32_t size, void* destination);

  void WaitFree(int64_t size);
  void WaitFreeAndPageCount(int64_t size, uint32_t page);
  bool IsHighUsage();
  void WaitLowUsage();
  // True when `size` bytes would not fit in the free bytes now.  The reader
  // frees bytes while the producer asks, so the count is read under the
  // lock.
  bool IsBufferFull(int64_t size);
  // Adds one block after the write position, past the maximum if need be.
  // False when memory runs out, in file mode, or while the block being
  // written still holds unread bytes after the write position (a new block
  // there would cut them off; the writer then waits for the reader).
  bool Enlarge();

  void SetMaximumPageCount(uint32_t count);
  void IncreasePageCount();
  void DecreasePageCount();
  uint32_t PageCount();

  void SetNonBlockingRead(bool on);
  // Wakes every waiting reader and writer and makes later reads and writes
  // fail, so that no thread of the job stays blocked on a peer that ended.
  void Close();
  bool IsClosed();

  // Frees the storage blocks kept for later pipes (freed pipes keep up to
  // 256 MiB of blocks for the next job).
  static void ReleasePool();

  // High-water marks of the pipes destroyed since the last call, for
  // benchmarks: the pipe whose storage came nearest its maximum (its peak
  // storage, its peak of unread bytes and its maximum), and how many pipes
  // ever held more storage than their maximum (Enlarge may).
  struct HighWater {
    int64_t peakTotal = 0;
    int64_t peakData = 0;
    int64_t maximum = 0;
    uint64_t overMaximum = 0;
  };
  static HighWater TakeHighWater();

  // For the job engine, tests and logs.
  bool IsFileMode() const { return fileMode_; }
  int64_t Total();
  int64_t Free();
  int64_t Data();
  int64_t MaximumSize() const { return maximumSize_; }
  int64_t MinimumSize() const { return minimumSize_; }
  int64_t MemoryLimit() const { return memoryLimit_; }

 private:
  // A block of the ring.  Its buffer comes from the pool of kept blocks
  // and goes back to it when the ring is freed.
  struct Block {
    Block* next = nullptr;  // the next block of the ring
    std::unique_ptr<uint8_t[]> buffer;
  };
  struct Position {
    Block* block = nullptr;
    int64_t offset = 0;
  };

  void FreeStorage() REQUIRES(mutex_);
  void CreateScratchFile(int64_t size) REQUIRES(mutex_);
  // A new block, owned by blocks_ and not yet linked; null when memory
  // runs out.
  Block* AddBlock() REQUIRES(mutex_);
  bool InsertBlockAfter(Block* at) REQUIRES(mutex_);
  // The growth loop of Write, under the lock.
  void GrowFor(int64_t size) REQUIRES(mutex_);
  // True when the write block holds unread bytes after the write offset.
  bool WriteBlockHoldsDataAhead() const REQUIRES(mutex_);
  // Copies between a buffer and the storage from `pos`, which it advances;
  // false when the scratch file failed a read or write.
  bool Move(Position& pos, uint8_t* buffer, const uint8_t* source, int64_t size, bool toStorage);
  // Under the lock: releases a waiting writer when its room is there.
  bool ReleaseWriterLocked() REQUIRES(mutex_);
  void LogCounters(const char* what) REQUIRES(mutex_);

  // The pipe's lock: one writer thread and one reader thread, and the job
  // engine's questions from the client's thread.  Bytes are copied out of
  // it (Move), between positions taken under it.
  px::Mutex mutex_;
  std::condition_variable readReady_;   // waited on with mutex_
  std::condition_variable writeReady_;  // waited on with mutex_
  // Orders the calls on the scratch file's handle; it guards no member.
  std::mutex fileLock_;

  // The ring's blocks, in the order they were added: they are owned here,
  // and linked into the ring by `next`, starting at ring_.  A block stays
  // where it is until the ring is freed, so positions and the readers' and
  // writers' copies of them stay valid.  A block is linked in only after
  // the write block, and not while that block holds unread bytes ahead of
  // the write offset: no reader walks the link being changed.
  std::vector<std::unique_ptr<Block>> blocks_ GUARDED_BY(mutex_);
  Block* ring_ GUARDED_BY(mutex_) = nullptr;
  int64_t total_ GUARDED_BY(mutex_) = 0;
  int64_t free_ GUARDED_BY(mutex_) = 0;
  int64_t data_ GUARDED_BY(mutex_) = 0;
  // The storage's layout: set by the constructor and Reset, while no reader
  // or writer is at work, and read without the lock while they are (Move,
  // the size accessors).
  int64_t requestedMinimum_ = 0;
  int64_t maximumSize_ = 0;
  int64_t minimumSize_ = 0;
  int64_t blockSize_ = kBlockSize;
  uint32_t memoryDivider_ = 2;
  int64_t hardLimit_ = INT64_MAX;
  int64_t memoryLimit_ = 0;
  HANDLE file_ = nullptr;
  bool fileMode_ = false;
  // The reader's and the writer's positions and waits.
  Position read_ GUARDED_BY(mutex_);
  Position write_ GUARDED_BY(mutex_);
  int64_t readWaitSize_ GUARDED_BY(mutex_) = 0;
  int64_t writeWaitSize_ GUARDED_BY(mutex_) = 0;
  uint32_t waitPage_ GUARDED_BY(mutex_) = 0;
  uint32_t maximumPageCount_ GUARDED_BY(mutex_) = 0;
  uint32_t pageCount_ GUARDED_BY(mutex_) = 0;
  bool nonBlockingRead_ GUARDED_BY(mutex_) = false;
  bool closed_ GUARDED_BY(mutex_) = false;
  int64_t peakTotal_ GUARDED_BY(mutex_) = 0;  // storage and unread bytes at their highest
  int64_t peakData_ GUARDED_BY(mutex_) = 0;
};
