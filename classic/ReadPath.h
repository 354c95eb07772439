// The application read path: the read state of a page, the reader that turns
// the read pipes' packets into client-sized buffers (ReadScanInternal), the
// status list of the client's callback, and the AP thread that hands a page
// to the callback.  The scan exports (HXStartScan and friends) drive it.
#pragma once

#include <atomic>
#include <cstdint>
#include <thread>

#include "PX480n.h"
#include "Pipe.h"
#include "platform/wintypes.h"

struct DeviceContext;
struct ScanJob;

// The image of a page as the client received it: its pixels per line, lines,
// bytes (a JPEG page: the file's), bytes per line of its lines, the window's
// mode bits of its mode, and a JPEG page's restart interval.
struct PageImage {
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t size = 0;
  uint32_t bytesPerLine = 0;
  uint32_t scanMode = 0;  // the window's mode bits (WindowModeBits)
  uint16_t jpegDri = 0;
};

// What the read path keeps between packets and between the two sides of a
// duplex sheet.  The job's `pageStage` or `continuousStage` and `bytesLeft`
// (ScanJob.h) are the reader's stage and the bytes of the current packet not
// handed out yet.
//
// Threads: the page's AP thread owns the state while it reads the page; the
// thread in the device's job turn (DeviceContext::jobTurn) sets it before it
// starts that thread (StartScanExport) and reads and clears it after it has
// joined it (the start and the join order the two); the job's IO thread
// reads `noCallback`, which only that thread in the turn writes.  Only `stop` (raised
// by the thread that ends the page), `apThread` (read by any thread to
// tell the page's own) and `reading` (read by any page's callback that
// would end this page) are shared while the page is read: atomic.
struct ReadState {
  uint32_t curType = kPacketEndOfPage;  // the type of the last packet read
  bool eopPadding = false;
  bool zeroFill = false;
  bool messageFlag = false;
  int32_t message = 0;
  bool shortOfData = false;
  bool firstReadBlocks = false;
  uint64_t rearBytes = 0;   // front bytes of this sheet: a rear side without headers has as many
  bool fromRear = false;    // the bytes left come from the rear read pipe
  bool rearSide = false;    // the page being read is a rear side
  bool frontSide = false;   // the page being read is a front side the client started
  bool rearPending = false; // the front side ended; its rear side is read next
  // Held by the read path for the rear side it reads next, raised when
  // that side ends (RaiseForwarded).
  ForwardedCode rearSideCode;
  ImageInfoPayload info{};
  bool haveInfo = false;
  uint64_t pageDelivered = 0;  // bytes of this page handed to the client
  // A page the device cut with an end of file: the next page owes the rest
  // of its lines.  Kept from page to page, cleared at a page's end.
  bool partial = false;
  uint32_t linesDelivered = 0;

  bool packetMode = true;
  bool noCallback = false;  // HXStartRead without a callback
  uint32_t blockSize = 0;
  ReadCallback callback = nullptr;
  uintptr_t clientData = 0;
  int32_t* handle = nullptr;
  std::atomic<bool> stop{false};
  std::atomic<std::thread::id> apThread{};
  // The page's AP thread is started and has not made its last call of the
  // client yet: set by the thread that starts it, cleared by the AP thread
  // as it ends.  Whoever joins it meanwhile may wait for the client's
  // callback (CallbackWouldWaitForReader).
  std::atomic<bool> reading{false};
};

// The request of one ReadScanInternal call.
struct ReadRequest {
  uint8_t* pBuffer = nullptr;
  uint8_t* pBufferRear = nullptr;
  uint32_t dwBufferSize = 0;
  uint32_t dwEffectiveSize = 0;  // out: image bytes in the buffer
  bool blEOP = false;
  bool blEOF = false;
  int32_t lStatusLong = 0;
  int32_t lMessageLong = 0;
};

// Fills the request's buffer: 1 on success, 0 on an error or a message.
int ReadScanInternal(DeviceContext& c, ReadRequest& r);
// Discards the bytes left of the current packet.
void ReadScanWithdrawBuffer(DeviceContext& c);
// Up to six codes from a status, a message and the page's end flags;
// combined codes expand through their table.
HXStatusList BuildStatusList(int32_t status, int32_t message, bool eop, bool eof);
// The rear read pipe carries packets (else bare bytes, as many as the front).
bool RearReadPipeHasHeaders(const ScanJob& j);
// Resets the read state for a new page (or the rear side of a sheet).
void ResetReadStateForPage(DeviceContext& c, bool rearSide);
// The AP thread; `arg` is the DeviceContext.
unsigned WINAPI ApReadThread(void* arg);
// The calling thread is a page's AP thread (of any device): the client's
// callback runs on it, and a thread that ends a job waits for it, so it
// never waits for a lock such a thread may hold (the driver lock, a job's
// turn).
bool OnApReadThread();
// The calling thread is the AP thread of the context's own page: a call
// there that could only go on once the page ends is refused.
bool OnOwnPageThread(const DeviceContext& c);
// The calling thread is a page's AP thread (of any device, the context's
// own or another's) and the context's page is still being read: ending
// that page or its job would wait for its AP thread, whose callback may be
// waiting for the caller's page in turn (two scanners whose callbacks end
// each other's pages).  Such a call is refused.
bool CallbackWouldWaitForReader(const DeviceContext& c);
