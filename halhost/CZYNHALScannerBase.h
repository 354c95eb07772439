// The host scanner object: one per COM object a client creates, and one the
// service owns for its button polling.  It binds lldcore on its own, holds
// its own lldcore device handle, knows the process that owns it and whether
// it holds the scanner lock, and carries out lock, unlock, control and read.
//
// Life: scanner objects are counted (AddRef/Release).  The COM object holds
// one reference, every call in flight holds one, and the module's purge and
// notifications hold one while they call in; the object is destroyed, with
// its lock and device handle given back to lldcore, when the last goes.  So
// a purge never destroys an object under a running call.
//
// Peer: the process that created the COM object, as the kernel named it at
// connection time (a process handle that never passes for a later process of
// the same id).  Process ids a client hands in (LockScanner's lPID,
// ZYNHAL_CC_DISABLE_BUTTON_THREAD, ZYNHAL_CC_SET_PROCESS_ID) must be its own;
// the purge tests the peer's handle.
//
// Locks, in order: the module's scanner-list lock, the module's
// button-disable lock, this object's lock-call mutex, this object's state
// lock (m_csScanner), the scan-in-progress lock.  The state lock is held
// around lldcore's unlock, close and session notification, never across a
// lock wait, so a notification or teardown never waits behind a client's
// LockScanner.
//
// Which lock guards which member is written beside each (GUARDED_BY, and
// clang checks it: platform/threadsafety.h); members without one are set
// at construction or before the object is shared, or are atomic.
//
// Session notifications: lldcore refuses a call on a handle that is in
// another call (0x8008), and a client's handle may be in its lock wait, a
// read or a control when the service passes an event on.  Such a
// notification is held, in order, and sent when that call ends: every
// lldcore call on the handle looks for held notifications on its way out.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "IHALScannerParent.h"
#include "lldcore/LLDApi.h"
#include "common/CLogClient.h"
#include "common/MSXML6Store.h"
#include "platform/com.h"
#include "platform/oleauto.h"
#include "platform/peerquota.h"
#include "platform/sync.h"
#include "platform/threadsafety.h"

struct IZYNRasterBlockDescriptor;
struct IZYNVBuffer;

class CZYNHALScannerBase : public CLogClient {
 public:
  CZYNHALScannerBase(IHALScannerParent* parent, const std::wstring& devicePath, const std::wstring& lldFileName,
                     const std::wstring& updaterName, bool serviceObject);
  ~CZYNHALScannerBase() override;

  ULONG AddRef() { return static_cast<ULONG>(m_refs.fetch_add(1) + 1); }
  ULONG Release();

  // The client process and user, taken from the connection when the COM
  // object is made; the object takes over the process handle (may be null).
  // A client in the host's own process (remote false) has the host's rights
  // already, so its buffer names are not checked for their owner.
  void SetPeer(DWORD processId, HANDLE process, DWORD userId, bool remote);
  // Tests only: every peer's buffers count as another user's
  // (ZYNHAL_CC_ALLOCATEVBUFF).
  static void SetForeignBuffersForTests(bool foreign);
  DWORD GetPeerProcessId() const { return m_dwPeerProcessId; }
  // True while the owner process runs: an owner of 0 always counts as
  // running; the owner, when it is the peer, is tested through the peer's
  // handle.
  bool IsOwnerAlive();

  // The IZYNHAL operations.
  virtual HRESULT raw_LockScanner(LONG lPID, LONG* lpStatus, DWORD dwTimeout);
  virtual HRESULT raw_UnlockScanner(LONG* lpStatus);
  virtual HRESULT raw_Control(LONG lCC, BSTR strXMLIn, BSTR* strXMLOut, VARIANT* pvBufIn, VARIANT* pvBufOut);
  virtual HRESULT raw_Read(BSTR strMMRasterName, BSTR strMMMetaData, LONG lSessionBoundary);
  virtual HRESULT SessionStateChanged(DWORD dwEventType);
  virtual DWORD ButtonThread();
  // Creation of a COM object in the console session: a path this model
  // never takes.
  virtual HRESULT CreateInConsoleSession(REFCLSID clsid, REFIID iid, void** ppv);
  virtual bool IsFirmwareUpdateNeeded();
  DWORD GetOwnerProcessId() const { return m_dwOwnerProcessId.load(); }
  DWORD GetOwnerSessionId() const { return m_dwOwnerSessionId.load(); }
  IHALScannerParent* GetParent() const { return m_pParent; }
  virtual bool IsCalibrationNeeded() { return false; }
  virtual void SetButtonPollingEnabled(bool enabled) { m_bButtonPollingEnabled = enabled; }
  bool GetButtonPollingEnabled() const { return m_bButtonPollingEnabled; }
  // True from polling being switched off until the first poll after it has
  // drained the stale presses.
  bool DrainPending() const { return m_bDrainButtons; }
  virtual HRESULT DeviceEvent(DWORD dwEventType, const std::wstring& deviceName, REFCLSID clsid);

