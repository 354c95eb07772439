/*
 * Drives a TWAIN data source directly through its DS_Entry, keeping a session state number from 2
 * to 7 that every operation checks before it sends its triplet and moves afterwards.
 * OpenDataSource loads and binds the library, opens the source and negotiates indicators, native
 * transfer and units. Capability calls build or read global-memory containers, convert lengths and
 * resolutions between inches and the source's units, and cache what they set or read. Call sends
 * each triplet, keeps the raw return code in lastRc_ and packs failures with the source's
 * condition code. Messages the source sends back go through SessionDsmEntry to the process-wide
 * TwainSessionTable, which finds the session by number and lets Notify record the message, move
 * state 5 to 6 and set the event.
 */
#include "TwainSession.h"

#include <algorithm>
#include <cstring>

#include "platform/globalmem.h"
#include "platform/module.h"
#include "platform/sync.h"

namespace {

// Writes value as an item of the type; false for a type that holds no
// number.
bool PutItem(TW_UINT16 type, TwainValue value, uint8_t* p) {
  // The number is cut to the item's width, so 300 written as TWTY_UINT8 becomes 44, and -1 written
  // as TWTY_UINT16 becomes 0xFFFF.
  const int64_t n = value.ToInt64();
  switch (type) {
    case TWTY_INT8:
    case TWTY_UINT8: {
      uint8_t v = static_cast<uint8_t>(n);
      std::memcpy(p, &v, 1);
      return true;
    }
    case TWTY_INT16:
    case TWTY_UINT16: {
      uint16_t v = static_cast<uint16_t>(n);
      std::memcpy(p, &v, 2);
      return true;
    }
    case TWTY_INT32:
    case TWTY_UINT32: {
      uint32_t v = static_cast<uint32_t>(n);
      std::memcpy(p, &v, 4);
      return true;
    }
    case TWTY_BOOL: {
      // Any nonzero number is written as 1, so a boolean item holds only 0 or 1.
      TW_BOOL v = value.Number() != 0 ? 1 : 0;
      std::memcpy(p, &v, 2);
      return true;
    }
    case TWTY_FIX32: {
      TW_FIX32 v = value.ToFix32();
      std::memcpy(p, &v, 4);
      return true;
    }
    default:
      return false;
  }
}

// Capabilities whose values are lengths, kept in inches on the caller's side.
bool IsLength(TW_UINT16 cap) {
  return cap == ICAP_PHYSICALWIDTH || cap == ICAP_PHYSICALHEIGHT || cap == ICAP_MINIMUMHEIGHT ||
         cap == ICAP_MINIMUMWIDTH;
}
// Capabilities whose values are dots per unit length, converted the opposite way from lengths.
bool IsResolution(TW_UINT16 cap) {
  return cap == ICAP_XRESOLUTION || cap == ICAP_YRESOLUTION || cap == ICAP_XNATIVERESOLUTION ||
         cap == ICAP_YNATIVERESOLUTION;
}

// Units per inch as a fraction; 0 for pixels and units nobody knows.
struct UnitFactor {
  int64_t num;
  int64_t den;
};
// Centimeters give 254/100, that is 2.54 per inch, and millimeters give 254/10, that is 25.4.
// TWUN_PIXELS and any other unit give num 0, which ConvertLength and IsKnownUnit treat as unknown.
UnitFactor FactorOf(TW_UINT16 units) {
  switch (units) {
    case TWUN_INCHES:
      return {1, 1};
    case TWUN_CENTIMETERS:
      return {254, 100};
    case TWUN_PICAS:
      return {6, 1};
    case TWUN_POINTS:
      return {72, 1};
    case TWUN_TWIPS:
      return {1440, 1};
    case TWUN_MILLIMETERS:
      return {254, 10};
    default:
      return {0, 1};
  }
}
// The range is checked before the cast, so a value beyond 0xFFFF is not truncated into a unit
// number that FactorOf would know.
bool IsKnownUnit(int64_t units) { return units >= 0 && units <= 0xFFFF && FactorOf(static_cast<TW_UINT16>(units)).num != 0; }

// Inches to units (toSource) or back, for a length; a resolution goes the
// other way.
TwainValue ConvertLength(TwainValue v, TW_UINT16 units, bool toSource) {
  // With toSource, 2 inches becomes 2*254/100 = 5.08 cm, and coming back 5.08*100/254 = 2. A
  // resolution of 300 dpi sent to a centimeter source goes the other way: 300*100/254 ≈ 118.1 dots
  // per cm. An unknown unit yields a zero value instead of dividing by a zero factor.
  UnitFactor f = FactorOf(units);
  if (f.num == 0) return TwainValue(0, true);
  return toSource ? (v * TwainValue(f.num)) / TwainValue(f.den) : (v * TwainValue(f.den)) / TwainValue(f.num);
}

TW_FIX32 ConvertEdge(TW_FIX32 edge, TW_UINT16 units, bool toSource) {
  return ConvertLength(TwainValue(edge), units, toSource).ToFix32();
}

// The memory functions a source receives.
TW_HANDLE MemAllocate(TW_UINT32 size) { return size ? GlobalAlloc(GMEM_MOVEABLE | GMEM_ZEROINIT, size) : nullptr; }
// Null handles are ignored here and in MemUnlock, and locking a null handle gives a null pointer.
void MemFree(TW_HANDLE handle) {
  if (handle) GlobalFree(handle);
}
TW_MEMREF MemLock(TW_HANDLE handle) { return handle ? GlobalLock(handle) : nullptr; }
void MemUnlock(TW_HANDLE handle) {
  if (handle) GlobalUnlock(handle);
}

// The largest one-item container (a range).
constexpr SIZE_T kContainerBytes = sizeof(TW_RANGE);

}  // namespace

