// The driver logic for scanners that speak the Hexlor command set: one object
// per open handle.  It owns the handle's device file, command-set object and
// settings object, carries the state word through open, lock, scan and close,
// and shares the device with other processes (the per-device semaphore) and
// with the classic 32-bit driver (the old-driver lock).
#pragma once

#include <memory>
#include <string>

#include "CHexlorInterface.h"
#include "CMetaDataCache.h"
#include "CUSBDevice.h"
#include "CZYNBaseLLD.h"
#include "CZYNScannerSettingsBase.h"
#include "HexlorInq.h"
#include "HexlorNVMData.h"
#include "HexlorWindow.h"

class CScannerSettings_HX;

// m_ulStatus values.
inline constexpr ULONG LLD_STATUS_CLOSED = 0;
inline constexpr ULONG LLD_STATUS_OPEN = 1;
inline constexpr ULONG LLD_STATUS_LOCKED = 2;
inline constexpr ULONG LLD_STATUS_WARMING_UP = 3;
inline constexpr ULONG LLD_STATUS_SCANNING = 4;

class CZYNHexlorLLD : public CZYNBaseLLD, public ISettingsOwner {
 public:
  explicit CZYNHexlorLLD(const std::wstring& devicePath);
  ~CZYNHexlorLLD() override;

  LLDError DoControlCode(DWORD dwControlCode, BSTR strIn, BSTR* pstrOut, PVOID pIn,
                         SIZE_T stSizeIn, PVOID pOut, SIZE_T* pstActualSizeOut) override;
  std::wstring GetLastErrorString(LLDError code) override;

  virtual ULONG GetStatus();
  virtual LLDError LockScanner(PVOID pIn, SIZE_T stSizeIn);
  virtual LLDError UnlockScanner();
  LLDError OpenScannerWithin(DWORD dwWaitMs) override;
  LLDError CloseScanner() override;
  virtual LLDError ResetCurrentSettings(BSTR* pstrOut);
  virtual LLDError ResetHardware();
  virtual LLDError CancelOperation();

  virtual LLDError GetScannerInfoString(BSTR* pstrOut);
  virtual LLDError GetScannerSupportedString(BSTR* pstrOut);
  virtual LLDError GetScannerCurrentString(BSTR* pstrOut);
  virtual LLDError SetScannerCurrentString(BSTR strIn);

  virtual LLDError PollSensor(PVOID pOut, BSTR strIn);
  virtual LLDError PollButton(PVOID pOut, BSTR strIn);
  virtual LLDError PollButtons(BSTR* pstrOut);
  virtual LLDError WriteFirmware(PVOID pIn, SIZE_T stSizeIn, BSTR strIn);
  virtual LLDError WriteDefaultFirmware();
  // The firmware transfer (see CZYNHexlorLLDFirmware.cpp): each part
  // followed by its checksum record; no slave part when slaveSize is 0.
  virtual LLDError SendFirmwareBuffers(const BYTE* master, SIZE_T masterSize, const BYTE* slave,
                                       SIZE_T slaveSize);
  virtual LLDError ComputeFirmwareChecksum(const BYTE* part, SIZE_T partSize, BYTE* record,
                                           DWORD* recordLength);
  virtual bool CheckFirmwareBuffers(const BYTE* master, SIZE_T masterSize, const BYTE* slave,
                                    SIZE_T slaveSize);
  virtual LLDError GetIndicator(PVOID pOut, SIZE_T* pstActualSizeOut, BSTR strIn);
  virtual LLDError SetIndicator(PVOID pIn, SIZE_T stSizeIn, BSTR strIn);
  virtual LLDError ResetScannerCounter(PVOID pIn, SIZE_T stSizeIn, BSTR strIn);
  virtual LLDError ExecControl(PVOID pIn, SIZE_T stSizeIn, BSTR strIn);
  virtual LLDError SessionStateChanged(PVOID pIn, SIZE_T stSizeIn);

