// The job fields of a device context: what BatchScan works out for a job
// (flags, sizes, pipes, buffers, threads) and what the job's threads share
// with the client's thread (cancel lock, start-scan event, background flags).
// The job engine (JobEngine.h) fills and frees them.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "DeviceJobState.h"
#include "HXThread.h"
#include "PX480n.h"
#include "Pipe.h"
#include "platform/threadsafety.h"

// The pipe sizing of one job (bytes), and the page count a batch job caches.
struct PipeSizes {
  int64_t m = 0;  // front IO minimum
  int64_t M = 0;  // front IO maximum
  int64_t S = 0;  // a rear pipe's size
  int64_t d = 0;  // a read or de-duplex pipe's minimum
  int64_t D = 0;  // and maximum
  uint32_t cachePages = 0;  // 0 when the job does not cache whole pages
};

// The pipe settings of a job.
struct JobPipeSettings {
  uint32_t memoryDivider = 2;
  int64_t hardLimit = 0x8000000;
  uint32_t pageRangeLow = 2;
  uint32_t pageRangeHigh = 4;
  int64_t disableThreshold = 0x8000000 - 0x100000;
};

// Pages and pipes larger than this are refused.
inline constexpr int64_t kJobByteLimit = 150000000000LL;

JobPipeSettings ComputePipeSettings(uint8_t cacheMode, uint32_t cacheSize, bool rearPresent);
// `cachePages`: the job caches whole pages (neither paged start nor an
// open-ended page).
PipeSizes ComputePipeSizes(int64_t pageBytes, int64_t apBytes, uint32_t ioBlockSize, bool cachePages,
                           bool deDuplex, const JobPipeSettings& settings);

// The job's topology, a bit set: which threads stand between the IO pipes
// and the read pipes, and which pipes the rear side has.
inline constexpr uint32_t kTopologyImageProcessing = 1;  // the image-processing thread runs the pipelines
inline constexpr uint32_t kTopologyDeDuplex = 2;         // the de-duplex thread splits an interleaved stream
inline constexpr uint32_t kTopologyRear = 4;             // the job has a rear side
inline constexpr uint32_t kTopologyAlternate = 8;        // the sides come in alternate reads

// Where the page-by-page reader stands in a sheet (the application read
// path, ReadPath.cpp).  The values are the numbers its log lines give.
enum class PageReadStage : uint32_t {
  kFront = 0,     // the front side's packets (a simplex page's)
  kRearNext = 4,  // the front side of a duplex sheet ended: its rear side is read next
  kRear = 5,      // the rear side's packets or bytes are being handed out
};

// Where the continuous reader stands in the stream of sheets.  It follows a
// page's end: kPageEnded right after it, then kNextPageFirst (or straight to
// kNextPageData on devices that send one packet more between pages) and back
// to kInPage with the next page's data.  The values are the numbers its log
// lines give.
enum class ContinuousReadStage : uint32_t {
  kInPage = 0,
  kPageEnded = 1,     // the last packet ended a page
  kNextPageFirst = 2,  // the first packet after the end came
  kNextPageData = 3,   // the next page's data have begun
};

// A JPEG job's quantisation tables, luminance and chrominance, in natural
// order.
struct QuantTables {
  std::array<uint8_t, 64> luma{};
  std::array<uint8_t, 64> chroma{};
};

// The threads: the client's thread runs the job's exports (BatchScan,
// StartPage, EndPage, EndJob) in the device's job turn
// (DeviceContext::jobTurn): "the client's thread" below is whichever of the
// client's threads holds that turn, and no export outside it reaches these
// members but through the locks named here.  The job's threads are the IO thread, the
// de-duplex and the image-processing thread (all three for the job), and
// the AP thread (ReadPath.h) for one page at a time.  Unless a member says
// otherwise it is written by the client's thread at job start, before the
// job's threads start, read by them while they run, and cleared by EndJob
// after it joined them.
struct ScanJob {
  // What the image-processing thread shares with the others: the cancel
  // flag under its lock, the IP thread's pipes and pipelines.
  DeviceJobState shared;

  bool jobStarted = false;  // the client's thread
  bool continuous = false;
  bool endless = false;
  bool pagedStart = false;
  bool rearPresent = false;
  bool deDuplex = false;
  bool alternateDuplex = false;
  bool jpeg = false;
  bool multifeedIsMessage = false;
  bool skewIsMessage = false;
  bool eopMarkCarry = false;
  bool readBack = false;  // the client sent an image for the device to process
  DuplexTransfer duplexTransferMode = DuplexTransfer::kSameRead;
  uint32_t topology = 0;  // kTopology bits
  uint32_t duplexChunk = 0;
  uint32_t ioBlockSize = 0;
  uint32_t ioReadUnit = 0;
  uint64_t deviceBytesPerLine = 0;
  int64_t pageBytes = 0;
  int64_t apBytes = 0;
  JobPipeSettings pipeSettings;
  PipeSizes sizes;