// The event resets itself after a wait and starts unsignalled. Notify sets it and EnableDataSource
// resets it. If it cannot be created, event_ stays null and SetAppIdentity refuses to start the
// session.
TwainSession::TwainSession() { event_ = CreateEventW(nullptr, FALSE, FALSE, nullptr); }

TwainSession::~TwainSession() {
  if (event_) CloseHandle(event_);
}

// Codes other than failure and check-status come back unchanged, so TWRC_SUCCESS is 0 and
// TWRC_XFERDONE or TWRC_DSEVENT reach callers raw. For the two others the source is asked for its
// condition code, which goes into the high 16 bits.
TW_UINT32 TwainSession::Pack(TW_UINT16 rc, bool statusAnyState) {
  if (rc != TWRC_FAILURE && rc != TWRC_CHECKSTATUS) return rc;
  // Below state 4 no source is open to ask, unless the caller says the source is already bound, as
  // OpenDataSource does for its open.
  if (state_.load() < 4 && !statusAnyState) return kTwainSeqError;
  TW_STATUS status{};
  TW_UINT16 statusRc;
  try {
    // The status triplet goes straight to entry_ and not through Call, so lastRc_ keeps the code
    // of the triplet being packed.
    statusRc = entry_(&app_, DG_CONTROL, DAT_STATUS, MSG_GET, &status);
  } catch (...) {
    return kTwainBummer;
  }
  if (statusRc != TWRC_SUCCESS) return statusRc;
  // A failure whose condition reads "success" is still a failure.
  if (status.ConditionCode == TWCC_SUCCESS) return rc == TWRC_FAILURE ? TWRC_FAILURE : 0;
  // Any other condition goes into the high half, check-status included, so a check-status with a
  // real condition is nonzero; callers that need the raw code test lastRc_.
  return (TW_UINT32{status.ConditionCode} << 16) | rc;
}

TW_UINT32 TwainSession::Call(TW_UINT32 dg, TW_UINT16 dat, TW_UINT16 msg, TW_MEMREF data, bool statusAnyState) {
  // Without a bound entry point, because no source is open or Unload has run, every triplet is a
  // sequence error.
  if (!entry_) return kTwainSeqError;
  TW_UINT16 rc;
  try {
    // An exception from the source's code is caught here and reported as a general failure, with
    // lastRc_ set to failure so that callers testing it see a failed triplet.
    rc = entry_(&app_, dg, dat, msg, data);
  } catch (...) {
    lastRc_ = TWRC_FAILURE;
    return kTwainBummer;
  }
  // lastRc_ keeps the raw code because Pack folds several codes together; EnableDataSource,
  // ProcessEvent and TransferMemoryBlock choose the next state from it.
  lastRc_ = rc;
  return Pack(rc, statusAnyState);
}

TW_UINT32 TwainSession::SetAppIdentity(const TW_IDENTITY& identity, TW_UINT32 number) {
  if (!event_) return kTwainLowMemory;
  // Allowed only in state 2. The number becomes app_.Id, which Bind also copies into the source's
  // identity; pDest->Id in SessionDsmEntry is then that number and selects this session.
  if (state_.load() != 2) return kTwainSeqError;
  app_ = identity;
  app_.Id = number;
  // Forces a terminator into the product name, whatever the caller's copy held.
  app_.ProductName[sizeof(app_.ProductName) - 1] = 0;
  library_ = nullptr;
  entry_ = nullptr;
  source_.Id = 0;
  state_ = 3;
  return 0;
}

TW_UINT32 TwainSession::CloseDsm() {
  if (state_.load() < 3) return kTwainSeqError;
  // Clears the number and returns to state 2 from any later state; no triplet is sent.
  app_.Id = 0;
  state_ = 2;
  return 0;
}

void TwainSession::Unload() {
  // Afterwards entry_ is null, so Call answers every triplet with a sequence error until the next
  // Bind.
  if (library_) FreeLibrary(library_);
  library_ = nullptr;
  entry_ = nullptr;
}