  // Scan path: one image block per call (see CZYNHexlorLLDRead.cpp; the
  // scan's preparation and the background in CZYNHexlorLLDScan.cpp).
  LLDError Read(PBYTE pbyBufferOut, SIZE_T* pstActualSizeOut, BSTR* pstrMetaOut,
                DWORD* pdwBoundary) override;
  virtual bool ReadImageBlock(BYTE* buffer, DWORD size, DWORD* bytesRead, bool* endOfPage,
                              DWORD* valueA, DWORD* valueB, DWORD* valueC);
  virtual LLDError PrepareScan();
  virtual LLDError ReadBackground(BYTE* buffer, DWORD* size);
  virtual bool ReadBackgroundRaster(BYTE* buffer, DWORD size);
  virtual LLDError FillWithBackground(BYTE* buffer, DWORD length);
  // The average background of one side, from the stored raster.
  BYTE BackgroundFillValue(bool backSide);
  virtual DWORD GetLuminanceQuantTable(const BYTE** table);
  virtual DWORD GetChrominanceQuantTable(const BYTE** table);
  virtual void GetGammaTables(BYTE** red, BYTE** green, BYTE** blue, WORD* size);
  // Media status of the feeder: bit 0 paper present, bits 0x30 where the
  // sheet is.  0 or the last device error.
  virtual LLDError MediaCheck(BYTE* status, BYTE checkType);
  // The metadata document of one block (see CZYNHexlorLLDMetaData.cpp).
  virtual bool GenerateMetaData(HexlorWindowDescriptor window, DWORD dwLines, DWORD dwBytes,
                                bool bEndOfImage, BSTR* pstrMetaData,
                                const std::wstring& strDocumentSource, DWORD valueA,
                                DWORD valueB, DWORD valueC);
  virtual bool GenerateMetaDataBoth(HexlorWindowDescriptor window, DWORD dwLines, DWORD dwBytes,
                                    bool bEndOfImage, BSTR* pstrMetaData,
                                    const std::wstring& strDocumentSource, DWORD valueA,
                                    DWORD valueB, DWORD valueC);
  // Writes the JFIF header of a JPEG side at the start of `buffer`; false
  // only for a null buffer.
  static bool BuildJfifHeader(BYTE* buffer, BYTE compressArg, int bitsPerPixel, DWORD width,
                              DWORD height, WORD xDensity, WORD yDensity,
                              const BYTE* luminance, const BYTE* chrominance);

  virtual bool SetPowerSavingTime(uint16_t minutes);
  virtual bool SetPowerOffTime(uint16_t minutes);
  virtual bool CheckInquiryAbility(const HexlorInq& inq);
  // What the settings object asks of its owner.
  bool GetXmlResource(WORD wResourceId, BSTR* pstrXml) override;
  PowerTimeoutRanges GetPowerRanges() override;
  // A hook for models that adjust the document after the device data went
  // in; nothing to do for this one.
  void AdjustSettingsDocument(MSXML6StoreBSTR*) override {}
  bool IsNewGeneration() override { return m_bNewGeneration != 0; }
  virtual bool CanUpdateFirmware() { return false; }
  virtual LLDError GetScannerCfg(bool reserved);

  virtual bool LoadOldLLDSyncObject();
  virtual bool UnLoadOldLLDSyncObject();
  virtual bool ReleaseOldLLDSyncObject();
  virtual bool LockOldLLDSyncObject(DWORD dwTimeout);

  CScannerSettings_HX* Settings() { return m_pSettings.get(); }

 protected:
  // Device commands of the generation the model speaks.
  bool CmdInquiry(HexlorInq* inq);
  bool CmdReadNVRAM(HexlorNVMData* nvm);
  bool CmdTestUnitReady();
  bool CmdResetUnit();
  bool CmdReleaseUnit(uint8_t control);