  virtual bool OpenScanner();
  virtual void CloseScanner();

  // The button thread of the service's scanner object.  Start opens the
  // scanner and waits (dispatching messages) until the thread confirms; a
  // thread that does not confirm in time is asked to stop and left to end on
  // its own, with lldcore kept loaded.  Stop asks the thread to end, waits
  // for it and closes the scanner.  True when a thread runs afterwards.
  virtual bool StartButtonThread();
  virtual void StopButtonThread();
  // True while this object has a button thread (also one asked to stop that
  // has not ended yet).
  bool HasButtonThread();
  // HKLM "Software\Tolvane\<model>": DisableButtons (0 when missing), and
  // the extended sleep time of "...\SleepTime" with its maximum (both 0
  // unless ExtendedSleepTime, Max and Min are all there and Min equals Max).
  virtual DWORD ReadDisableButtons(const std::wstring& model);
  virtual void ReadSleepTime(const std::wstring& model, DWORD& extended, DWORD& max);
  // Whether a keep-awake action is due now (the process-wide keep-awake
  // clock, on the platform's tick count).  extended and max in minutes.
  virtual bool IsIdleTimeoutDue(const std::wstring& eventName, DWORD extended, DWORD max);
  static void ResetKeepAwakeClockForTests();
  // Clears a set auto-reset event (a zero wait); sets an event.  Both do
  // nothing when the event does not exist; Signal answers whether it set it.
  virtual bool ConsumeNamedEvent(const std::wstring& name);
  virtual bool SignalNamedEvent(const std::wstring& name);
  // The device's FriendlyName, which names the wake-up and launcher events
  // (the module sets it, and again once the class key has it).
  void SetFriendlyName(const std::wstring& name);
  std::wstring FriendlyName();
  // The usage counters of the information document, copied into the
  // registry when HWProps.ini asks for it.
  virtual void StoreCountersInRegistry();
  // Tests: the counters are stored whatever HWProps.ini says.
  void SetUpdateCountersForTests(bool on) { m_bUpdateCounters = on; }

  // Keeps the parent alive as long as this object (the COM class's link,
  // which outlives its COM object when a purge or a call still holds this
  // object).
  void KeepParentAlive(std::shared_ptr<void> keep) { m_parentKeepAlive = std::move(keep); }

  bool IsLLDLoaded() const { return m_hLibrary != nullptr; }
  bool IsScannerOpened() const { return m_bScannerOpened != 0; }
  bool IsLocked() const { return m_bLocked != 0; }
  bool IsServiceObject() const { return m_bServiceObject; }

  // Sets the descriptor's 23 properties from a metadata document (the
  // store's).  complete: every text field was found; hr: a descriptor
  // property that could not be set.  first: the block's first read.  The
  // read's own readings of the document come with it: LinesPerSide (16
  // when absent) and ImageFromTheStream (1 when absent).
  struct CopyResult {
    bool complete;
    HRESULT hr;
    LONG linesPerSide = 16;
    LONG imageFromTheStream = 1;
  };
  CopyResult CopyMetaToRasterBlock(MSXML6StoreSTL& meta, IZYNRasterBlockDescriptor* descriptor, bool first);
  // The room a block of both sides keeps after a read: 0 unless a pair of
  // linesPerSide lines of bytesPerLine still fits.
  static int64_t RoomAfterBothSides(int64_t room, LONG linesPerSide, LONG bytesPerLine);
  // Tests: whether the object holds anything of lldcore's documents of a
  // read; none once the read has returned.
  bool HoldsReadDocuments() EXCLUDES(m_readCall);

