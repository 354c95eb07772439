// The per-device state the exports own: the device's I/O object and model,
// its target, and what the exports and the job engine keep between calls.
//
// Threads: the device's exports run on the client's threads, one at a time
// for the commands (the device lock) but a cancel (HXStopScan control 1) at
// any moment; the job's threads (ScanJob.h) and the page's AP thread
// (ReadPath.h) work in the context while a job runs.  Unless a member says
// otherwise it belongs to the thread running the device's exports.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "CScanner.h"
#include "DriverLocks.h"
#include "IoObject.h"
#include "PX480n.h"
#include "ReadPath.h"
#include "ScanJob.h"
#include "TargetRecord.h"
#include "ThreadRecords.h"
#include "platform/clock.h"
#include "platform/threadsafety.h"

// A device's job turn (DeviceContext::jobTurn): a plain lock, which keeps
// only whether it is held, whose waiter may give up at a deadline of the
// platform's clock, which tests run faster (GetTickCount64,
// ScaledToRealNs).  Not recursive: a thread that holds it and asks for it
// again waits for itself (until its deadline, or for ever), so the steps
// that run in it say so (REQUIRES) and never take it.  Built on a standard
// mutex and condition, which ThreadSanitizer sees (a timed standard mutex
// takes its lock through a call it does not).
class CAPABILITY("mutex") JobTurnMutex {
 public:
  JobTurnMutex() = default;
  JobTurnMutex(const JobTurnMutex&) = delete;
  JobTurnMutex& operator=(const JobTurnMutex&) = delete;

  void lock() ACQUIRE() { Take(Wait::kForever, 0); }
  bool try_lock() TRY_ACQUIRE(true) { return Take(Wait::kNot, 0); }
  // Waits for the turn until `deadline` (GetTickCount64) at most.
  bool try_lock_until(ULONGLONG deadline) TRY_ACQUIRE(true) { return Take(Wait::kUntil, deadline); }
  void unlock() RELEASE() {
    {
      std::lock_guard guard(m_lock);
      m_held = false;
    }
    m_free.notify_all();
  }

 private:
  enum class Wait { kNot, kUntil, kForever };
  bool Take(Wait wait, ULONGLONG deadline) {
    std::unique_lock guard(m_lock);
    for (;;) {
      if (!m_held) {
        m_held = true;
        return true;
      }
      if (wait == Wait::kNot) return false;
      if (wait == Wait::kForever) {
        m_free.wait(guard);
        continue;
      }
      const ULONGLONG now = GetTickCount64();
      if (now >= deadline) return false;
      // In slices: a change of the clock's scale meanwhile counts.
      const auto left = std::chrono::nanoseconds(px::ScaledToRealNs(deadline - now));
      m_free.wait_for(guard, std::min<std::chrono::nanoseconds>(left, std::chrono::milliseconds(50)));
    }
  }

  std::mutex m_lock;
  std::condition_variable m_free;
  bool m_held = false;
};

struct DeviceContext {
  DeviceContext() = default;
  // Ends a job still running (DeviceManager.cpp); never on the job's own
  // AP thread, which holds no count of its context (UseDeviceContext).
  ~DeviceContext();
  DeviceContext(const DeviceContext&) = delete;
  DeviceContext& operator=(const DeviceContext&) = delete;

  // Made with the context and never replaced while an export or a job
  // runs in it: every thread reads them.  What the I/O object holds is its
  // holder's, from IoLockStart to IoLockEnd (IoObject.h: a failed command's
  // code is read before the lock goes, FailedCommandCode).  Of the model,
  // the inquiry is put in place whole and read by any thread
  // (CScanner::Inquiry), the NVM record is under `nvmLock`, and the rest
  // (the client's and the adjusted parameters, window, stage lists) belongs
  // to the thread in the job's turn and, while a job runs, is read by its
  // threads.
  std::unique_ptr<IoObject> io;
  std::unique_ptr<CScanner> model;
  TargetRecord target{};
  // HXInitializeDevice has set the device up: a second one resets it.
  bool initialized GUARDED_BY(jobTurn) = false;
  // The device processes images itself (inquiry bytes 98-101): set by the
  // device's initialisation, read by the exports that set a job up, all in
  // the job's turn.
  bool asicImageProcessing GUARDED_BY(jobTurn) = false;