TW_UINT32 TwainSession::Bind() {
  entry_ = reinterpret_cast<DS_ENTRYPROC>(GetProcAddress(library_, "DS_Entry"));
  if (!entry_) return kTwainSeqError;
  source_ = TW_IDENTITY{};
  TW_ENTRYPOINT entryPoint{sizeof(TW_ENTRYPOINT), SessionDsmEntry, MemAllocate, MemFree, MemLock, MemUnlock};
  try {
    // The source's identity is asked with a null origin, before any application identity is handed
    // over, and the source must report DF_DS2. Only then does it receive the source-manager entry
    // and the memory functions.
    if (entry_(nullptr, DG_CONTROL, DAT_IDENTITY, PXDS_MSG_GETIDENTITY, &source_) != TWRC_SUCCESS)
      return kTwainSeqError;
    if (!(source_.SupportedGroups & DF_DS2)) return kTwainSeqError;
    if (entry_(&app_, DG_CONTROL, DAT_ENTRYPOINT, MSG_SET, &entryPoint) != TWRC_SUCCESS) return kTwainSeqError;
  } catch (...) {
    return kTwainSeqError;
  }
  // The source's own Id is replaced by the session number, so a number of 0 makes the bind fail.
  source_.Id = app_.Id;
  return source_.Id != 0 ? 0 : kTwainSeqError;
}

TW_UINT32 TwainSession::OpenDataSource(const wchar_t* path) {
  const int state = state_.load();
  // A null path opens nothing: it answers success when a source is already open (state above 3)
  // and a sequence error otherwise.
  if (!path) return state > 3 ? 0 : kTwainSeqError;
  if (state != 3) return kTwainSeqError;
  path_ = path;
  // Inches are assumed until ChooseUnits reads the source's real units.
  units_ = TWUN_INCHES;
  library_ = LoadLibraryW(path);
  if (!library_) return kTwainSeqError;
  if (Bind() != 0) {
    Unload();
    return kTwainSeqError;
  }
  // The source is loaded and bound: its condition code tells why an open
  // fails (held by another client, scanner gone), so it is asked even in
  // state 3.
  TW_UINT32 result = Call(DG_CONTROL, DAT_IDENTITY, MSG_OPENDS, &source_, true);
  if (result != 0) {
    // The close is sent even after a failed open, before the library is freed. Its result is
    // ignored and the open's packed result is returned.
    Call(DG_CONTROL, DAT_IDENTITY, MSG_CLOSEDS, &source_);
    Unload();
    return result;
  }
  // State 4 must be set before negotiating, because SetCapability and GetCapability accept no
  // other state. Any negotiation failure closes the source again, which drops to state 3 and
  // unloads the library.
  state_ = 4;
  result = CheckNegotiation();
  if (result == 0) result = ChooseUnits();
  if (result != 0) CloseDataSource();
  return result;
}

TW_UINT32 TwainSession::CheckNegotiation() {
  TW_UINT16 type = 0;
  TwainValue value;
  // Indicators off must read back as a boolean 0. A source that does not support the capability
  // passes, but any other failure ends the open.
  TW_UINT32 result = SetCapability(CAP_INDICATORS, TWTY_BOOL, TWON_ONEVALUE, false, TwainValue(0));
  if (result == 0) {
    result = GetCapability(CAP_INDICATORS, &type, &value);
    if (result != 0) return result;
    if (type != TWTY_BOOL || value.Number() != 0) return kTwainBummer;
  } else if (result != kTwainCapUnsupported) {
    return result;
  }
  // Native transfer must be accepted and must read back as a TWTY_UINT16 TWSX_NATIVE, or the open
  // fails with a general failure.
  result = SetCapability(ICAP_XFERMECH, TWTY_UINT16, TWON_ONEVALUE, false, TwainValue(TWSX_NATIVE));
  if (result != 0) return result;
  result = GetCapability(ICAP_XFERMECH, &type, &value);
  if (result != 0) return result;
  return type == TWTY_UINT16 && value.Number() == TWSX_NATIVE ? 0 : kTwainBummer;
}

TW_UINT32 TwainSession::ChooseUnits() {
  // Inches are tried first, and a general failure stops at once. Any other failure falls back to
  // the source's offered list, taking the first unit that is neither pixels nor without a factor;
  // if there is none, the first failure is returned.
  TW_UINT32 result = SetCapability(ICAP_UNITS, TWTY_UINT16, TWON_ONEVALUE, false, TwainValue(TWUN_INCHES));
  if (result == kTwainBummer) return result;
  if (result != 0) {
    std::vector<TwainValue> offered;
    TW_UINT16 offeredType = 0;
    TW_UINT32 read = GetCapabilityValues(ICAP_UNITS, &offered, &offeredType);
    if (read != 0) return read;
    auto it = std::find_if(offered.begin(), offered.end(),
                           [](TwainValue v) { return v.ToInt64() != TWUN_PIXELS && IsKnownUnit(v.ToInt64()); });
    if (it == offered.end()) return result;
    result = SetCapability(ICAP_UNITS, TWTY_UINT16, TWON_ONEVALUE, false, *it);
    if (result != 0) return result;
  }
  TW_UINT16 type = 0;
  TwainValue units;
  // Whatever was set, the current value is read back and units_ changes only to a known non-pixel
  // unit, so units_ always has a nonzero factor.
  result = GetCapability(ICAP_UNITS, &type, &units);
  if (result != 0) return result;
  // Pixels, or a unit without a factor, would turn every length and
  // resolution into nonsense (a division by zero).
  if (type != TWTY_UINT16 || units.ToInt64() == TWUN_PIXELS || !IsKnownUnit(units.ToInt64())) return kTwainBummer;
  units_ = static_cast<TW_UINT16>(units.ToInt64());
  return 0;
}