  // The most file mappings ZYNHAL_CC_ALLOCATEVBUFF keeps for one object.
  static constexpr size_t kMaxMappedFiles = 16;
  // The largest answer ZYNHAL_CC_PASS_THROUGH asks lldcore for: what one reply
  // frame of the transport can carry back.
  static constexpr LONG kMaxPassThroughBytes = 16 * 1024 * 1024;
  // ZYNHAL_CC_ALLOCATE_RBLOCKS: a block holds at least one line of a page
  // the scanner can scan; the smallest is the narrowest page (2.5 inches)
  // at the lowest resolution (200 dpi) in line art, 500 pixels of a bit.
  // Whether the client's blocks hold a line of the page it then scans is
  // lldcore's check at the read (a block shorter than the line fails it).
  // The count and the client's share bound what the blocks cost.
  static constexpr LONG kNarrowestPageMils = 2500;
  static constexpr LONG kLowestResolution = 200;
  static constexpr LONG kMinRasterBlockBytes = (kNarrowestPageMils * kLowestResolution / 1000 + 7) / 8;
  static constexpr LONG kMaxRasterBlocks = 4096;
  // What the blocks' buffer holds beyond the blocks: its header, a record of
  // each block, and their alignment.
  static constexpr uint64_t kRasterBlocksOverhead = 1024 * 1024;
  // What an open lldcore device handle holds for its client, counted
  // against the client's share: the device connection and its bulk window
  // (a socket and a shared 8 MiB memory object), and the device's events.
  static constexpr unsigned kDeviceHandleDescriptors = 4;
  static constexpr uint64_t kDeviceHandleBytes = 8ull * 1024 * 1024;