  // The reopen of a device file closed under a live handle (device removal);
  // never flushes: only the semaphore's holder may drop queued data.
  void ReconnectIfNeeded(DWORD dwControlCode);

  LLDError DispatchControlCode(DWORD dwControlCode, BSTR strIn, BSTR* pstrOut, PVOID pIn,
                               SIZE_T stSizeIn, PVOID pOut, SIZE_T* pstActualSizeOut);

  // Both metadata generators: the document of one block, from the documents
  // kept for this job when only its numbers changed.
  bool BuildMetaData(bool both, const HexlorWindowDescriptor& window, DWORD dwLines, DWORD dwBytes,
                     bool bEndOfImage, BSTR* pstrMetaData, const std::wstring& strDocumentSource,
                     DWORD valueA, DWORD valueB);

  // Answer of an operation that is not built yet.
  LLDError NotYet(const wchar_t* operation);

  // The process's copies of this scanner's records.  The NVRAM copy is
  // replaced only with what the scanner holds (after a read or a
  // successful send); StoreNvm also hands it to the settings.
  HexlorNVMData CachedNvm();
  HexlorInq CachedInquiry();
  void StoreNvm(const HexlorNVMData& nvm);
  // Reads the scanner's inquiry again, for a firmware written since the open
  // (by this handle or another process): the firmware version and the
  // process's copy follow what the scanner now runs.  Needs the scanner
  // locked; false, with nothing changed, when the inquiry fails.
  bool RefreshFirmwareVersion();
  LLDError BuildScannerInfoString(BSTR* pstrOut);
  // The trace of an operation that hands out a document, the caller's out
  // pointer logged on entry.
  CFuncTrace* CreateDocumentTrace(const wchar_t* name, const LLDError* result, BSTR* pstrOut);
  // A lock held for one operation of an open, unlocked scanner.
  class TemporaryLock;

  // The start of the operations on an item of the supported settings: the
  // scanner locked by this handle, the document parsed and the caller's
  // XPath selected.  Each failure is logged under the operation's name.
  LLDError RequireLocked(const wchar_t* operation);
  // The same, and a 32-bit value in pIn (`sizeName` names the size in the
  // log).
  LLDError RequireLockedValue(const wchar_t* operation, const wchar_t* sizeName, PVOID pIn,
                              SIZE_T stSizeIn, DWORD* value);
  LLDError SelectSupportedItem(const wchar_t* operation, BSTR xpath, MSXML6StoreBSTR& store);
  LLDError SelectItem(const wchar_t* operation, const wchar_t* document, BSTR xpath,
                      MSXML6StoreBSTR& store, LLDError parseFailure);
  // The device error of the last command; never 0 after a failed one.
  LLDError LastDeviceError();
  // The failure of a read on the page the job reserved: a scanner that
  // refuses it as out of sequence holds that page no more, having lost
  // power or been reset since, and is told as the reset it was.
  LLDError PageReadError();

  // The scanner's button thread (see CZYNHexlorLLDButtons.cpp): started
  // after a successful open, stopped on the last close of the scanner in
  // this process or on its removal.
  virtual void StartButtonThread();
  virtual LLDError StopButtonThread();
  // 0, or 0x8006 when the scanner does not report button events.
  LLDError RequireButtonEvents();

  CUSBDevice m_ScannerDevice;
  CHexlorInterface m_HexlorScanner;
  std::unique_ptr<CScannerSettings_HX> m_pSettings;

  HANDLE m_hButtonThreadToken = nullptr;
  std::wstring m_strOldLockPrefix;
  HANDLE m_hOldLLDSyncObject = nullptr;
  // What this object took of the old-driver lock: only its own hold is ever
  // given back, never one that another handle of the process took.
  bool m_bOldLockHeld = false;
  // Whether this object holds one count of the per-device semaphore.
  bool m_bSemaphoreHeld = false;

