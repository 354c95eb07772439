// The PX480n's TWAIN data source: the TWAIN side of DS_Entry (states,
// identity, capabilities, the settings block, transfers, page information),
// over a ScanBackend that reaches the scanner.  One application at a time;
// a second one is told TWCC_MAXCONNECTIONS.
//
// Threads: triplets come from the application's thread, one at a time.
// After MSG_ENABLEDS the source reads the job's first side on a thread of
// its own and reports MSG_XFERREADY through the source-manager entry from
// there, as soon as the side's data begins; each later side is read on
// such a thread from the application's first image triplet for it.  The
// side is transferred as it arrives: a memory transfer hands the rows that
// have come and waits only when none has; the side's length is told
// (ImageLength) once it is whole, -1 until then.  A JPEG stream is handed
// the same way, its bytes as they come, once its header has told its
// lines.  What the application's calls share is under lock_, the backend
// under backendLock_ (which the reader holds while it reads), the side
// arriving under rowsLock_, taken in that order; the thread is joined
// before the side is ended.  A side whose transfer, or job, ends while it
// still comes is not read on: the reader gives it up between the
// scanner's blocks and the job ends there.
#pragma once

#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ScanBackend.h"
#include "platform/threadsafety.h"
#include "twain/PxTwain.h"

class PX480nDataSource {
 public:
  explicit PX480nDataSource(std::unique_ptr<ScanBackend> backend);
  ~PX480nDataSource();
  PX480nDataSource(const PX480nDataSource&) = delete;
  PX480nDataSource& operator=(const PX480nDataSource&) = delete;

  TW_UINT16 Entry(pTW_IDENTITY origin, TW_UINT32 dg, TW_UINT16 dat, TW_UINT16 msg, TW_MEMREF data);

  int State() const;
  DsScanSettings Settings() const;
  static void FillIdentity(TW_IDENTITY* identity);

 private:
  struct Kept {
    TW_UINT16 type = 0;
    std::vector<uint8_t> item;
  };
  TW_UINT16 Fail(TW_UINT16 condition) REQUIRES(lock_) {
    condition_ = condition;
    return TWRC_FAILURE;
  }
  TW_UINT16 Identity(pTW_IDENTITY origin, TW_UINT16 msg, TW_MEMREF data) REQUIRES(lock_);
  TW_UINT16 Capability(TW_UINT16 msg, TW_CAPABILITY* cap) REQUIRES(lock_);
  TW_UINT16 SetCapability(TW_CAPABILITY* cap) REQUIRES(lock_);
  TW_UINT16 Answer(TW_CAPABILITY* cap, TW_UINT16 msg) REQUIRES(lock_);
  TW_UINT16 UserInterface(TW_UINT16 msg, TW_MEMREF data) REQUIRES(lock_);
  TW_UINT16 ImageInfo(TW_IMAGEINFO* info) REQUIRES(lock_);
  TW_UINT16 Layout(TW_UINT16 msg, TW_IMAGELAYOUT* layout) REQUIRES(lock_);
  TW_UINT16 MemoryTransfer(TW_IMAGEMEMXFER* xfer) REQUIRES(lock_);
  TW_UINT16 PageInfo(PXDS_PAGEINFO* block) REQUIRES(lock_);
  TW_UINT16 PendingTransfers(TW_UINT16 msg, TW_PENDINGXFERS* pending) REQUIRES(lock_);
  TW_UINT16 CustomData(TW_UINT16 msg, TW_CUSTOMDSDATA* data) REQUIRES(lock_);
  TW_UINT16 Response(TW_UINT16 dat, TW_UINT16 msg, const TW_ELEMENT8* table) REQUIRES(lock_);
  TW_HANDLE Allocate(size_t bytes) REQUIRES(lock_);
  TW_HANDLE Container(TW_UINT16 conType, TW_UINT16 type, const std::vector<std::vector<uint8_t>>& items,
                      TW_UINT32 current) REQUIRES(lock_);
  TW_UINT16 Validate(const DsScanSettings& s) REQUIRES(lock_);
  // The reader: reads a side (the job's first, which it announces, or the
  // next one) and leaves it in in_.
  void ReadSide(bool first) EXCLUDES(lock_, backendLock_, rowsLock_);
  void SideBegins(const DsSide& layout) EXCLUDES(rowsLock_);
  void MoreRows(const uint8_t* rows, size_t bytes) EXCLUDES(rowsLock_);
  void SideEnds(TW_UINT16 cc, bool endOfJob, DsSide side) EXCLUDES(rowsLock_);
  // Joins the reader; the source's lock is given up meanwhile (the reader's
  // announcement takes it).
  void StopReader() REQUIRES(lock_);
  // Starts reading the side an ended transfer left pending, now that the
  // application asks for it.
  void ReadNextSide() REQUIRES(lock_);
  // Until the side being read can be described (its layout known, a JPEG
  // stream's lines told by its header) or the reading ended without it.
  void AwaitSide() REQUIRES(lock_);
  bool SideDescribed() REQUIRES(lock_, rowsLock_);
  // The rows (the JPEG stream's bytes) of the side that have come.
  uint32_t RowsReady() REQUIRES(rowsLock_);
  bool SideInHand() EXCLUDES(rowsLock_);
  bool SideWhole() EXCLUDES(rowsLock_);
  // Forgets the side transferred (the reader is stopped).
  void DropSide() EXCLUDES(rowsLock_);
  static uint32_t PaddedRow(const DsSide& side) { return (side.bytesPerRow + 3) / 4 * 4; }

  // The backend is called from one thread at a time.
  const std::unique_ptr<ScanBackend> backend_ PT_GUARDED_BY(backendLock_);
  mutable px::Mutex lock_;
  px::Mutex backendLock_ ACQUIRED_AFTER(lock_);
  int state_ GUARDED_BY(lock_) = 3;
  TW_IDENTITY app_ GUARDED_BY(lock_){};
  TW_IDENTITY self_ GUARDED_BY(lock_){};
  TW_ENTRYPOINT dsm_ GUARDED_BY(lock_){};
  TW_UINT16 condition_ GUARDED_BY(lock_) = TWCC_SUCCESS;
  DsScanSettings settings_ GUARDED_BY(lock_);
  std::map<TW_UINT16, Kept> kept_ GUARDED_BY(lock_);
  // What the scanner offers, asked once it is open.
  std::vector<uint32_t> resolutions_ GUARDED_BY(lock_);
  // The job.
  bool jobRunning_ GUARDED_BY(lock_) = false;
  std::thread reader_ GUARDED_BY(lock_);
  bool stopping_ GUARDED_BY(lock_) = false;
  // The reader is to give up the side it reads (see SideProgress::Stopped).
  std::atomic<bool> stopRead_{false};
  // A transfer ended and another may follow, not yet read: its sheet stays
  // in the feeder until the application asks for the side.
  bool sideFollows_ GUARDED_BY(lock_) = false;
  // The side being read, as it arrives.
  struct Incoming {
    bool begun = false;  // its layout is known
    bool whole = false;  // the reading ended: every row is here, or `error` says why not
    TW_UINT16 error = TWCC_SUCCESS;
    DsSide side;  // its layout, and the rows so far; its lines once whole
  };
  px::Mutex rowsLock_ ACQUIRED_AFTER(lock_, backendLock_);
  std::condition_variable arrived_;  // in_ changed
  Incoming in_ GUARDED_BY(rowsLock_);
  size_t sent_ GUARDED_BY(rowsLock_) = 0;  // bytes of the side transferred (raw rows or JPEG stream)
  uint32_t rowsSent_ GUARDED_BY(rowsLock_) = 0;
};