 protected:
  struct LLDAnswer {
    BOOL ok = FALSE;
    bool hasResult = false;
    std::wstring result;
    // The result document for a log line, or "NULL".
    const wchar_t* ForLog() const { return hasResult ? result.c_str() : L"NULL"; }
  };
  // lldcore's Control with this object's device handle (or none); the
  // result document is copied and freed here.  *textOut is replaced only
  // when lldcore wrote a text.
  // A call on the device handle then sends the session notifications held
  // while it ran.  A call that met the handle in the host's own
  // notification (lldcore answers "in use" to a second call on a handle)
  // waits for that notification and is asked once more: the client made
  // no other call.
  LLDAnswer CallLLD(DWORD code, bool withDevice, BSTR textIn, BSTR* textOut, PVOID pIn, SIZE_T sizeIn, PVOID pOut,
                    SIZE_T* sizeOut);
  // Before lldcore's open, which tests the service's device-present event:
  // the service makes the event anew when another process cut its file.
  static void KeepDevicePresentEvent();
  // lldcore's Control alone.
  LLDAnswer CallLLDOnce(DWORD code, bool withDevice, BSTR textIn, BSTR* textOut, PVOID pIn, SIZE_T sizeIn,
                        PVOID pOut, SIZE_T* sizeOut);
  // The ErrorCode of a result document, or -1 when it does not parse.
  static LONG ResultErrorCode(const std::wstring& resultDoc);
  // Sends the held session notifications, oldest first, while lldcore takes
  // them; one that meets the handle in another call stays held, with those
  // after it, for that call's end.  Without a device handle they are
  // dropped.  S_OK, or 12 when lldcore refused one for another reason (it
  // is logged and dropped).
  HRESULT SendHeldNotifications();
  // Whether a call that began at `turnsBefore` and answered `result` met
  // the handle in the host's own notification; if so, the notification has
  // ended when this returns.
  bool WaitedForOwnNotification(uint64_t turnsBefore, const std::wstring& result);
  // After an lldcore call on the device handle.
  void AfterHandleCall() {
    if (m_bNotificationsHeld.load()) SendHeldNotifications();
  }
  // Clears the process-wide scan-in-progress mark when this object's owner
  // set it.
  void ClearScanInProgressOfOwner();
  // Gives back a held lock and closes an open device, as ZYNHAL_CC_DISCONNECT
  // and destruction do; false when the close failed, which is logged with
  // closeFailure.
  bool UnlockAndClose(const wchar_t* closeFailure) REQUIRES(m_csScanner);
  // True when ZYNHAL_CC_ALLOCATEVBUFF or a read may open the named buffer
  // for this client.
  bool MayOpenBuffer(const std::wstring& name) const REQUIRES(m_mappedFilesLock);
  // The read's pieces (CZYNHALScannerBaseRead.cpp).  A read holds the
  // object's read lock through a ReadCall, which lets go of the read's
  // documents however the read ends.  It goes block by block, and within a
  // block read by read; each step says how it goes on.
  class ReadCall;
  void ForgetReadDocuments() REQUIRES(m_readCall);
  struct ReadState;
  enum class ReadStep {
    kSameBlock,  // another lldcore read into the same block
    kBlockFull,  // on to the next block, unless the boundary is reached
    kEnd,        // the read ends: its meta-data block is written
    kAbort,      // a framework operation failed: answered at once
  };
  HRESULT OpenReadBuffers(const std::wstring& rasterName, const std::wstring* metaName,
                          px::Held<IZYNVBuffer>& rasterBuffer, px::Held<IZYNVBuffer>& metaBuffer);
  ReadStep ReadBlocks(ReadState& read, LONG sessionBoundary) REQUIRES(m_readCall);
  ReadStep FillBlock(ReadState& read) REQUIRES(m_readCall);
  ReadStep ReadIntoBlock(ReadState& read) REQUIRES(m_readCall);
  ReadStep DescribeRead(ReadState& read, const std::wstring& metaText, SIZE_T size) REQUIRES(m_readCall);
  ReadStep Abort(ReadState& read, HRESULT hr, const wchar_t* operation);
  // AppendResult parses a document lldcore returned into the result store
  // and, when the read writes a meta-data block, adds it to the operation
  // document.
  bool AppendResult(const std::wstring& document) REQUIRES(m_readCall);
  HRESULT ReadOperationFailed(HRESULT hr, const wchar_t* operation);
  HRESULT RecordLLDFailure(const std::wstring& document, IZYNRasterBlockDescriptor* blocks) REQUIRES(m_readCall);
  HRESULT FetchBackgroundData(std::vector<BYTE>& data, IZYNRasterBlockDescriptor* blocks) REQUIRES(m_readCall);
  HRESULT WriteMetaBlock(IZYNVBuffer* metaBuffer, const std::vector<BYTE>& background) REQUIRES(m_readCall);
  // What one read keeps of the documents lldcore returned: the operation
  // document's Results (when a meta-data block is wanted), and the first
  // ScanMode and Side they named (the block's side code), taken as the
  // documents come.
  struct ReadDocuments {
    bool keepOperation = true;
    std::wstring results;  // each Result as the result store writes it
    bool haveScanMode = false, haveSide = false;
    std::wstring scanMode, side;
    uint64_t SideCode() const;
  };
  // The client's buffer of that name a read opened and kept (with a
  // reference for the caller), or null.
  IZYNVBuffer* KeptReadBuffer(const std::wstring& name);
  // Keeps a buffer a read opened for the next reads, while the lock is held.
  void KeepReadBuffer(const std::wstring& name, IZYNVBuffer* buffer);
  // Lets the kept buffers go: at unlock, close and destruction.
  void DropReadBuffers();

  // Frees lldcore: only while no thread of this object may call it.
  void UnloadLLD();
  // Closes the handles of a button thread that has ended (waiting up to
  // waitMs for it); false while it still runs.
  bool ReapButtonThread(DWORD waitMs) REQUIRES(m_buttonThreadCall);
  void CloseButtonThreadEvents() REQUIRES(m_buttonThreadCall);
  static DWORD WINAPI ButtonThreadProc(LPVOID parameter);

  HRESULT ControlConnect();
  HRESULT ControlDisconnect();
  HRESULT ControlPassThrough(BSTR strXMLIn, BSTR* strXMLOut, VARIANT* pvBufIn, VARIANT* pvBufOut);
  HRESULT ControlProcessId(BYTE command, VARIANT* pvBufIn);
  HRESULT ControlAllocateRasterBlocks(BSTR strXMLIn, BSTR* strXMLOut);
  HRESULT ControlReleaseRasterBlocks();
  HRESULT ControlAllocateVBuffer(BSTR strXMLIn);
  HRESULT ControlReleaseVBuffer(BSTR strXMLIn);
  // The checked peer process id a client handed in: S_OK, or E_INVALIDARG
  // (logged with the operation's name) when it is not the peer's own.
  HRESULT CheckClientProcessId(DWORD processId, const wchar_t* operation);