  BYTE m_bNewGeneration = 0;
  BYTE m_bWindowLength71 = 0;
  BYTE m_bWindowLength66 = 0;
  BYTE m_bReconnect = 1;
  BYTE m_bBlockInterleave = 0;
  DWORD m_dwInterleaveLines = 1;
  DWORD m_dwInterleaveLines2 = 1;

  DWORD m_dwButtonThreadWait = 1000;
  DWORD m_dwShortCommandTimeout = 500;
  DWORD m_dwFlashTimeout = 120000;
  // Resource ids (type "BINARY") of the default firmware parts; a slave id
  // of 0 means the model has no slave part.
  WORD m_wMasterFirmwareId = 129;
  WORD m_wSlaveFirmwareId = 130;
  DWORD m_dwReleaseTimeout = 10000;
  DWORD m_dwDataReadTimeout = 5000;

  // Scan state kept from job to job: set by the preparation, read by the
  // image read and the metadata generation.
  // The window the stored background raster was read for: resolution,
  // image composition and the side bits of SetCapEx1 (mask 0x98).
  struct BackgroundKey {
    WORD XRes = 0;
    BYTE ImageComp = 0xFF;
    BYTE SideBits = 0xFF;
    bool operator==(const BackgroundKey&) const = default;
  };
  BackgroundKey m_BackgroundKey;
  // Pages the device released since the lock, a failed read or an empty
  // feeder.
  LONG m_nJobPages = 0;
  BYTE m_bAlternateSides = 0;
  BYTE m_bPageSideOrder = 0;
  BYTE m_DuplexTransferMode[7] = {};

  // What a page delivered of one side so far.
  struct SideReadState {
    DWORD lines = 0;
    DWORD blocks = 0;
    DWORD bytes = 0;
    // Bytes of the side's JPEG stream (header, data and end marker, this
    // block included).
    uint64_t jpegStreamTotal = 0;
    // The side ended before the page did.
    BYTE ended = 0;
  };
  // The read state of one job, set back as a whole when a job starts.
  struct ReadState {
    DWORD imageNumber = 1;
    DWORD pageNumber = 1;
    // The page is the sheet that waited at the feeder position, and how
    // many such pages the job had.
    BYTE feederPage = 0;
    DWORD feederPages = 0;
    BYTE backSide = 0;
    // Background filling of a fixed-length side the paper ended early, and
    // the boundary the side ends with once it is full.
    BYTE filling = 0;
    DWORD fillBoundary = 0;
    // The device holds a page reservation of this object's job.
    BYTE pageReserved = 0;
    // Between the end of a page and its last metadata: the next page's
    // feeder-page flag and feeder-page count, applied when the page number
    // moves on.
    BYTE nextPagePending = 0;
    BYTE nextFeederPage = 0;
    DWORD nextFeederPages = 0;
    // A failure after a page's data was complete, reported by the next call.
    BYTE deferredError = 0;
    DWORD deferredErrorCode = 0;
    SideReadState side[2];  // 0 front, 1 back

    SideReadState& Current() { return side[backSide ? 1 : 0]; }
    // A new page: nothing delivered of either side yet (which side ended
    // before the page is the page end's business).
    void StartPage() {
      for (SideReadState& s : side) {
        s.lines = s.blocks = s.bytes = 0;
        s.jpegStreamTotal = 0;
      }
    }
    // The lines and blocks of both sides count from 0 again.
    void RestartLineCounts() {
      for (SideReadState& s : side) s.lines = s.blocks = 0;
    }
    void ClearSideEnds() { side[0].ended = side[1].ended = 0; }
  };
  ReadState m_Read;

  // JPEG state, per driver object so that two scanners or two handles of
  // one process never mix their headers: the quantisation pair of the last
  // window (natural order).
  BYTE m_LuminanceQuant[64] = {};
  BYTE m_ChrominanceQuant[64] = {};