TW_UINT32 TwainSession::CloseDataSource() {
  if (state_.load() < 4) return kTwainSeqError;
  // State drops to 3 before the close is sent, and the library is unloaded whatever the close
  // returns.
  state_ = 3;
  TW_UINT32 result = Call(DG_CONTROL, DAT_IDENTITY, MSG_CLOSEDS, &source_);
  Unload();
  return result;
}

TW_UINT32 TwainSession::EnableDataSource(HANDLE* event) {
  if (state_.load() != 4) return kTwainSeqError;
  // The pending message and the event are cleared and state 5 is set before the enable triplet.
  // The source may call SessionDsmEntry during MSG_ENABLEDS, and Notify moves only state 5 to 6,
  // so a transfer-ready sent that early still counts.
  pending_ = 0;
  ResetEvent(event_);
  state_ = 5;
  // Shows no source interface, is not modal, and uses parent_ as the parent window.
  TW_USERINTERFACE ui{FALSE, FALSE, parent_};
  TW_UINT32 result = Call(DG_CONTROL, DAT_USERINTERFACE, MSG_ENABLEDS, &ui);
  // TWRC_CHECKSTATUS is an enable with values the source changed (its own
  // interface shown, say): the source is enabled all the same and will
  // report transfer-ready.  Only a failure leaves it in state 4.
  if (lastRc_ == TWRC_FAILURE) state_ = 4;
  // The event is handed out even when the enable fails; the session still owns it and closes it in
  // its destructor.
  if (event) *event = event_;
  return result;
}

TW_UINT32 TwainSession::DisableDataSource() {
  if (state_.load() < 5) return kTwainSeqError;
  TW_USERINTERFACE ui{FALSE, FALSE, parent_};
  TW_UINT32 result = Call(DG_CONTROL, DAT_USERINTERFACE, MSG_DISABLEDS, &ui);
  // State 4 follows whatever the disable returns.
  state_ = 4;
  return result;
}

TW_UINT32 TwainSession::ProcessEvent(MSG* msg, bool* isSourceEvent, TW_UINT16* twMessage) {
  // Outputs are cleared first, so every early return leaves them false and MSG_NULL.
  if (isSourceEvent) *isSourceEvent = false;
  if (twMessage) *twMessage = MSG_NULL;
  if (state_.load() < 5) return kTwainSeqError;
  TW_EVENT event{msg, MSG_NULL};
  TW_UINT32 result = Call(DG_CONTROL, DAT_EVENT, MSG_PROCESSEVENT, &event);
  // A message the source does not claim counts as success, with isSourceEvent left false.
  if (lastRc_ == TWRC_NOTDSEVENT) return 0;
  // Pack passes TWRC_DSEVENT through raw, so either it or 0 means the source took the message.
  if (result != TWRC_DSEVENT && result != 0) return result;
  if (isSourceEvent) *isSourceEvent = true;
  if (twMessage) *twMessage = event.TWMessage;
  // Here transfer-ready moves to 6 from state 5 or later, unlike Notify, which moves only 5 to 6.
  if (event.TWMessage == MSG_XFERREADY) state_ = 6;
  return 0;
}

TW_UINT32 TwainSession::GetSetupMemXfer(TW_SETUPMEMXFER* out) {
  const int state = state_.load();
  // Allowed from state 4 up to state 6.
  if (state < 4 || state > 6 || !out) return kTwainSeqError;
  return Call(DG_CONTROL, DAT_SETUPMEMXFER, MSG_GET, out);
}

TW_UINT32 TwainSession::GetImageInfo(TW_IMAGEINFO* out) {
  if (state_.load() < 6 || !out) return kTwainSeqError;
  *out = TW_IMAGEINFO{};
  return Call(DG_IMAGE, DAT_IMAGEINFO, MSG_GET, out);
}

TW_UINT32 TwainSession::GetPageInfo(PXDS_PAGEINFO* block) {
  if (state_.load() < 6 || !block) return kTwainSeqError;
  return Call(DG_IMAGE, PXDS_DAT_PAGEINFO, MSG_GET, block);
}

TW_UINT32 TwainSession::TransferMemoryBlock(TW_IMAGEMEMXFER* xfer) {
  const int state = state_.load();
  // Allowed in states 6 and 7; only a TWRC_XFERDONE code moves the session to 7.
  if ((state != 6 && state != 7) || !xfer) return kTwainSeqError;
  TW_UINT32 result = Call(DG_IMAGE, DAT_IMAGEMEMXFER, MSG_GET, xfer);
  // The caller's buffer holds Length bytes; a source that claims more never
  // makes anyone read past it.
  overran_ = xfer->BytesWritten > xfer->Memory.Length;
  if (overran_) xfer->BytesWritten = xfer->Memory.Length;
  if (lastRc_ == TWRC_XFERDONE) state_ = 7;
  return result;
}