  // Set at construction, never changed.
  IHALScannerParent* m_pParent;
  std::atomic<DWORD> m_dwOwnerProcessId{0};
  std::atomic<DWORD> m_dwOwnerSessionId{0xFFFFFFFFu};
  std::atomic<DWORD> m_bLocked{0};
  std::atomic<bool> m_bButtonPollingEnabled{true};
  // Set at construction (and by the tests before the object is shared).
  bool m_bUpdateCounters = false;
  // The state lock: the lock state, the device handle's close and the held
  // notifications.
  CRITICAL_SECTION m_csScanner;
  // The client's buffers: the file mappings ZYNHAL_CC_ALLOCATEVBUFF opened,
  // and the raster blocks of ZYNHAL_CC_ALLOCATE_RBLOCKS with their name.
  // Each kept mapping counts against its client's share (its size and its
  // descriptor) as long as it is kept.
  struct KeptMapping {
    HANDLE handle = nullptr;
    px::PeerCharge charge;
  };
  px::Mutex m_mappedFilesLock;
  std::map<std::wstring, KeptMapping> m_mappedFiles GUARDED_BY(m_mappedFilesLock);
  // lldcore: loaded at construction; unloaded only where no other thread
  // of this object may call it (destruction, a start of the service
  // object's button thread that failed).
  HMODULE m_hLibrary = nullptr;
  PFN_LLD_CONTROL m_pfnControl = nullptr;
  PFN_LLD_READ m_pfnRead = nullptr;
  std::atomic<DWORD> m_bScannerOpened{0};
  std::atomic<uint64_t> m_hDevice{0};
  // Start and stop of the button thread, one at a time; taken again by the
  // functions a start or stop calls.
  px::RecursiveMutex m_buttonThreadCall;
  HANDLE m_hButtonThread GUARDED_BY(m_buttonThreadCall) = nullptr;
  // Made and closed under m_buttonThreadCall while no button thread runs
  // (before its start, after its end); the thread waits on and sets them.
  HANDLE m_hButtonThreadStop = nullptr;
  HANDLE m_hButtonThreadStarted = nullptr;
  std::atomic<bool> m_bThreadStarted{false};
  // Set while polling was off: the next poll cycle drains stale presses.
  std::atomic<bool> m_bDrainButtons{false};
  // The service object has heard the service's stop.
  bool m_bServiceStopped GUARDED_BY(m_buttonThreadCall) = false;
  px::Mutex m_friendlyNameLock;
  std::wstring m_strFriendlyName GUARDED_BY(m_friendlyNameLock);
  // Set at construction, never changed.
  std::wstring m_strDevicePath;
  std::wstring m_strLLDFileName;
  std::wstring m_strUpdaterName;
  bool m_bServiceObject;
  bool m_bUnloadLLDOnDeviceRemove = false;
  // The session notifications waiting for the handle; the flag says there
  // are some, for the calls' way out.
  std::vector<DWORD> m_heldNotifications GUARDED_BY(m_csScanner);
  // The client's share its open device handle takes (ZYNHAL_CC_CONNECT to
  // the close).
  px::PeerCharge m_deviceCharge GUARDED_BY(m_csScanner);
  std::atomic<bool> m_bNotificationsHeld{false};
  // Counts the notifications' lldcore calls on the handle twice, at their
  // start and at their end: odd while one is in lldcore.
  std::atomic<uint64_t> m_notificationTurns{0};
  // One read at a time on this object: the read's store and documents are
  // its own.  The store is made at construction and goes at destruction.
  px::Mutex m_readCall;
  std::unique_ptr<MSXML6StoreSTL> m_pResultStore PT_GUARDED_BY(m_readCall);
  ReadDocuments m_readDocuments GUARDED_BY(m_readCall);
  // The client's raster and meta buffers the last reads opened, newest
  // last.  A buffer opened anew is a new view of the client's memory, every
  // page of which faults in again when lldcore first writes it; the client
  // reads into the same buffers page after page, so they stay open from one
  // read to the next while the lock is held.
  px::Mutex m_readBuffersLock;
  std::vector<std::pair<std::wstring, IZYNVBuffer*>> m_readBuffers GUARDED_BY(m_readBuffersLock);
  IUnknown* m_pRasterBlocks GUARDED_BY(m_mappedFilesLock) = nullptr;
  // The client's share the raster blocks' memory takes while they are kept.
  px::PeerCharge m_rasterBlocksCharge GUARDED_BY(m_mappedFilesLock);
  // The name of the buffer this object's ZYNHAL_CC_ALLOCATE_RBLOCKS made,
  // which ZYNHAL_CC_ALLOCATEVBUFF and a read may open.
  std::wstring m_strRasterBlocksName GUARDED_BY(m_mappedFilesLock);

