// One TWAIN session of the launcher plug-in with the scanner's data source,
// without a source manager: the session loads the source's library itself,
// calls its DS_Entry directly and gives it a source-manager entry and the
// memory functions.  Each operation is one triplet, sent only in the TWAIN
// states that allow it; results come back packed as condition code x 65536
// + return code.
//
// Threads: a session is used on the launcher's thread.  The source may call
// the source-manager entry (SessionDsmEntry) from any thread; that call finds
// the session in the process-wide session table under the table's lock and
// only records the message, moves the state and sets the transfer event.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "TwainContainer.h"
#include "TwainValue.h"
#include "platform/message.h"
#include "platform/wintypes.h"
#include "twain/PxTwain.h"

// Packed results of the session itself.
constexpr TW_UINT32 kTwainSeqError = (TWCC_SEQERROR << 16) | TWRC_FAILURE;     // 0xB0001
constexpr TW_UINT32 kTwainLowMemory = (TWCC_LOWMEMORY << 16) | TWRC_FAILURE;   // 0x20001
constexpr TW_UINT32 kTwainBummer = (TWCC_BUMMER << 16) | TWRC_FAILURE;         // 0x10001
constexpr TW_UINT32 kTwainBadValue = (TWCC_BADVALUE << 16) | TWRC_FAILURE;     // 0xA0001
constexpr TW_UINT32 kTwainCapUnsupported = (TWCC_CAPUNSUPPORTED << 16) | TWRC_FAILURE;  // 0xD0001

class TwainSession {
 public:
  TwainSession();
  ~TwainSession();
  TwainSession(const TwainSession&) = delete;
  TwainSession& operator=(const TwainSession&) = delete;

  TW_UINT32 SetAppIdentity(const TW_IDENTITY& identity, TW_UINT32 number);
  TW_UINT32 CloseDsm();
  TW_UINT32 OpenDataSource(const wchar_t* path);
  TW_UINT32 CloseDataSource();
  TW_UINT32 EnableDataSource(HANDLE* event);
  TW_UINT32 DisableDataSource();
  TW_UINT32 ProcessEvent(MSG* msg, bool* isSourceEvent, TW_UINT16* twMessage);
  TW_UINT32 GetSetupMemXfer(TW_SETUPMEMXFER* out);
  TW_UINT32 GetImageInfo(TW_IMAGEINFO* out);
  TW_UINT32 GetPageInfo(PXDS_PAGEINFO* block);
  // A source that claims more than Length bytes is held to Length, and
  // LastTransferOverran() tells the caller it did.
  TW_UINT32 TransferMemoryBlock(TW_IMAGEMEMXFER* xfer);
  bool LastTransferOverran() const { return overran_; }
  TW_UINT32 EndTransfer(bool* more, TW_UINT32* eoj);
  TW_UINT32 ResetTransfers();
  TW_UINT32 SetCustomDsData(TW_UINT32 length, HGLOBAL handle);
  // 256 entries each.
  TW_UINT32 SetGrayResponse(const TW_ELEMENT8* table);
  TW_UINT32 SetRgbResponse(const TW_ELEMENT8* table);
  // The frame in inches; sent in the source's units.
  TW_UINT32 SetImageLayout(const TW_IMAGELAYOUT& layout);
  TW_UINT32 GetImageLayout(TW_IMAGELAYOUT* out);
  // A custom user-interface message with a number as its data.
  TW_UINT32 SendUserInterfaceMessage(TW_UINT16 msg, TW_UINTPTR data);
  // Lengths in inches and resolutions in dots per inch, whatever the
  // source's units.  flag: an empty array, or an enumeration whose item is 0.
  TW_UINT32 SetCapability(TW_UINT16 cap, TW_UINT16 itemType, TW_UINT16 conType, bool flag, TwainValue value);
  TW_UINT32 GetCapability(TW_UINT16 cap, TW_UINT16* itemType, TwainValue* value);
  TW_UINT32 GetCapabilityValues(TW_UINT16 cap, std::vector<TwainValue>* list, TW_UINT16* itemType);
  TW_UINT32 GetFeederChoices(std::vector<TwainValue>* list);
  // The source's own string capability (the source name) and its list.
  TW_UINT32 GetSourceName(std::string* text, TW_UINT16* itemType);
  TW_UINT32 GetSourceNames(std::vector<std::string>* list);
  // A one-value string item, its container sized for the string type
  // (TWTY_STR32 ... TWTY_STR255); a longer text is cut to fit.
  TW_UINT32 SetStringCapability(TW_UINT16 cap, const std::string& text, TW_UINT16 type);