  // 16 blocks: front, rear, then the image area.  While the job runs the
  // IO thread writes its blocks and the image-processing thread its area.
  std::vector<uint8_t> ioBuffer;
  // The client's reads: the AP thread's while its page runs, the client's
  // thread's between pages.
  std::unique_ptr<uint8_t[]> apBuffer;
  size_t apBufferSize = 0;
  uint32_t apReadSize = 0;
  bool apBufferReduced = false;

  // The pipes lock themselves (Pipe.h); these pointers are set at job start.
  std::unique_ptr<Pipe> frontIO, rearIO, frontDeDuplex, rearDeDuplex, frontRead, rearRead;
  // Borrowed: the pipes each thread reads and writes.
  Pipe* frontReadPipe = nullptr;
  Pipe* rearReadPipe = nullptr;
  Pipe* deDuplexFrontOut = nullptr;
  Pipe* deDuplexRearOut = nullptr;
  // The owned pipes in the order EndJob frees them.
  std::array<std::unique_ptr<Pipe>*, 5> owned{};

  // The client's thread: it starts and joins the job's threads.
  HXThreadHolder ioThread, deDuplexThread, imageThread, readThread;
  bool lockHeld = false;  // the job holds the device lock from start to end
  std::unique_ptr<CImageProcess> frontPipeline, rearPipeline;

  // The page the client ended the flow at, for the IO thread to stop at
  // (it takes it once).
  uint32_t flowEndPage GUARDED_BY(shared.lock) = 0;
  // The rear sides started: the client's thread (the AP thread logs it
  // while the page it reads runs).
  uint32_t rearPageCounter = 0;

  // Made at job start, closed by EndJob: the client's threads set it, the
  // IO thread waits for it.
  HANDLE startScanEvent = nullptr;
  // The IO thread's end, against EndJob on the client's thread.
  px::Mutex backgroundLock;
  bool ioThreadFinished GUARDED_BY(backgroundLock) = false;

  ScanParameter parameters{};  // the model's adjusted parameters as sent
  ScanParameter client{};      // the client's parameters of the job
  uint8_t window[96] = {};
  // The quantisation tables: worked out at job start; the IO thread takes
  // the device's own in their place before it reads the first page, while
  // the client may read them (HXGeneralOperation).  Copied in and out whole
  // under the cancel lock.
  QuantTables quantTables GUARDED_BY(shared.lock);
  QuantTables QuantTablesCopy() EXCLUDES(shared.lock) {
    px::MutexLock guard(shared.lock);
    return quantTables;
  }
  void SetQuantTables(const QuantTables& tables) EXCLUDES(shared.lock) {
    px::MutexLock guard(shared.lock);
    quantTables = tables;
  }
  // The feeder's state: the client's thread at job start, then the AP
  // thread's at each page's end (after the IO thread read it once: the
  // pipe's packets order the two).
  uint8_t paperStatus = 0;
  // Padding colours, front and rear: the IO thread's once it read the
  // background, read by the AP thread after the page's packets.
  uint8_t padding[2][3] = {};

  // The background raster of the last job that read one, after the
  // background stage list: kept for the next job while the window's
  // geometry stays the same.  The IO thread's while a job runs.
  struct BackgroundRaster {
    std::array<uint64_t, 7> geometry{};
    bool valid = false;
    bool rear = false;        // the rear side has a raster of its own
    uint32_t lineBytes = 0;   // bytes of one processed line
    std::vector<uint8_t> side[2];
  } backgroundRaster;

  // The read-back job's image information and data, sent at job start:
  // the client's thread.
  std::vector<uint8_t> readBackInfo;
  std::vector<uint8_t> readBackData;

  // The read state the page winds down with: the reader's stage, the
  // packet being read and its bytes not handed out yet (the application
  // read path fills them).  The AP thread's while its page runs, the
  // client's thread's between pages.
  PageReadStage pageStage = PageReadStage::kFront;
  ContinuousReadStage continuousStage = ContinuousReadStage::kInPage;
  uint32_t bytesLeft = 0;
  bool rearForwarded = false;
  // Held by the client's end of a front page (EndPage) for its sheet's rear
  // page; the read path holds its own (ReadState::rearSideCode).
  ForwardedCode rearPageCode;
  bool pageSplit = false;  // the client stopped inside a page split over callbacks

  bool Cancelled() { return shared.Cancelled(); }
};