 private:
  std::atomic<LONG> m_refs{1};
  // Set by SetPeer when the COM object is made, before another thread can
  // reach the object.
  DWORD m_dwPeerProcessId = 0;
  HANDLE m_hPeerProcess = nullptr;
  DWORD m_dwPeerUserId = 0xFFFFFFFFu;
  bool m_bPeerRemote = false;
  // Serialises lock calls on this object (an aggregated in-process object
  // can be called from several threads); held across lldcore's lock wait.
  px::Mutex m_lockCall;
  // Set by the COM class when it makes the object.
  std::shared_ptr<void> m_parentKeepAlive;
};

// The model's scanner class: the only one ever made.
class CZYNHALScanner : public CZYNHALScannerBase {
 public:
  CZYNHALScanner(IHALScannerParent* parent, const std::wstring& devicePath, const std::wstring& lldFileName,
                 const std::wstring& updaterName, bool serviceObject);
  DWORD ButtonThread() override;
  bool IsFirmwareUpdateNeeded() override { return false; }

  // What one buttons document reports, as the button thread reads it.
  struct ButtonPress {
    bool simplex = false;
    bool duplex = false;
    bool longPress = false;
    int function = 1;
    bool Reported() const { return simplex || duplex; }
  };
  static void ParseButtons(MSXML6StoreSTL& store, const std::wstring& document, ButtonPress& press);
  // The launcher's events: "Global\{class}!<friendly name>!Configure" and
  // "Global\{class}!<friendly name>!<SIMPLEX|DUPLEX>:F<function>!<event>".
  static std::wstring LauncherConfigureEvent(const std::wstring& friendlyName);
  static std::wstring LauncherButtonEvent(const std::wstring& friendlyName, bool simplex, int function);
  // The most polls one drain makes before it gives up.
  static constexpr int kMaxDrainPolls = 20;

 private:
  // One keep-awake action: the lamp on under a lock taken without waiting.
  void KeepAwake(DWORD disableButtons, const std::wstring& wakeupEvent);
  // One poll under the lock; false when the lock was refused.
  bool PollButtons(MSXML6StoreSTL& store, ButtonPress& press);
};

// A counted reference to a scanner object.
class ScannerRef {
 public:
  ScannerRef() = default;
  // Takes a new reference.
  explicit ScannerRef(CZYNHALScannerBase* p) : m_p(p) {
    if (m_p) m_p->AddRef();
  }
  ScannerRef(const ScannerRef& o) : ScannerRef(o.m_p) {}
  ScannerRef(ScannerRef&& o) noexcept : m_p(o.m_p) { o.m_p = nullptr; }
  ScannerRef& operator=(ScannerRef o) noexcept {
    std::swap(m_p, o.m_p);
    return *this;
  }
  ~ScannerRef() {
    if (m_p) m_p->Release();
  }
  // Adopts a reference the caller already holds.
  static ScannerRef Adopt(CZYNHALScannerBase* p) {
    ScannerRef r;
    r.m_p = p;
    return r;
  }
  CZYNHALScannerBase* get() const { return m_p; }
  CZYNHALScannerBase* operator->() const { return m_p; }
  explicit operator bool() const { return m_p != nullptr; }

 private:
  CZYNHALScannerBase* m_p = nullptr;
};

// The process-wide scan-in-progress mark: set by a read, tested by
// ZYNHAL_CC_CONNECT, cleared when the reader's owner gives the lock back.
namespace ScanInProgress {
void Set(DWORD processId);
bool IsSet();
DWORD ProcessId();
// Clears the flag when processId is not 0 and is the one that set it.
void ClearIfSetBy(DWORD processId);
// Clears flag and id: a new module (and the tests) start without a read.
void Reset();
}  // namespace ScanInProgress
