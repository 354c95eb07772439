// The PX480n's TWAIN data source: the TWAIN side of DS_Entry (states,
// identity, capabilities, the settings block, transfers, page information),
// over a ScanBackend that reaches the scanner.  One application at a time;
// a second one is told TWCC_MAXCONNECTIONS.
//
// Threads: triplets come from the application's thread, one at a time.
// After MSG_ENABLEDS the source reads the job's first side on a thread of
// its own and reports MSG_XFERREADY through the source-manager entry from
// there, as soon as the side's data begins; an image triplet or a pending
// transfers call that comes before the side is whole waits for it.
// Everything the two share is under one lock, and the thread is joined
// before the job ends.
#pragma once

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ScanBackend.h"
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
  TW_UINT16 Fail(TW_UINT16 condition) {
    condition_ = condition;
    return TWRC_FAILURE;
  }
  TW_UINT16 Identity(std::unique_lock<std::mutex>& hold, pTW_IDENTITY origin, TW_UINT16 msg, TW_MEMREF data);
  TW_UINT16 Capability(TW_UINT16 msg, TW_CAPABILITY* cap);
  TW_UINT16 SetCapability(TW_CAPABILITY* cap);
  TW_UINT16 Answer(TW_CAPABILITY* cap, TW_UINT16 msg);
  TW_UINT16 UserInterface(std::unique_lock<std::mutex>& hold, TW_UINT16 msg, TW_MEMREF data);
  TW_UINT16 ImageInfo(TW_IMAGEINFO* info);
  TW_UINT16 Layout(TW_UINT16 msg, TW_IMAGELAYOUT* layout);
  TW_UINT16 MemoryTransfer(TW_IMAGEMEMXFER* xfer);
  TW_UINT16 PageInfo(PXDS_PAGEINFO* block);
  TW_UINT16 PendingTransfers(std::unique_lock<std::mutex>& hold, TW_UINT16 msg, TW_PENDINGXFERS* pending);
  TW_UINT16 CustomData(TW_UINT16 msg, TW_CUSTOMDSDATA* data);
  TW_UINT16 Response(TW_UINT16 dat, TW_UINT16 msg, const TW_ELEMENT8* table);
  TW_HANDLE Allocate(size_t bytes);
  TW_HANDLE Container(TW_UINT16 conType, TW_UINT16 type, const std::vector<std::vector<uint8_t>>& items,
                      TW_UINT32 current);
  TW_UINT16 Validate(const DsScanSettings& s);
  // Takes the side the backend read (or its failure) as the one to transfer.
  void TakeSide(TW_UINT16 cc, bool endOfJob, DsSide side);
  void StopReader(std::unique_lock<std::mutex>& hold);
  void ReadFirstSide();
  // Reads the side an ended transfer left pending, now that the
  // application asks for it.
  void ReadNextSide();
  // Until the side being read is whole (or the reading ended without it).
  void AwaitSide(std::unique_lock<std::mutex>& hold);
  uint32_t PaddedRow() const { return (side_.bytesPerRow + 3) / 4 * 4; }

  std::unique_ptr<ScanBackend> backend_;
  mutable std::mutex lock_;
  std::condition_variable changed_;
  int state_ = 3;
  TW_IDENTITY app_{};
  TW_IDENTITY self_{};
  TW_ENTRYPOINT dsm_{};
  TW_UINT16 condition_ = TWCC_SUCCESS;
  DsScanSettings settings_;
  std::map<TW_UINT16, Kept> kept_;
  // The job.
  bool jobRunning_ = false;
  std::thread reader_;
  bool stopping_ = false;
  std::mutex backendLock_;  // the backend is called from one thread at a time
  bool sideReady_ = false;
  // A transfer ended and another may follow, not yet read: its sheet stays
  // in the feeder until the application asks for the side.
  bool sideFollows_ = false;
  TW_UINT16 sideError_ = TWCC_SUCCESS;
  DsSide side_;
  size_t sent_ = 0;  // bytes of side_ transferred (raw rows or JPEG stream)
  uint32_t rowsSent_ = 0;
};