  // The last metadata documents built, with their numbers cut out.
  CMetaDataCache m_MetaDataCache;

  // Whether this object counts in the process's open objects.
  bool m_bCounted = false;

 private:
  // One call of Read: the caller's arguments and what the call has done.
  struct ReadCall {
    PBYTE buffer;
    DWORD requested;  // the caller's capacity
    SIZE_T* actualSize;
    BSTR* meta;
    DWORD* boundary;
    bool pageReleased = false;
  };
  // The window in use for this call and what follows from it.
  struct ReadWindow {
    HexlorWindowDescriptor desc;
    DWORD lineBytes;
    DWORD pageLines;
    DWORD sideLines;
    bool jpeg;
    bool duplex;
    bool split;  // duplex delivered side by side (not one interleaved stream)
    bool fillShort;
    DWORD blockLimit;
    std::wstring sourceId;  // document source of the window
  };
  // One data block as the device delivered it.
  struct DataBlock {
    DWORD bytes = 0;
    DWORD lines = 0;
    bool end = false;  // the side ended with it
    DWORD valueA = 0, valueB = 0, valueC = 0;
  };
  // One call's block: the job's preparation when a job starts, a JPEG
  // header when a side starts, else a data or filling block.
  void ReadBlock(ReadCall& call);
  // The start of a page or side; true when the call delivered the side's
  // JPEG header and is done.
  bool StartSide(ReadCall& call, const ReadWindow& w);
  DataBlock ReadDataBlock(ReadCall& call, const ReadWindow& w, DWORD n);
  // The end of a side: the JPEG end marker, and the page's end when the
  // other side is over too.
  void EndSide(ReadCall& call, const ReadWindow& w, int side, DWORD bytes);
  // The block's metadata (or the filling a short side begins with) and the
  // side that comes next.
  void DescribeDataBlock(ReadCall& call, const ReadWindow& w, int side, const DataBlock& block);
  ReadWindow CurrentReadWindow();
  void DeliverJpegHeader(ReadCall& call, const ReadWindow& w);
  DWORD DataBlockSize(const ReadCall& call, const ReadWindow& w);
  void DeliverFillingBlock(ReadCall& call, const ReadWindow& w, DWORD n);
  void FillInterleaved(BYTE* buffer, DWORD n, const ReadWindow& w);
  void EndPage(ReadCall& call, const ReadWindow& w);
  // The release of an ended page, the feeder check and, in a continuous
  // job, the next page's preparation; throws what fails.
  void FinishPage(ReadCall& call, const ReadWindow& w);
  // One more page of the job described.
  void AdvancePage();
  void Describe(ReadCall& call, const ReadWindow& w, DWORD lines, DWORD bytes, bool endOfImage,
                DWORD valueA, DWORD valueB, DWORD valueC);
  void CountBlock(DWORD bytes, DWORD lines);
  HexlorWindow ScanWindowCopy();
  void AllocateBackground(DWORD size);
  // The steps of PrepareScan, each throwing what fails.  The device made
  // ready (feeder, lamp, the job's reservation); answers the media status.
  BYTE BringDeviceToScan(const HexlorWindow& window);
  // The page's window (the sheet at the feeder position turned over, the
  // second source) and the background raster it needs.
  void ChoosePageWindow(HexlorWindow& window, BYTE media);
  void SendPageWindow(HexlorWindow& window);
  void ReadDuplexMode();
  // Calibration, matrix, and at the job's start gamma and trunc lengths.
  void SendPageTables();
  // The device's background raster, the page's reservation and the scan.
  void StartPageScan(const HexlorWindow& window);
  // Throws kErrScanCanceled when the call lldcore runs in is a host's call
  // for a client that has gone (its connection closed): the job goes no
  // step further, so the scanner draws in no sheet and reads no page for
  // nobody.  A program that loads lldcore itself has no such caller.
  void StopIfCallerGone(const wchar_t* step);
};