TW_UINT32 TwainSession::EndTransfer(bool* more, TW_UINT32* eoj) {
  if (more) *more = false;
  if (eoj) *eoj = 0;
  if (state_.load() < 5) return kTwainSeqError;
  // State 6 is set before the call. On success a Count of 2 keeps state 6 with more true, and a
  // Count of 0 gives state 5. A failed call keeps state 6 and more false, while eoj still gets the
  // EOJ field of the zeroed block.
  state_ = 6;
  TW_PENDINGXFERS pending{};
  TW_UINT32 result = Call(DG_CONTROL, DAT_PENDINGXFERS, MSG_ENDXFER, &pending);
  if (result == 0) {
    state_ = pending.Count == 0 ? 5 : 6;
    if (more) *more = pending.Count != 0;
  }
  if (eoj) *eoj = pending.EOJ;
  return result;
}

TW_UINT32 TwainSession::ResetTransfers() {
  if (state_.load() < 5) return kTwainSeqError;
  // State 5 is set before the reset is sent, whatever the source answers.
  state_ = 5;
  TW_PENDINGXFERS pending{};
  return Call(DG_CONTROL, DAT_PENDINGXFERS, MSG_RESET, &pending);
}

TW_UINT32 TwainSession::SetCustomDsData(TW_UINT32 length, HGLOBAL handle) {
  // Custom data, response tables and the layout are set only in state 4. The handle stays the
  // caller's and is not freed here, unlike capability containers.
  if (state_.load() != 4) return kTwainSeqError;
  TW_CUSTOMDSDATA data{length, handle};
  return Call(DG_CONTROL, DAT_CUSTOMDSDATA, MSG_SET, &data);
}

TW_UINT32 TwainSession::SetGrayResponse(const TW_ELEMENT8* table) {
  if (state_.load() != 4 || !table) return kTwainSeqError;
  // The triplet takes a writable pointer, so the constness of the table is cast away.
  return Call(DG_IMAGE, DAT_GRAYRESPONSE, MSG_SET, const_cast<TW_ELEMENT8*>(table));
}

TW_UINT32 TwainSession::SetRgbResponse(const TW_ELEMENT8* table) {
  if (state_.load() != 4 || !table) return kTwainSeqError;
  return Call(DG_IMAGE, DAT_RGBRESPONSE, MSG_SET, const_cast<TW_ELEMENT8*>(table));
}

TW_UINT32 TwainSession::SetImageLayout(const TW_IMAGELAYOUT& layout) {
  if (state_.load() != 4) return kTwainSeqError;
  TW_IMAGELAYOUT sent = layout;
  // Each edge goes from inches to source units, so an 8.5 inch right edge becomes 21.59 for a
  // centimeter source. The cache keeps the caller's inch layout, and only on success.
  for (TW_FIX32* edge : {&sent.Frame.Left, &sent.Frame.Top, &sent.Frame.Right, &sent.Frame.Bottom})
    *edge = ConvertEdge(*edge, units_, true);
  TW_UINT32 result = Call(DG_IMAGE, DAT_IMAGELAYOUT, MSG_SET, &sent);
  if (result == 0) layout_ = layout;
  return result;
}

TW_UINT32 TwainSession::GetImageLayout(TW_IMAGELAYOUT* out) {
  const int state = state_.load();
  if (state < 4 || state > 6 || !out) return kTwainSeqError;
  TW_IMAGELAYOUT read{};
  TW_UINT32 result = Call(DG_IMAGE, DAT_IMAGELAYOUT, MSG_GET, &read);
  if (result != 0) return result;
  // Edges come back from source units to inches, and the result is cached, so CachedLayout holds
  // the last read or the last successful set.
  for (TW_FIX32* edge : {&read.Frame.Left, &read.Frame.Top, &read.Frame.Right, &read.Frame.Bottom})
    *edge = ConvertEdge(*edge, units_, false);
  *out = read;
  layout_ = read;
  return 0;
}

TW_UINT32 TwainSession::SendUserInterfaceMessage(TW_UINT16 msg, TW_UINTPTR data) {
  if (state_.load() < 4) return kTwainSeqError;
  // The number itself is passed as the data pointer, not the address of a number.
  return Call(DG_CONTROL, DAT_USERINTERFACE, msg, reinterpret_cast<TW_MEMREF>(data));
}

TwainValue TwainSession::ToSourceUnits(TW_UINT16 cap, TwainValue value) const {
  // For lengths, inches become units by multiplying by units per inch; for resolutions, dots per
  // inch become dots per unit by dividing.
  if (IsLength(cap)) return ConvertLength(value, units_, true);
  if (IsResolution(cap)) return ConvertLength(value, units_, false);
  return value;
}