  // The records the information exports hand out, one per client thread
  // (ThreadRecords.h): a thread's record stays valid until the same
  // thread's next call of the same export, and another thread's call never
  // writes it.  Each is built aside and put in the calling thread's place
  // under this lock.  The values the control exports keep for a later call
  // are stored and read under it too.  Never held across a command to the
  // device.
  px::Mutex recordsLock;
  struct AbilityRecord {
    DeviceAbility record;
    char texts[3][256];
  };
  ThreadRecords<AbilityRecord> ability GUARDED_BY(recordsLock);
  // The record HXRequestImageInfo hands out, and the image of the last page
  // it is built from: the AP thread writes the image at each page's end
  // (ReadPath.cpp), the IO thread the geometry of a read-back job's image
  // when the job fails, while the client may ask for it on another thread.
  ThreadRecords<ImageInformation> imageInformation GUARDED_BY(recordsLock);
  PageImage pageImage GUARDED_BY(job.shared.lock);
  ThreadRecords<PushButtonData> pushButton GUARDED_BY(recordsLock);
  // The raw data's control (HXSendRawDataControl), which the shading
  // calibration sends and the flash information reads; the last
  // calibration's control and result, and the shading's result, whose
  // first value is the raw data's line length.
  RawDataControl rawDataControl GUARDED_BY(recordsLock){};
  CalibrationControl calibrationControl GUARDED_BY(recordsLock){};
  uint8_t shadingResult[36] GUARDED_BY(recordsLock) = {};
  CalibrationResult calibrationResult GUARDED_BY(recordsLock){};
  // The feeder's status from the last media check (HXSensorStatus), which
  // the export answers while a job holds the device.
  int32_t lastAdfStatus GUARDED_BY(recordsLock) = 0;

  // The NVM record the model keeps (CScanner::NvmRecord): every store into
  // it, whole or a field, from the device or from the client, and every
  // read of it, is made under this lock; two threads may read and write the
  // record at once.  The client never reads the model's record: each
  // thread is handed a copy of its own (nvmHandedOut), taken under this
  // lock and valid until the same thread's next HXReadNVMData.
  px::Mutex nvmLock;
  ThreadRecords<std::array<uint8_t, 512>> nvmHandedOut GUARDED_BY(nvmLock);

  // The gamma tables: HXSetGamma on the client's threads stores them, a
  // job's IO thread takes its copy as it sets the device up (which may be
  // before the job counts as running) and clears `gammaChanged`.
  px::Mutex gammaLock;
  // Eight identity gamma tables of `gammaSpan` / 4 entries in each half.
  std::vector<uint8_t> gamma GUARDED_BY(gammaLock);
  uint32_t gammaSpan GUARDED_BY(gammaLock) = 0;
  bool gammaChanged GUARDED_BY(gammaLock) = false;

  // The job's turn.  The exports that start, end or stop the device's job,
  // or set it up (parameters, job start, reset, terminate), hold it for
  // their run (RunJobExport, ExportFrame.h), as does the driver when it
  // stops a job or lets the context go: one thread at a time starts or ends
  // the job, and a second one that would end it waits for the first and
  // then finds no job.  An export waits for it within the device's wait
  // from its call (ScannerWait, IoObject.h: -2000 past it, as for a device
  // another thread holds); the driver waits without bound.  The steps
  // those exports share say so (REQUIRES), and call each other, never the
  // exports.  A cancel (HXStopScan control 1) never takes it, and a page's
  // AP thread never waits for it (the thread that holds it may be waiting
  // for that page): a callback that finds it held is answered -2000 at
  // once.  Taken after the driver lock and before the list lock
  // (DriverLocks.h); not recursive (JobTurnMutex).
  JobTurnMutex jobTurn ACQUIRED_AFTER(driver_locks::driverLock) ACQUIRED_BEFORE(driver_locks::listLock);
  // The client's threads waiting for the turn now (JobTurnHold,
  // TakeJobTurn): a test sees by it that a second thread is queued behind
  // the holder, not running beside it.
  std::atomic<int> jobTurnWaiters{0};
  // The context has left the driver's list: no job starts on it any more.
  // Set by RetireDeviceContext, read by HXStartScan.
  bool retired GUARDED_BY(jobTurn) = false;
  // A page the client started (HXStartScan) has not been ended yet: its
  // end (HXStopScan control 0, HXStopRead, HXStopJob) runs once, and a
  // second end, by the same thread or another, finds no page, as between
  // jobs.  Set as the page starts, cleared by its end and by EndJob.
  bool pageOpen GUARDED_BY(jobTurn) = false;