  // The last value set or read, when there is one.
  bool CachedValue(TW_UINT16 cap, TwainValue* value) const;
  const TW_IMAGELAYOUT& CachedLayout() const { return layout_; }

  int State() const { return state_.load(); }
  TW_UINT16 PendingMessage() const { return pending_.load(); }
  TW_UINT32 Number() const { return app_.Id; }
  TW_UINT16 Units() const { return units_; }
  HANDLE TransferEvent() const { return event_; }
  const TW_IDENTITY& SourceIdentity() const { return source_; }

  // What the source-manager entry does for a message from the source.
  void Notify(TW_UINT16 message);

 private:
  TW_UINT32 Call(TW_UINT32 dg, TW_UINT16 dat, TW_UINT16 msg, TW_MEMREF data, bool statusAnyState = false);
  TW_UINT32 Pack(TW_UINT16 rc, bool statusAnyState);
  TW_UINT32 Bind();
  void Unload();
  TW_UINT32 CheckNegotiation();
  TW_UINT32 ChooseUnits();
  TW_UINT32 SendContainer(TW_UINT16 cap, TW_UINT16 conType, HGLOBAL container);
  // MSG_GET or MSG_GETCURRENT, the container read and checked.
  TW_UINT32 GetContainer(TW_UINT16 cap, TW_UINT16 msg, TwainContainer* out);
  TwainValue ToSourceUnits(TW_UINT16 cap, TwainValue value) const;
  TwainValue FromSourceUnits(TW_UINT16 cap, TwainValue value) const;

  HWND parent_ = nullptr;
  HMODULE library_ = nullptr;
  DS_ENTRYPROC entry_ = nullptr;
  TW_IDENTITY app_{};
  TW_IDENTITY source_{};
  std::atomic<int> state_{2};
  HANDLE event_ = nullptr;
  std::atomic<TW_UINT16> pending_{0};
  TW_UINT16 units_ = TWUN_INCHES;
  TW_UINT16 lastRc_ = TWRC_SUCCESS;  // the raw return code of the last triplet
  bool overran_ = false;             // the last transfer claimed more than it was given
  std::wstring path_;
  std::map<TW_UINT16, TwainValue> cache_;
  TW_IMAGELAYOUT layout_{};
};

// The source-manager entry given to every data source.
TW_UINT16 SessionDsmEntry(pTW_IDENTITY pOrigin, pTW_IDENTITY pDest, TW_UINT32 dg, TW_UINT16 dat, TW_UINT16 msg,
                          TW_MEMREF pData);

// The process-wide table of open sessions by number.  The launcher's thread
// enters and removes sessions; the source-manager entry looks them up from
// any thread.  A session leaves the table before it is destroyed, and the
// entry's work on a session happens under the table's lock, so a late
// message never reaches a freed session.
class TwainSessionTable {
 public:
  static TwainSessionTable& Instance();

  // The lowest positive number not in use (0x7FFFFFFF at most).
  TW_UINT32 FreeNumber() const;
  bool Insert(TW_UINT32 number, std::unique_ptr<TwainSession> session);
  // For the launcher's thread, which alone removes sessions.
  TwainSession* Find(TW_UINT32 number) const;
  std::unique_ptr<TwainSession> Remove(TW_UINT32 number);
  // The entry's part: false when no session has that number.
  bool Notify(TW_UINT32 number, TW_UINT16 message);
  size_t Size() const;

 private:
  mutable std::mutex lock_;
  std::map<TW_UINT32, std::unique_ptr<TwainSession>> sessions_;
};