TwainValue TwainSession::FromSourceUnits(TW_UINT16 cap, TwainValue value) const {
  if (IsLength(cap)) return ConvertLength(value, units_, false);
  if (IsResolution(cap)) return ConvertLength(value, units_, true);
  return value;
}

TW_UINT32 TwainSession::SendContainer(TW_UINT16 cap, TW_UINT16 conType, HGLOBAL container) {
  // The session owns the container: it is freed after the call whether or not the source accepted
  // it.
  TW_CAPABILITY capability{cap, conType, container};
  TW_UINT32 result = Call(DG_CONTROL, DAT_CAPABILITY, MSG_SET, &capability);
  GlobalFree(container);
  return result;
}

TW_UINT32 TwainSession::SetCapability(TW_UINT16 cap, TW_UINT16 itemType, TW_UINT16 conType, bool flag,
                                      TwainValue value) {
  if (state_.load() != 4) return kTwainSeqError;
  // Only TWTY_FIX32 values are converted between units; an integer length passes unchanged.
  TwainValue sent = itemType == TWTY_FIX32 ? ToSourceUnits(cap, value) : value;
  // Four bytes hold the widest item PutItem writes. PutItem runs before the container type is
  // checked, so an unsupported item type fails first.
  uint8_t item[4] = {};
  if (!PutItem(itemType, sent, item)) return kTwainBadValue;
  const size_t size = TwainItemSize(itemType);
  if (conType != TWON_ONEVALUE && conType != TWON_ARRAY && conType != TWON_ENUMERATION) return kTwainBadValue;
  // GHND memory is moveable and zero-filled, so fields left untouched, such as an enumeration's
  // current and default index, stay 0.
  HGLOBAL container = GlobalAlloc(GHND, kContainerBytes);
  auto* p = container ? static_cast<uint8_t*>(GlobalLock(container)) : nullptr;
  if (!p) {
    if (container) GlobalFree(container);
    return kTwainLowMemory;
  }
  std::memcpy(p, &itemType, 2);
  if (conType == TWON_ONEVALUE) {
    std::memcpy(p + offsetof(TW_ONEVALUE, Item), item, size);
  } else if (conType == TWON_ARRAY) {
    // With flag, an array declares 0 items although one is written after the count; an enumeration
    // keeps its count of 1 but leaves its item zero.
    TW_UINT32 count = flag ? 0 : 1;
    std::memcpy(p + offsetof(TW_ARRAY, NumItems), &count, 4);
    std::memcpy(p + offsetof(TW_ARRAY, ItemList), item, size);
  } else {
    TW_UINT32 count = 1;
    std::memcpy(p + offsetof(TW_ENUMERATION, NumItems), &count, 4);
    if (!flag) std::memcpy(p + offsetof(TW_ENUMERATION, ItemList), item, size);
  }
  GlobalUnlock(container);
  TW_UINT32 result = SendContainer(cap, conType, container);
  // The cache holds the caller's value before unit conversion, so CachedValue gives a length back
  // in inches.
  if (result == 0) cache_[cap] = value;
  return result;
}

TW_UINT32 TwainSession::SetStringCapability(TW_UINT16 cap, const std::string& text, TW_UINT16 type) {
  if (state_.load() != 4) return kTwainSeqError;
  if (!TwainIsStringType(type)) return kTwainBadValue;
  const size_t size = TwainItemSize(type);
  // The block is at least a full TW_ONEVALUE, and longer for wider string types: TWTY_STR255 needs
  // 256 bytes after the item offset.
  HGLOBAL container = GlobalAlloc(GHND, std::max(sizeof(TW_ONEVALUE), offsetof(TW_ONEVALUE, Item) + size));
  auto* p = container ? static_cast<uint8_t*>(GlobalLock(container)) : nullptr;
  if (!p) {
    if (container) GlobalFree(container);
    return kTwainLowMemory;
  }
  std::memcpy(p, &type, 2);
  // At most size - 1 bytes go into zeroed memory, so the item keeps a terminator: a 40-character
  // text sent as TWTY_STR32 (34 bytes) keeps its first 33 characters. The value is not cached.
  std::memcpy(p + offsetof(TW_ONEVALUE, Item), text.data(), std::min(text.size(), size - 1));
  GlobalUnlock(container);
  return SendContainer(cap, TWON_ONEVALUE, container);
}

TW_UINT32 TwainSession::GetContainer(TW_UINT16 cap, TW_UINT16 msg, TwainContainer* out) {
  if (state_.load() < 4) return kTwainSeqError;
  // TWON_DONTCARE lets the source choose the container type, which comes back in ConType.
  TW_CAPABILITY capability{cap, TWON_DONTCARE, nullptr};
  TW_UINT32 result = Call(DG_CONTROL, DAT_CAPABILITY, msg, &capability);
  HGLOBAL handle = capability.hContainer;
  if (result != 0) {
    // A container the source returns along with an error is freed as well.
    if (handle) GlobalFree(handle);
    return result;
  }
  // The handle's GlobalSize is the only length used: ReadTwainContainer checks every count and
  // index against it.
  const SIZE_T size = handle ? GlobalSize(handle) : 0;
  const auto* p = handle ? static_cast<const uint8_t*>(GlobalLock(handle)) : nullptr;
  if (!p) {
    if (handle) GlobalFree(handle);
    return kTwainBummer;
  }
  result = ReadTwainContainer(capability.ConType, p, size, out);
  GlobalUnlock(handle);
  // The items are copied out by now, so the handle is freed on success too.
  GlobalFree(handle);
  return result;
}