  // The job engine's state.
  // The pages the client started: counted by the client's thread, read by
  // a cancel from any thread and by the driver-level exports.
  uint32_t pageCounter GUARDED_BY(job.shared.lock) = 0;
  // The job runs: written by the thread that runs the job's exports, read
  // by the device's exports on the client's other threads and by the
  // driver-level exports.
  std::atomic<bool> jobActive{false};
  // The tables went to the device and have not changed since.
  bool gammaSent GUARDED_BY(gammaLock) = false;
  // A job's IO thread took its copy; the job has not ended.  HXSetGamma
  // leaves the tables alone then, as while the job runs.
  bool gammaInJob GUARDED_BY(gammaLock) = false;

  // The last error of the device, and the page code the job engine keeps
  // for the next call.  Written by the thread in the job's turn, by the
  // page's read thread while it reads (its end of page, its errors), and by
  // a failed command of an export on any thread; read by every export's
  // failure (GetDeviceError).  Whole values, never torn: atomic.
  std::atomic<int32_t> lastError{0};
  std::atomic<int32_t> pendingCode{0};

  // The job's fields (JobEngine.h).
  ScanJob job;
  // The application read path of the current page (ReadPath.h).
  ReadState read;
  // The job ended inside a page: the end-of-job packet the reader took.
  // The page's read thread writes them while it reads; the thread in the
  // job's turn reads and clears them after it has joined that thread (the
  // join orders the two).
  bool heldEndOfJob = false;
  PacketHeader heldEnd{};
};

// Waits for the context's job turn without bound (the driver's own stop of
// a job), counted in `jobTurnWaiters` while it waits.  Never on a page's AP
// thread (TakeJobTurn).
inline void WaitForJobTurn(DeviceContext& context) ACQUIRE(context.jobTurn) {
  if (context.jobTurn.try_lock()) return;
  ++context.jobTurnWaiters;
  context.jobTurn.lock();
  --context.jobTurnWaiters;
}

// Takes the context's job turn for a client's call: on the client's
// threads it waits within the call's wait for the scanner (ScannerWait),
// counted in `jobTurnWaiters` meanwhile; on a page's AP thread it only
// tries (the holder may be waiting for that very page).  False when the
// turn stays another thread's: the caller answers -2000.
[[nodiscard]] inline bool TakeJobTurn(DeviceContext& context) TRY_ACQUIRE(true, context.jobTurn) {
  if (context.jobTurn.try_lock()) return true;
  if (OnApReadThread()) return false;
  ++context.jobTurnWaiters;
  if (!context.jobTurn.try_lock_until(ScannerWait::Deadline())) {
    --context.jobTurnWaiters;
    return false;
  }
  --context.jobTurnWaiters;
  return true;
}

// The job turn for a scope.
class SCOPED_CAPABILITY JobTurnHold {
 public:
  // Waits for the turn (never on a page's AP thread).
  explicit JobTurnHold(DeviceContext& context) ACQUIRE(context.jobTurn) : m_turn(context.jobTurn) {
    WaitForJobTurn(context);
  }
  // Keeps the turn the caller has just taken (TakeJobTurn).
  JobTurnHold(DeviceContext& context, std::adopt_lock_t) REQUIRES(context.jobTurn) : m_turn(context.jobTurn) {}
  ~JobTurnHold() RELEASE() { m_turn.unlock(); }
  JobTurnHold(const JobTurnHold&) = delete;
  JobTurnHold& operator=(const JobTurnHold&) = delete;

 private:
  JobTurnMutex& m_turn;
};

// The pages the client started, read under the cancel lock.
uint32_t PagesStarted(DeviceContext& context) EXCLUDES(context.job.shared.lock);

// What a failed step answers: lastError, else pendingCode, else -2999 - a
// step that failed never reports success.
int32_t GetDeviceError(const DeviceContext& context);