TW_UINT32 TwainSession::GetCapability(TW_UINT16 cap, TW_UINT16* itemType, TwainValue* value) {
  TwainContainer c;
  TW_UINT32 result = GetContainer(cap, MSG_GETCURRENT, &c);
  if (result != 0) return result;
  TwainValue read;
  result = TwainContainerCurrent(c, &read);
  if (result != 0) return result;
  // Converted to inches or dots per inch before it is returned and cached.
  read = FromSourceUnits(cap, read);
  if (itemType) *itemType = c.itemType;
  if (value) *value = read;
  cache_[cap] = read;
  return 0;
}

TW_UINT32 TwainSession::GetCapabilityValues(TW_UINT16 cap, std::vector<TwainValue>* list, TW_UINT16* itemType) {
  if (!list) return kTwainBadValue;
  list->clear();
  if (cap == CAP_XFERCOUNT) {
    // Sources answer this one with a range nobody can walk; probe instead.
    TW_UINT16 type = 0;
    TwainValue previous;
    TW_UINT32 result = GetCapability(cap, &type, &previous);
    if (result != 0) return result;
    // Each of -1, 1 and 2 is listed only when it is both accepted and read back unchanged. The
    // earlier value is then restored with its result ignored, and the answer is TWTY_INT16 with
    // success once the first read has worked.
    for (int64_t probe : {-1, 1, 2}) {
      TwainValue read;
      if (SetCapability(cap, TWTY_INT16, TWON_ONEVALUE, false, TwainValue(probe)) == 0 &&
          GetCapability(cap, &type, &read) == 0 && read.ToInt64() == probe)
        list->push_back(TwainValue(probe));
    }
    SetCapability(cap, TWTY_INT16, TWON_ONEVALUE, false, previous);
    if (itemType) *itemType = TWTY_INT16;
    return 0;
  }
  TwainContainer c;
  TW_UINT32 result = GetContainer(cap, MSG_GET, &c);
  if (result != 0) return result;
  if (itemType) *itemType = c.itemType;
  result = TwainContainerValues(c, list);
  // Every value in the list, if there are any, is converted to inches or dots per inch.
  for (auto& v : *list) v = FromSourceUnits(cap, v);
  return result;
}

TW_UINT32 TwainSession::GetFeederChoices(std::vector<TwainValue>* list) {
  if (!list) return kTwainBadValue;
  list->clear();
  TwainContainer c;
  TW_UINT32 result = GetContainer(CAP_FEEDERENABLED, MSG_GET, &c);
  if (result != 0) return result;
  // An item type other than boolean, or a container other than an enumeration or a one-value,
  // gives an empty list with success.
  if (c.itemType != TWTY_BOOL) return 0;
  if (c.conType == TWON_ENUMERATION) {
    for (const auto& item : c.items) {
      TwainValue v;
      TwainItemValue(TWTY_BOOL, item.data(), &v);
      list->push_back(v);
    }
    return 0;
  }
  if (c.conType != TWON_ONEVALUE) return 0;
  TwainValue current;
  TwainItemValue(TWTY_BOOL, c.items.front().data(), &current);
  list->push_back(current);
  const TwainValue other(current.Number() ? 0 : 1);
  // A one-value lists only the current choice, so the other boolean is tried. A set whose low
  // return code is failure ends with the current choice alone; otherwise the read-back value is
  // added only if it differs, and the current value is set again.
  TW_UINT32 set = SetCapability(CAP_FEEDERENABLED, TWTY_BOOL, TWON_ONEVALUE, false, other);
  if ((set & 0xFFFF) == TWRC_FAILURE) return 0;
  TW_UINT16 type = 0;
  TwainValue read;
  if (GetCapability(CAP_FEEDERENABLED, &type, &read) == 0 && !(read == current)) list->push_back(read);
  SetCapability(CAP_FEEDERENABLED, TWTY_BOOL, TWON_ONEVALUE, false, current);
  return 0;
}

namespace {
// A name from a string item, never read past the item.
std::string ItemText(const std::vector<uint8_t>& item) {
  const char* p = reinterpret_cast<const char*>(item.data());
  // strnlen stops at the end of the item, so an item without a terminator gives its full width and
  // no more.
  return std::string(p, strnlen(p, item.size()));
}
}  // namespace

TW_UINT32 TwainSession::GetSourceName(std::string* text, TW_UINT16* itemType) {
  TwainContainer c;
  TW_UINT32 result = GetContainer(PXDS_CAP_SOURCENAME, MSG_GETCURRENT, &c);
  if (result != 0) return result;
  // A range cannot carry strings. An enumeration gives its current item, whose index
  // ReadTwainContainer keeps below the item count.
  if (!TwainIsStringType(c.itemType) || c.conType == TWON_RANGE || c.items.empty()) return kTwainBadValue;
  const auto& item = c.conType == TWON_ENUMERATION ? c.items[c.current] : c.items.front();
  if (text) *text = ItemText(item);
  if (itemType) *itemType = c.itemType;
  return 0;
}

TW_UINT32 TwainSession::GetSourceNames(std::vector<std::string>* list) {
  if (!list) return kTwainBadValue;
  list->clear();
  TwainContainer c;
  TW_UINT32 result = GetContainer(PXDS_CAP_SOURCENAME, MSG_GET, &c);
  if (result != 0) return result;
  if (!TwainIsStringType(c.itemType) || c.conType == TWON_RANGE) return kTwainBadValue;
  // Each item of an array, an enumeration or a one-value becomes one name, cut at its first zero
  // byte.
  for (const auto& item : c.items) list->push_back(ItemText(item));
  return 0;
}

bool TwainSession::CachedValue(TW_UINT16 cap, TwainValue* value) const {
  auto it = cache_.find(cap);
  if (it == cache_.end()) return false;
  if (value) *value = it->second;
  return true;
}

void TwainSession::Notify(TW_UINT16 message) {
  // May run on any thread, under the table's lock. compare_exchange moves the state only from 5 to
  // 6, so a transfer-ready in any other state records the message and sets the event without
  // changing the state.
  pending_ = message;
  if (message == MSG_XFERREADY) {
    int enabled = 5;
    state_.compare_exchange_strong(enabled, 6);
  }
  SetEvent(event_);
}

TW_UINT16 SessionDsmEntry(pTW_IDENTITY pOrigin, pTW_IDENTITY pDest, TW_UINT32, TW_UINT16 dat, TW_UINT16 msg,
                          TW_MEMREF pData) {
  // Both identities are required, because pDest->Id selects the session.
  if (!pOrigin || !pDest) return TWRC_FAILURE;
  TW_UINT16 message = msg;
  // With DAT_NULL the message is msg itself. A callback carries it in TW_CALLBACK's Message, cut
  // to 16 bits, and any other data type fails.
  if (dat != DAT_NULL) {
    if (dat != DAT_CALLBACK || msg != MSG_INVOKE_CALLBACK || !pData) return TWRC_FAILURE;
    message = static_cast<TW_UINT16>(static_cast<const TW_CALLBACK*>(pData)->Message);
  }
  // An unknown number is still answered with success, and its message is dropped.
  TwainSessionTable::Instance().Notify(pDest->Id, message);
  return TWRC_SUCCESS;
}

TwainSessionTable& TwainSessionTable::Instance() {
  static TwainSessionTable table;
  return table;
}

TW_UINT32 TwainSessionTable::FreeNumber() const {
  std::lock_guard<std::mutex> guard(lock_);
  // The map is ordered, so walking from 1 finds the first gap: keys {1, 2, 4} move n to 3 and stop
  // at 4, which gives 3, and an empty table gives 1. Keys below n, such as 0, are skipped, and
  // counting stops at 0x7FFFFFFF.
  TW_UINT32 n = 1;
  for (const auto& entry : sessions_) {
    if (entry.first < n) continue;
    if (entry.first != n || n == 0x7FFFFFFF) break;
    ++n;
  }
  return n;
}

bool TwainSessionTable::Insert(TW_UINT32 number, std::unique_ptr<TwainSession> session) {
  if (!session) return false;
  std::lock_guard<std::mutex> guard(lock_);
  return sessions_.emplace(number, std::move(session)).second;
}

TwainSession* TwainSessionTable::Find(TW_UINT32 number) const {
  std::lock_guard<std::mutex> guard(lock_);
  auto it = sessions_.find(number);
  // The pointer stays valid only until Remove takes the session out; nothing guards it once the
  // lock is released.
  return it == sessions_.end() ? nullptr : it->second.get();
}

std::unique_ptr<TwainSession> TwainSessionTable::Remove(TW_UINT32 number) {
  std::lock_guard<std::mutex> guard(lock_);
  auto it = sessions_.find(number);
  if (it == sessions_.end()) return nullptr;
  // Ownership leaves with the returned pointer, so the caller destroys the session outside the
  // table's lock, when Notify can no longer find it.
  auto session = std::move(it->second);
  sessions_.erase(it);
  return session;
}

bool TwainSessionTable::Notify(TW_UINT32 number, TW_UINT16 message) {
  std::lock_guard<std::mutex> guard(lock_);
  auto it = sessions_.find(number);
  if (it == sessions_.end()) return false;
  // The session's Notify runs while the lock is held, so a Remove waits until it finishes.
  it->second->Notify(message);
  return true;
}

size_t TwainSessionTable::Size() const {
  std::lock_guard<std::mutex> guard(lock_);
  return sessions_.size();
}
