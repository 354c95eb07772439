/*
 * A TWAIN data source for a scanner reached through a ScanBackend. Entry takes every triplet under
 * lock_, answers identity, status and entry-point triplets in any state, and sends the rest, once
 * the source is open (state 4 or more) and only from the application that opened it, to the
 * capability, user-interface, transfer and image handlers. Enabling starts a job and a reader
 * thread that takes one side at a time from the backend under backendLock_, filling in_ under
 * rowsLock_ and signalling arrived_; the application's image calls wait on that condition until
 * the side is described or more has come. state_ follows TWAIN's states 3 to 7 and decides which
 * calls are accepted, while settings_ changes only in state 4 and only after Validate passes.
 * StopReader releases lock_ while it joins so the reader's announcer, which takes lock_, can
 * finish.
 */
#include "DataSource.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <sstream>

#include "TwainContainer.h"
#include "platform/globalmem.h"

namespace {

// TW_FIX32 values are handled as raw 16.16 numbers: the value times 65536, so 1.5 is 98304.
constexpr int64_t kOne = 65536;

// Splits a raw value into Whole, the arithmetic high part, and Frac, the low 16 bits, so negatives
// round down: -0.5 (raw -32768) becomes Whole -1, Frac 32768, and Raw gives back -65536 + 32768.
TW_FIX32 Fix(int64_t raw) { return TW_FIX32{static_cast<TW_INT16>(raw >> 16), static_cast<TW_UINT16>(raw & 0xFFFF)}; }
int64_t Raw(TW_FIX32 f) { return int64_t{f.Whole} * kOne + f.Frac; }
// Thousandths of an inch from an edge in inches, and back.
uint32_t Mils(TW_FIX32 f) { return static_cast<uint32_t>(std::max<int64_t>(0, (Raw(f) * 1000 + kOne / 2) / kOne)); }
// Truncates, while Mils rounds to nearest, so an edge read back and set again keeps its mils: 1
// mil gives raw 65, and Mils(65) is (65000 + 32768) / 65536, which is 1. 8500 mils gives exactly
// 8.5 inches.
TW_FIX32 FromMils(uint32_t mils) { return Fix(int64_t{mils} * kOne / 1000); }

// Capabilities whose values the source keeps without effect, with their
// item type and default (as the number the item holds).
struct KeptRow {
  TW_UINT16 cap;
  TW_UINT16 type;
  int64_t initial;
};
// Loaded into kept_ by the constructor. MSG_SET stores any value of the same item type (any string
// type for a string one); only CAP_XFERCOUNT and ICAP_XFERMECH have their values checked, in
// SetCapability.
constexpr KeptRow kKept[] = {
    {CAP_INDICATORS, TWTY_BOOL, 1},
    {CAP_XFERCOUNT, TWTY_INT16, -1},
    {CAP_AUTOMATICSENSEMEDIUM, TWTY_BOOL, 0},
    {CAP_AUTOFEED, TWTY_BOOL, 1},
    {CAP_DOUBLEFEEDDETECTIONRESPONSE, TWTY_UINT16, TWDP_STOP},
    {ICAP_XFERMECH, TWTY_UINT16, TWSX_MEMORY},
    {ICAP_FILTER, TWTY_UINT16, TWFT_NONE},
    {ICAP_BITDEPTHREDUCTION, TWTY_UINT16, TWBR_THRESHOLD},
    {ICAP_HALFTONES, TWTY_STR32, 0},
    {ICAP_NOISEFILTER, TWTY_INT32, 0},
    {ICAP_AUTOMATICBORDERDETECTION, TWTY_BOOL, 0},
    {ICAP_AUTOMATICLENGTHDETECTION, TWTY_BOOL, 0},
    {ICAP_AUTOMATICDESKEW, TWTY_BOOL, 0},
    {ICAP_AUTOMATICCOLORENABLED, TWTY_BOOL, 0},
    {ICAP_AUTOMATICROTATE, TWTY_BOOL, 0},
    {ICAP_AUTODISCARDBLANKPAGES, TWTY_INT32, TWBP_DISABLE},
    {ICAP_ROTATION, TWTY_FIX32, 0},
    {ICAP_OVERSCAN, TWTY_UINT16, 0},
    {PXDS_CAP_MIRROR, TWTY_BOOL, 0},
    {PXDS_CAP_EDGECLEANUP, TWTY_INT32, 0},
    {PXDS_CAP_LONGDOCUMENT, TWTY_BOOL, 0},
    {PXDS_CAP_MANUALFEEDPAGES, TWTY_UINT16, 0},
    {PXDS_CAP_TONEBASIS, TWTY_UINT16, 0},
    {PXDS_CAP_JPEGSETTINGS, TWTY_BOOL, 0},
    {PXDS_CAP_FLIPBACKSIDE, TWTY_BOOL, 0},
    {PXDS_CAP_PAGELENGTHLIMIT, TWTY_BOOL, 0},
    {PXDS_CAP_OWNTONETABLES, TWTY_BOOL, 0},
    {PXDS_CAP_LAUNCHERSESSION, TWTY_BOOL, 0},
};

// Builds one container item of TwainItemSize bytes, zero-filled: a FIX32 from a raw 16.16 value, a
// string type left all zeros, anything else as value's low bytes, so -1 as TWTY_INT16 becomes FF
// FF.
std::vector<uint8_t> ItemOf(TW_UINT16 type, int64_t value) {
  std::vector<uint8_t> item(TwainItemSize(type), 0);
  if (type == TWTY_FIX32) {
    TW_FIX32 f = Fix(value);
    std::memcpy(item.data(), &f, 4);
  } else if (!TwainIsStringType(type)) {
    std::memcpy(item.data(), &value, std::min<size_t>(item.size(), 8));  // little-endian low bytes
  }
  return item;
}

// A JPEG stream's frame as its header gives it: its width, and its lines
// (or a DNL segment's after the first scan, where the header leaves them
// to one).  Zeros for what has not come (or bytes that are no JPEG
// stream).  The scanner's blocks tell neither before the stream's end.
struct JpegFrame {
  uint32_t width = 0, lines = 0;
};
// Walks the marker segments from the start-of-image marker to a frame header, skipping fill bytes
// and the markers without a length, and stops with zeros at a scan, the end of image, a malformed
// length or a byte that breaks the marker pattern.
JpegFrame FrameOf(const uint8_t* p, size_t n) {
  JpegFrame frame;
  if (n < 4 || p[0] != 0xFF || p[1] != 0xD8) return frame;
  size_t at = 2;
  // Each step needs the marker and its two-byte length in hand; a stream cut short returns what
  // was found so far, which is zeros.
  while (at + 4 <= n) {
    if (p[at] != 0xFF) return frame;
    const uint8_t marker = p[at + 1];
    if (marker == 0xFF) {  // fill byte
      ++at;
      continue;
    }
    if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) {  // no length
      at += 2;
      continue;
    }
    // The big-endian length counts its own two bytes but not the marker, so the next segment
    // starts at at + 2 + length.
    const size_t length = size_t{p[at + 2]} << 8 | p[at + 3];
    // Frame headers are C0 to CF except C4, C8 and CC, which share that range but are no frames.
    const bool sof = marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
    if (sof) {
      // The header's lines and width end at at + 8, so nine bytes from at must be present.
      if (length < 7 || at + 9 > n) return frame;
      // After marker, length and precision come lines then width, both big-endian: FF C0 00 11 08
      // 01 E0 02 80 gives 480 lines, 640 wide.
      frame.lines = uint32_t{p[at + 5]} << 8 | p[at + 6];
      frame.width = uint32_t{p[at + 7]} << 8 | p[at + 8];
      // Lines left to a DNL segment after the first scan's data.
      for (size_t i = at + 2 + length; frame.lines == 0 && i + 6 <= n; ++i)
        if (p[i] == 0xFF && p[i + 1] == 0xDC && p[i + 2] == 0 && p[i + 3] == 4)
          frame.lines = uint32_t{p[i + 4]} << 8 | p[i + 5];
      return frame;
    }
    // A length below 2 describes no segment; it ends the walk like a scan or the end.
    if (marker == 0xDA || marker == 0xD9 || length < 2) return frame;  // a scan, or the end, before any frame
    at += 2 + length;
  }
  return frame;
}

}  // namespace

// Fills the identity and seeds kept_ from kKept, so every kept capability answers with its default
// before any MSG_SET.
PX480nDataSource::PX480nDataSource(std::unique_ptr<ScanBackend> backend) : backend_(std::move(backend)) {
  FillIdentity(&self_);
  for (const auto& row : kKept) kept_[row.cap] = Kept{row.type, ItemOf(row.type, row.initial)};
}

// Holds lock_ because StopReader releases and retakes it while joining the reader; then ends a
// running job and closes a backend that was opened (state 4 or more).
PX480nDataSource::~PX480nDataSource() {
  px::MutexLock hold(lock_);
  StopReader();
  px::MutexLock backend(backendLock_);
  if (jobRunning_) backend_->EndJob();
  if (state_ >= 4) backend_->Close();
}

// Zeroes the whole identity first, so Id stays 0 until MSG_OPENDS copies the one passed in.
void PX480nDataSource::FillIdentity(TW_IDENTITY* identity) {
  *identity = TW_IDENTITY{};
  identity->Version.MajorNum = 1;
  identity->Version.MinorNum = 0;
  identity->Version.Language = TWLG_ENGLISH_USA;
  identity->Version.Country = TWCY_USA;
  std::strcpy(identity->Version.Info, "1.0 PX480n");
  identity->ProtocolMajor = 2;
  identity->ProtocolMinor = 2;
  identity->SupportedGroups = DG_CONTROL | DG_IMAGE | DF_DS2;
  std::strcpy(identity->Manufacturer, "Tolvane");
  std::strcpy(identity->ProductFamily, "Quenby Pellix");
  std::strcpy(identity->ProductName, "PX480n");
}

// Read under lock_, since the reader's announcement moves state_ from 5 to 6 on another thread.
int PX480nDataSource::State() const {
  px::MutexLock hold(lock_);
  return state_;
}

DsScanSettings PX480nDataSource::Settings() const {
  px::MutexLock hold(lock_);
  return settings_;
}

// Uses the manager's allocator once DAT_ENTRYPOINT has supplied one; otherwise a moveable, zeroed
// GlobalAlloc block. Callers lock the handle with GlobalLock either way.
TW_HANDLE PX480nDataSource::Allocate(size_t bytes) {
  if (dsm_.DSM_MemAllocate) return dsm_.DSM_MemAllocate(static_cast<TW_UINT32>(bytes));
  return GlobalAlloc(GHND, bytes);
}

// Every triplet enters here under lock_. Identity, status and entry-point triplets are answered in
// any state and from any origin; all others need state 4 or more and then the origin recorded at
// MSG_OPENDS, in that order, so a call before opening reports TWCC_SEQERROR rather than
// TWCC_BADDEST.
TW_UINT16 PX480nDataSource::Entry(pTW_IDENTITY origin, TW_UINT32 dg, TW_UINT16 dat, TW_UINT16 msg, TW_MEMREF data) {
  px::MutexLock hold(lock_);
  if (dat == DAT_IDENTITY) return Identity(origin, msg, data);
  if (dat == DAT_STATUS && msg == MSG_GET && data) {
    *static_cast<TW_STATUS*>(data) = TW_STATUS{condition_, {0}};
    // The condition is handed out once: a second MSG_GET reports success.
    condition_ = TWCC_SUCCESS;
    return TWRC_SUCCESS;
  }
  if (dat == DAT_ENTRYPOINT && msg == MSG_SET && data) {
    const auto* entry = static_cast<const TW_ENTRYPOINT*>(data);
    // A smaller structure or one without DSM_Entry is refused; the copied DSM_Entry is what
    // announce calls back with MSG_XFERREADY.
    if (entry->Size < sizeof(TW_ENTRYPOINT) || !entry->DSM_Entry) return Fail(TWCC_BADVALUE);
    dsm_ = *entry;
    return TWRC_SUCCESS;
  }
  // Everything else belongs to the application that opened the source.
  if (state_ < 4) return Fail(TWCC_SEQERROR);
  if (!origin || origin->Id != app_.Id) return Fail(TWCC_BADDEST);
  // Only DAT_USERINTERFACE may come without data; MSG_ENABLEDS checks it itself, and MSG_DISABLEDS
  // does not use it.
  if (!data && dat != DAT_USERINTERFACE) return Fail(TWCC_BADVALUE);
  if (dg == DG_CONTROL) {
    switch (dat) {
      case DAT_CAPABILITY:
        return Capability(msg, static_cast<TW_CAPABILITY*>(data));
      case DAT_USERINTERFACE:
        return UserInterface(msg, data);
      case DAT_EVENT:
        // The source has no window of its own, so no event is ever its own.
        return TWRC_NOTDSEVENT;
      case DAT_SETUPMEMXFER:
        if (msg != MSG_GET) return Fail(TWCC_BADPROTOCOL);
        *static_cast<TW_SETUPMEMXFER*>(data) = TW_SETUPMEMXFER{64, 1u << 20, 64000};
        return TWRC_SUCCESS;
      case DAT_PENDINGXFERS:
        // Waits until an announced side is described, so the count answers for a side that has
        // begun or failed.
        AwaitSide();
        return PendingTransfers(msg, static_cast<TW_PENDINGXFERS*>(data));
      case DAT_CUSTOMDSDATA:
        return CustomData(msg, static_cast<TW_CUSTOMDSDATA*>(data));
      default:
        return Fail(TWCC_BADPROTOCOL);
    }
  }
  if (dg == DG_IMAGE) {
    // The first image triplet after MSG_ENDXFER found a following side starts reading it; every
    // image triplet then waits until the side can be described.
    if (sideFollows_ && state_ == 6) ReadNextSide();
    AwaitSide();
    switch (dat) {
      case DAT_IMAGEINFO:
        if (msg != MSG_GET) return Fail(TWCC_BADPROTOCOL);
        return ImageInfo(static_cast<TW_IMAGEINFO*>(data));
      case DAT_IMAGELAYOUT:
        return Layout(msg, static_cast<TW_IMAGELAYOUT*>(data));
      case DAT_IMAGEMEMXFER:
        if (msg != MSG_GET) return Fail(TWCC_BADPROTOCOL);
        return MemoryTransfer(static_cast<TW_IMAGEMEMXFER*>(data));
      case PXDS_DAT_PAGEINFO:
        if (msg != MSG_GET) return Fail(TWCC_BADPROTOCOL);
        return PageInfo(static_cast<PXDS_PAGEINFO*>(data));
      case DAT_GRAYRESPONSE:
      case DAT_RGBRESPONSE:
        return Response(dat, msg, static_cast<const TW_ELEMENT8*>(data));
      default:
        return Fail(TWCC_BADPROTOCOL);
    }
  }
  return Fail(TWCC_BADPROTOCOL);
}

// MSG_GET hands out this source's identity. MSG_OPENDS opens the backend and takes its resolutions
// under backendLock_; on success it records the caller as the one application served and keeps the
// Id placed in data. MSG_CLOSEDS undoes it: reader stopped, job ended, backend closed, state 3.
TW_UINT16 PX480nDataSource::Identity(pTW_IDENTITY origin, TW_UINT16 msg, TW_MEMREF data) {
  auto* identity = static_cast<TW_IDENTITY*>(data);
  if (!identity) return Fail(TWCC_BADVALUE);
  switch (msg) {
    case PXDS_MSG_GETIDENTITY:
    case MSG_GET:
      *identity = self_;
      return TWRC_SUCCESS;
    case MSG_OPENDS: {
      if (!origin) return Fail(TWCC_BADVALUE);
      // An open source refuses a second open: the same application gets TWCC_SEQERROR, another one
      // TWCC_MAXCONNECTIONS.
      if (state_ >= 4) return Fail(origin->Id == app_.Id ? TWCC_SEQERROR : TWCC_MAXCONNECTIONS);
      TW_UINT16 cc;
      {
        px::MutexLock backend(backendLock_);
        cc = backend_->Open();
        if (cc == TWCC_SUCCESS) resolutions_ = backend_->Resolutions();
      }
      if (cc != TWCC_SUCCESS) return Fail(cc);
      app_ = *origin;
      self_.Id = identity->Id;
      state_ = 4;
      return TWRC_SUCCESS;
    }
    case MSG_CLOSEDS:
      if (state_ < 4) return Fail(TWCC_SEQERROR);
      if (!origin || origin->Id != app_.Id) return Fail(TWCC_BADDEST);
      // The reader is stopped before backendLock_ is taken, since the reader holds backendLock_
      // while it reads a side.
      StopReader();
      {
        px::MutexLock backend(backendLock_);
        if (jobRunning_) backend_->EndJob();
        backend_->Close();
      }
      jobRunning_ = false;
      state_ = 3;
      app_ = TW_IDENTITY{};
      return TWRC_SUCCESS;
    default:
      return Fail(TWCC_BADPROTOCOL);
  }
}

// ---- the job -------------------------------------------------------------

void PX480nDataSource::StopReader() {
  // Called with lock_ held. stopping_ keeps a pending announcement from moving to state 6, and
  // stopRead_ is what the backend's progress callback reports as Stopped.
  if (!reader_.joinable()) return;
  stopping_ = true;
  stopRead_ = true;
  // Moving the thread out leaves reader_ not joinable at once, so SideDescribed no longer waits on
  // it.
  std::thread reader = std::move(reader_);
  // lock_ is released for the join: the reader's announcer takes lock_, and the reader joins that
  // announcer before it can end.
  lock_.unlock();
  reader.join();
  lock_.lock();
  stopping_ = false;
  stopRead_ = false;
}

// Forgets the side in hand and how much of it was transferred, under rowsLock_ since the reader
// writes the same fields.
void PX480nDataSource::DropSide() {
  px::MutexLock rows(rowsLock_);
  in_ = Incoming{};
  sent_ = 0;
  rowsSent_ = 0;
}

bool PX480nDataSource::SideWhole() {
  px::MutexLock rows(rowsLock_);
  return in_.whole;
}

bool PX480nDataSource::SideInHand() {
  px::MutexLock rows(rowsLock_);
  return in_.begun || in_.whole;
}

// ---- the side as it arrives (the reader's thread) -------------------------

void PX480nDataSource::SideBegins(const DsSide& layout) {
  // Runs on the reader's thread. Only the first Begins of a side counts; its layout is kept but
  // lines and data start empty, to be filled by MoreRows and completed by SideEnds.
  px::MutexLock rows(rowsLock_);
  if (in_.begun || in_.whole) return;
  in_.side = layout;
  in_.side.lines = 0;
  in_.side.data.clear();
  in_.begun = true;
  arrived_.notify_all();
}

void PX480nDataSource::MoreRows(const uint8_t* rows, size_t bytes) {
  px::MutexLock hold(rowsLock_);
  // Rows before the side begins or after it is whole are dropped.
  if (!in_.begun || in_.whole) return;
  in_.side.data.insert(in_.side.data.end(), rows, rows + bytes);
  arrived_.notify_all();
}

// The side's error is the backend's failure code, else TWCC_NOMEDIA when the job ended, else
// success. Rows already streamed come first and the final side's data is appended to them, so a
// side delivered partly by MoreRows and partly at its end is complete; a side with no streamed
// rows is taken as delivered.
void PX480nDataSource::SideEnds(TW_UINT16 cc, bool endOfJob, DsSide side) {
  px::MutexLock rows(rowsLock_);
  in_.error = cc != TWCC_SUCCESS ? cc : endOfJob ? TWCC_NOMEDIA : TWCC_SUCCESS;
  // The rows handed on as they came, then the rest.
  if (!in_.side.data.empty()) {
    in_.side.data.insert(in_.side.data.end(), side.data.begin(), side.data.end());
    side.data = std::move(in_.side.data);
  }
  in_.side = std::move(side);
  DsSide& s = in_.side;
  // Never more rows than the bytes hold.
  if (!s.jpeg && s.bytesPerRow != 0)
    s.lines = std::min<uint32_t>(s.lines, static_cast<uint32_t>(s.data.size() / s.bytesPerRow));
  // With 100 lines of 10 bytes but only 950 bytes, lines becomes 95; raw data with no row size has
  // no lines.
  if (!s.jpeg && s.bytesPerRow == 0) s.lines = 0;
  in_.whole = true;
  arrived_.notify_all();
}

// Runs on the reader thread for one side. The backend's NextSide is called under backendLock_ and
// reports through Progress, which feeds SideBegins and MoreRows; for a job's first side, the
// moment data begins also starts the announcer thread, which moves the source from state 5 to 6
// and sends MSG_XFERREADY.
void PX480nDataSource::ReadSide(bool first) {
  // The first side's transfer is ready as soon as its data begins: a
  // scanner slower than the application's wait for this message (the
  // launcher's plug-in gives up after 30 s) still delivers its page.
  bool announced = false;
  // Moves to state 6 only from 5 and not while StopReader runs, and copies the callback and
  // identities under lock_ so the call itself is made without it.
  auto announce = [&] {
    DSMENTRYPROC entry = nullptr;
    TW_IDENTITY self{}, app{};
    {
      px::MutexLock hold(lock_);
      if (stopping_ || state_ != 5) return;
      state_ = 6;
      announced = true;
      entry = dsm_.DSM_Entry;
      self = self_;
      app = app_;
    }
    // Outside the lock: the application may answer with a triplet at once.
    if (entry) entry(&self, &app, DG_CONTROL, DAT_NULL, MSG_XFERREADY, nullptr);
  };
  // The announcement made while the side is read runs on a thread of its
  // own: the reader holds the backend then, and the announcement takes the
  // source's lock, which an application's call (the feeder's state) holds
  // while it waits for the backend.
  std::thread announcer;
  struct Progress : SideProgress {
    PX480nDataSource* source = nullptr;
    std::function<void()> begins;
    void Begins(const DsSide& layout) override {
      source->SideBegins(layout);
      if (begins) begins();
    }
    void Rows(const uint8_t* rows, size_t bytes) override { source->MoreRows(rows, bytes); }
    bool Stopped() override { return source->stopRead_.load(); }
  } progress;
  progress.source = this;
  // Later sides need no announcement: the source is already in state 6 when they are read.
  if (first)
    progress.begins = [&] {
      // Started at most once per side, however often Begins is called.
      if (!announcer.joinable()) announcer = std::thread(announce);
    };
  DsSide side;
  bool endOfJob = false;
  TW_UINT16 cc;
  {
    px::MutexLock backend(backendLock_);
    // The backend stays held for the whole side; application calls that need it wait here.
    cc = backend_->NextSide(&side, &endOfJob, &progress);
  }
  // Whole before the announcer is joined: an application's call may wait
  // for the side's end under the source's lock, which the announcer takes.
  SideEnds(cc, endOfJob, std::move(side));
  // The join also makes announced, written by the announcer, safe to read below.
  if (announcer.joinable()) announcer.join();
  // A side that failed, or a job that ended, before any data is ready too:
  // the application learns why from the image information.
  if (first && !announced) announce();
}

// Called from Entry under lock_ in state 6. reader_ is not joinable here, because MSG_ENDXFER
// stopped the previous reader before setting sideFollows_; assigning to a joinable std::thread
// would end the program.
void PX480nDataSource::ReadNextSide() {
  sideFollows_ = false;
  DropSide();
  // A failure of the next sheet (a jam, the host gone) is the side's, told
  // by its image information.
  reader_ = std::thread([this] { ReadSide(false); });
}

// Caller holds lock_. Before state 6 nothing has been announced, so there is nothing to wait for.
void PX480nDataSource::AwaitSide() {
  if (state_ < 6) return;
  px::MutexLock rows(rowsLock_);
  while (!SideDescribed()) arrived_.wait(rows.Native());
}

// Caller holds rowsLock_. A side counts as described when it is whole, when no reader remains to
// complete it, when a raw side has begun (its layout gives its size), or when a JPEG side's header
// already gives both width and lines.
bool PX480nDataSource::SideDescribed() {
  if (in_.whole || !reader_.joinable()) return true;
  if (!in_.begun || !in_.side.jpeg) return in_.begun;
  // A JPEG stream is described once its header tells its size.
  const JpegFrame frame = FrameOf(in_.side.data.data(), in_.side.data.size());
  return frame.width != 0 && frame.lines != 0;
}

// MSG_ENABLEDS starts a job with the current settings and the reader for its first side, moving to
// state 5; the reader's announcement takes it to 6. MSG_DISABLEDS from any later state stops the
// reader, ends the job and returns to state 4, where capabilities can be set again.
TW_UINT16 PX480nDataSource::UserInterface(TW_UINT16 msg, TW_MEMREF data) {
  switch (msg) {
    case MSG_ENABLEDS: {
      if (state_ != 4) return Fail(TWCC_SEQERROR);
      // data must be present, though its contents are not read.
      if (!data) return Fail(TWCC_BADVALUE);
      TW_UINT16 cc;
      {
        px::MutexLock backend(backendLock_);
        cc = backend_->StartJob(settings_);
      }
      if (cc != TWCC_SUCCESS) return Fail(cc);
      jobRunning_ = true;
      // The side and the follow flag are cleared before the reader starts, since the reader writes
      // in_ as soon as it runs.
      DropSide();
      sideFollows_ = false;
      state_ = 5;
      reader_ = std::thread([this] { ReadSide(true); });
      return TWRC_SUCCESS;
    }
    case MSG_DISABLEDS:
      if (state_ < 5) return Fail(TWCC_SEQERROR);
      StopReader();
      if (jobRunning_) {
        px::MutexLock backend(backendLock_);
        backend_->EndJob();
      }
      jobRunning_ = false;
      DropSide();
      sideFollows_ = false;
      state_ = 4;
      return TWRC_SUCCESS;
    case PXDS_MSG_DOUBLEFEEDRESPONSE:
    case PXDS_MSG_RAWFORMAT:
    case PXDS_MSG_DEMOIRE:
      return TWRC_SUCCESS;  // kept without effect on this model
    default:
      return Fail(TWCC_BADPROTOCOL);
  }
}

// Needs state 6 and a side that has begun or ended; a failed side reports its own condition, which
// is how a failure before any data reaches the application. Resolutions are whole numbers turned
// into FIX32.
TW_UINT16 PX480nDataSource::ImageInfo(TW_IMAGEINFO* info) {
  px::MutexLock rows(rowsLock_);
  if (state_ < 6 || !(in_.begun || in_.whole)) return Fail(TWCC_SEQERROR);
  if (in_.error != TWCC_SUCCESS) return Fail(in_.error);
  const DsSide& side = in_.side;
  *info = TW_IMAGEINFO{};
  info->XResolution = Fix(int64_t{side.xResolution} * kOne);
  info->YResolution = Fix(int64_t{side.yResolution} * kOne);
  info->ImageWidth = static_cast<TW_INT32>(side.width);
  // A side still arriving has no length yet: its transfer's end tells it.
  // A JPEG stream's size is its frame's: what the scanner counted, or else
  // what the stream's header tells (-1 lines where the stream leaves them
  // to its end and that has not come).
  if (side.jpeg) {
    const JpegFrame frame = FrameOf(side.data.data(), side.data.size());
    // A whole JPEG side with a counted line number uses it; otherwise the header's (or DNL
    // segment's) lines, and -1 when neither is known yet.
    const uint32_t lines = in_.whole && side.lines != 0 ? side.lines : frame.lines;
    if (side.width == 0) info->ImageWidth = static_cast<TW_INT32>(frame.width);
    info->ImageLength = lines != 0 ? static_cast<TW_INT32>(lines) : -1;
  } else {
    info->ImageLength = in_.whole ? static_cast<TW_INT32>(side.lines) : -1;
  }
  const bool rgb = side.pixelType == TWPT_RGB;
  // Samples split the bits evenly: 24-bit RGB gives 8 bits per sample, 8-bit gray one sample of 8.
  info->SamplesPerPixel = rgb ? 3 : 1;
  for (int i = 0; i < info->SamplesPerPixel; ++i)
    info->BitsPerSample[i] = static_cast<TW_INT16>(side.bitsPerPixel / info->SamplesPerPixel);
  info->BitsPerPixel = static_cast<TW_INT16>(side.bitsPerPixel);
  info->Planar = FALSE;
  info->PixelType = static_cast<TW_INT16>(side.pixelType);
  info->Compression = side.jpeg ? TWCP_JPEG : TWCP_NONE;
  return TWRC_SUCCESS;
}

// Caller holds rowsLock_. A whole side has its clamped line count; a side still coming has its
// complete rows so far, e.g. 1050 bytes at 100 per row give 10.
uint32_t PX480nDataSource::RowsReady() {
  const DsSide& s = in_.side;
  return in_.whole ? s.lines : s.bytesPerRow ? static_cast<uint32_t>(s.data.size() / s.bytesPerRow) : 0;
}

// Hands out the next part of the side: JPEG bytes after sent_, or whole rows after rowsSent_,
// blocking until something new has arrived or the side is whole. The first transfer moves to state
// 7; the result is TWRC_XFERDONE once the whole side has gone out.
TW_UINT16 PX480nDataSource::MemoryTransfer(TW_IMAGEMEMXFER* xfer) {
  px::MutexLock hold(rowsLock_);
  if ((state_ != 6 && state_ != 7) || !(in_.begun || in_.whole)) return Fail(TWCC_SEQERROR);
  // The rows (the JPEG stream's bytes) that have come since the last
  // transfer; none yet, the next that come (or the side's end).
  while (!in_.whole && (in_.side.jpeg ? in_.side.data.size() <= sent_ : RowsReady() <= rowsSent_))
    arrived_.wait(hold.Native());
  if (in_.error != TWCC_SUCCESS) return Fail(in_.error);
  const DsSide& side = in_.side;
  // TWMF_HANDLE means TheMem is a global handle, to be locked, whose size caps the usable length;
  // otherwise TheMem is the buffer itself.
  HGLOBAL handle = (xfer->Memory.Flags & TWMF_HANDLE) ? static_cast<HGLOBAL>(xfer->Memory.TheMem) : nullptr;
  auto* out = static_cast<uint8_t*>(handle ? GlobalLock(handle) : xfer->Memory.TheMem);
  size_t length = xfer->Memory.Length;
  if (handle) length = std::min<size_t>(length, GlobalSize(handle));
  if (!out || length == 0) {
    if (handle && out) GlobalUnlock(handle);
    return Fail(TWCC_BADVALUE);
  }
  bool done;
  xfer->XOffset = 0;
  // A JPEG stream still arriving has its width only in its header.
  xfer->Columns = side.width != 0 || !side.jpeg ? side.width : FrameOf(side.data.data(), side.data.size()).width;
  if (side.jpeg) {
    // Copies as many unsent bytes as fit; the JPEG bytes carry their own rows, so the row fields
    // are 0.
    const size_t n = std::min(length, side.data.size() - sent_);
    std::memcpy(out, side.data.data() + sent_, n);
    sent_ += n;
    xfer->Compression = TWCP_JPEG;
    xfer->BytesPerRow = 0;
    xfer->Rows = 0;
    xfer->YOffset = 0;
    xfer->BytesWritten = static_cast<TW_UINT32>(n);
    done = in_.whole && sent_ == side.data.size();
  } else {
    // Each row is written at the padded stride and its padding zeroed. With 10 bytes per row, a
    // 12-byte stride and a 100-byte buffer, 8 rows fit; if 5 are ready, 5 go out, BytesWritten is
    // 60 and YOffset is the count sent before.
    const uint32_t row = PaddedRow(side);
    // A whole side's clamped lines can be fewer than the rows already sent; the max keeps
    // available - rowsSent_ from wrapping below zero.
    const uint32_t available = std::max(RowsReady(), rowsSent_);
    const uint32_t rows = row ? std::min<uint32_t>(static_cast<uint32_t>(length / row), available - rowsSent_) : 0;
    // No row fits though some wait: the buffer is smaller than one padded row. A side fully sent
    // falls through instead and ends with zero rows written and TWRC_XFERDONE.
    if (rows == 0 && rowsSent_ < available) {
      if (handle) GlobalUnlock(handle);
      return Fail(TWCC_BADVALUE);  // not even one row fits
    }
    for (uint32_t i = 0; i < rows; ++i) {
      uint8_t* dest = out + size_t{i} * row;
      std::memcpy(dest, side.data.data() + size_t{rowsSent_ + i} * side.bytesPerRow, side.bytesPerRow);
      std::memset(dest + side.bytesPerRow, 0, row - side.bytesPerRow);
    }
    xfer->Compression = TWCP_NONE;
    xfer->BytesPerRow = row;
    xfer->Rows = rows;
    xfer->YOffset = rowsSent_;
    xfer->BytesWritten = rows * row;
    rowsSent_ += rows;
    done = in_.whole && rowsSent_ >= side.lines;
  }
  if (handle) GlobalUnlock(handle);
  state_ = 7;
  return done ? TWRC_XFERDONE : TWRC_SUCCESS;
}

// Answers each requested item from the side in hand; NumInfos above 64 is refused. Document, paper
// and page counts all report the side's document number; unknown items are marked unsupported with
// no items, and the call still succeeds.
TW_UINT16 PX480nDataSource::PageInfo(PXDS_PAGEINFO* block) {
  px::MutexLock rows(rowsLock_);
  if (state_ < 6 || !(in_.begun || in_.whole)) return Fail(TWCC_SEQERROR);
  if (block->NumInfos > 64) return Fail(TWCC_BADVALUE);
  const DsSide& side = in_.side;
  for (TW_UINT32 i = 0; i < block->NumInfos; ++i) {
    PXDS_PAGEINFO_ENTRY& e = block->Info[i];
    e.NumItems = 1;
    e.ReturnCode = TWRC_SUCCESS;
    e.ItemType = TWTY_UINT32;
    switch (e.InfoID) {
      case TWEI_DOCUMENTNUMBER:
      case TWEI_PAPERCOUNT:
      case TWEI_PAGENUMBER:
        e.Item = side.document;
        break;
      case TWEI_PAGESIDE:
        e.ItemType = TWTY_UINT16;
        e.Item = side.back ? TWCS_BOTTOM : TWCS_TOP;
        break;
      case TWEI_FRAMENUMBER:
        e.Item = 1;
        break;
      case TWEI_PIXELFLAVOR:
        e.ItemType = TWTY_UINT16;
        e.Item = side.pixelFlavor;
        break;
      default:  // patch codes and the rest: this scanner has none
        e.NumItems = 0;
        e.ReturnCode = 8;  // TWRC_INFONOTSUPPORTED
        e.Item = 0;
        break;
    }
  }
  return TWRC_SUCCESS;
}

// MSG_GET reports 0xFFFF while a side follows or is in hand in state 6 or later, else 0. MSG_RESET
// drops the side and returns to state 5 without ending the job.
TW_UINT16 PX480nDataSource::PendingTransfers(TW_UINT16 msg, TW_PENDINGXFERS* pending) {
  *pending = TW_PENDINGXFERS{};
  switch (msg) {
    case MSG_GET:
      pending->Count = (sideFollows_ || SideInHand()) && state_ >= 6 ? 0xFFFF : 0;
      return TWRC_SUCCESS;
    case MSG_RESET:
      if (state_ < 5) return Fail(TWCC_SEQERROR);
      StopReader();
      DropSide();
      sideFollows_ = false;
      state_ = 5;
      return TWRC_SUCCESS;
    case MSG_ENDXFER: {
      // Only after the transfer was announced (6) or begun (7).
      if (state_ != 6 && state_ != 7) return Fail(TWCC_SEQERROR);
      // A side not yet begun has nothing to end: its sheet is still in the
      // feeder, and it stays the one pending.
      if (sideFollows_) {
        pending->Count = 0xFFFF;
        return TWRC_SUCCESS;
      }
      // A side still coming when its transfer ends is given up: reading
      // it on only to drop it would draw the next sheet in.  The job ends
      // with it, the scanner ejecting the sheet in hand, and no transfer
      // follows (an application ends a transfer early to stop).
      const bool sideComing = reader_.joinable() && !SideWhole();
      // sideComing was taken first because StopReader leaves reader_ not joinable; for a whole
      // side this only joins the finished reader.
      StopReader();
      DropSide();
      if (sideComing) {
        {
          px::MutexLock backend(backendLock_);
          backend_->EndJob();
        }
        jobRunning_ = false;
        state_ = 5;
        return TWRC_SUCCESS;
      }
      // The next side is read when the application asks for it, not here:
      // an application that cancels after this page (ResetTransfers next)
      // leaves the next sheet in the feeder.  Whether one follows is known
      // without drawing it in, the scanner having looked at the feeder as
      // the page ended.
      bool follows;
      {
        px::MutexLock backend(backendLock_);
        follows = backend_->SideMayFollow();
      }
      // No further sheet: state 5, and the count stays 0.
      if (!follows) {
        state_ = 5;
        return TWRC_SUCCESS;
      }
      sideFollows_ = true;
      pending->Count = 0xFFFF;  // at least one more, how many the feeder knows
      state_ = 6;
      return TWRC_SUCCESS;
    }
    default:
      return Fail(TWCC_BADPROTOCOL);
  }
}

// ---- capabilities ----------------------------------------------------------

TW_HANDLE PX480nDataSource::Container(TW_UINT16 conType, TW_UINT16 type,
                                      const std::vector<std::vector<uint8_t>>& items, TW_UINT32 current) {
  // Lays out a one-value, array or enumeration container in a block from Allocate: item type
  // first, then counts, then items at the type's size. An enumeration's current and default index
  // are both the current one. The block is at least a TW_ONEVALUE, so an empty array still gets
  // room.
  const size_t itemSize = TwainItemSize(type);
  size_t header = conType == TWON_ONEVALUE ? offsetof(TW_ONEVALUE, Item)
                  : conType == TWON_ARRAY  ? offsetof(TW_ARRAY, ItemList)
                                           : offsetof(TW_ENUMERATION, ItemList);
  const size_t bytes = std::max(header + items.size() * itemSize, sizeof(TW_ONEVALUE));
  TW_HANDLE handle = Allocate(bytes);
  auto* p = handle ? static_cast<uint8_t*>(GlobalLock(handle)) : nullptr;
  // A failed allocation or lock returns null, which Answer reports as TWCC_LOWMEMORY.
  if (!p) return nullptr;
  std::memcpy(p, &type, 2);
  const TW_UINT32 count = static_cast<TW_UINT32>(items.size());
  if (conType == TWON_ARRAY) std::memcpy(p + offsetof(TW_ARRAY, NumItems), &count, 4);
  if (conType == TWON_ENUMERATION) {
    std::memcpy(p + offsetof(TW_ENUMERATION, NumItems), &count, 4);
    std::memcpy(p + offsetof(TW_ENUMERATION, CurrentIndex), &current, 4);
    std::memcpy(p + offsetof(TW_ENUMERATION, DefaultIndex), &current, 4);
  }
  for (size_t i = 0; i < items.size(); ++i) std::memcpy(p + header + i * itemSize, items[i].data(), itemSize);
  GlobalUnlock(handle);
  return handle;
}

// Queries work in any open state; MSG_GETDEFAULT is answered like MSG_GETCURRENT, with the value
// in force. Changes come only in state 4, before a job begins.
TW_UINT16 PX480nDataSource::Capability(TW_UINT16 msg, TW_CAPABILITY* cap) {
  switch (msg) {
    case MSG_GET:
    case MSG_GETCURRENT:
    case MSG_GETDEFAULT:
      return Answer(cap, msg);
    case MSG_SET:
      if (state_ != 4) return Fail(TWCC_CAPSEQERROR);
      return SetCapability(cap);
    default:
      return Fail(TWCC_CAPBADOPERATION);
  }
}

// For MSG_GET the choices become an enumeration with the current item's index; for the other
// messages, or a current value not among the choices, a single value.
TW_UINT16 PX480nDataSource::Answer(TW_CAPABILITY* cap, TW_UINT16 msg) {
  const bool list = msg == MSG_GET;
  std::vector<std::vector<uint8_t>> items;
  TW_UINT16 type = 0;
  TW_UINT16 conType = TWON_ONEVALUE;
  TW_UINT32 current = 0;
  auto one = [&](TW_UINT16 t, int64_t value) {
    type = t;
    items = {ItemOf(t, value)};
  };
  // An enumeration of the choices for MSG_GET, the current one otherwise.
  auto choices = [&](TW_UINT16 t, const std::vector<int64_t>& values, int64_t now) {
    type = t;
    auto at = std::find(values.begin(), values.end(), now);
    if (!list || at == values.end()) return one(t, now);
    conType = TWON_ENUMERATION;
    current = static_cast<TW_UINT32>(at - values.begin());
    for (int64_t v : values) items.push_back(ItemOf(t, v));
  };
  switch (cap->Cap) {
    case ICAP_XRESOLUTION:
    case ICAP_YRESOLUTION: {
      std::vector<int64_t> values;
      // Resolutions come from the backend as whole dots per inch: 300 becomes raw 19660800.
      for (uint32_t r : resolutions_) values.push_back(int64_t{r} * kOne);
      choices(TWTY_FIX32, values, int64_t{settings_.resolution} * kOne);
      break;
    }
    case ICAP_PIXELTYPE:
      choices(TWTY_UINT16, {TWPT_BW, TWPT_GRAY, TWPT_RGB}, settings_.pixelType);
      break;
    case ICAP_COMPRESSION:
      choices(TWTY_UINT16, {TWCP_NONE, TWCP_JPEG}, settings_.jpeg ? TWCP_JPEG : TWCP_NONE);
      break;
    case ICAP_UNITS:
      one(TWTY_UINT16, TWUN_INCHES);
      break;
    case CAP_DUPLEX:
      one(TWTY_UINT16, 1);  // one-pass duplex
      break;
    case CAP_DUPLEXENABLED:
      one(TWTY_BOOL, settings_.duplex);
      break;
    case CAP_FEEDERENABLED:
      one(TWTY_BOOL, 1);  // the feeder is the only way in
      break;
    case CAP_FEEDERLOADED: {
      bool loaded = false;
      TW_UINT16 cc;
      {
        px::MutexLock backend(backendLock_);
        cc = backend_->PaperLoaded(&loaded);
      }
      if (cc != TWCC_SUCCESS) return Fail(cc);
      one(TWTY_BOOL, loaded);
      break;
    }
    case ICAP_JPEGQUALITY:
      one(TWTY_INT16, settings_.jpegQuality);
      break;
    case ICAP_THRESHOLD:
      one(TWTY_FIX32, int64_t{settings_.threshold} * kOne);
      break;
    case ICAP_BRIGHTNESS:
      one(TWTY_FIX32, int64_t{settings_.brightness} * kOne);
      break;
    case ICAP_CONTRAST:
      one(TWTY_FIX32, int64_t{settings_.contrast} * kOne);
      break;
    case ICAP_PHYSICALWIDTH:
      // 8.5 and 36 inches, the same limits Validate puts on the frame in mils.
      one(TWTY_FIX32, kOne * 17 / 2);
      break;
    case ICAP_PHYSICALHEIGHT:
      one(TWTY_FIX32, 36 * kOne);
      break;
    case CAP_DOUBLEFEEDDETECTION:
      type = TWTY_UINT16;
      conType = TWON_ARRAY;
      // An array of the one detection method when on, an empty array when off; SetCapability takes
      // an empty array as off.
      if (settings_.doubleFeedDetection) items = {ItemOf(TWTY_UINT16, TWDF_ULTRASONIC)};
      break;
    default: {
      auto it = kept_.find(cap->Cap);
      // Anything not handled above and not in kept_ is unsupported.
      if (it == kept_.end()) return Fail(TWCC_CAPUNSUPPORTED);
      type = it->second.type;
      items = {it->second.item};
    }
  }
  cap->ConType = conType;
  cap->hContainer = Container(conType, type, items, current);
  return cap->hContainer ? TWRC_SUCCESS : Fail(TWCC_LOWMEMORY);
}

// Takes one value from the application's container and applies it to a copy of settings_ that must
// pass Validate before it replaces them, so a refused value changes nothing. Capabilities from
// kept_ are stored as given and skip Validate.
TW_UINT16 PX480nDataSource::SetCapability(TW_CAPABILITY* cap) {
  HGLOBAL handle = cap->hContainer;
  const SIZE_T size = handle ? GlobalSize(handle) : 0;
  const auto* p = handle ? static_cast<const uint8_t*>(GlobalLock(handle)) : nullptr;
  if (!p) return Fail(TWCC_BADVALUE);
  TwainContainer c;
  TW_UINT32 read = ReadTwainContainer(cap->ConType, p, size, &c);
  GlobalUnlock(handle);
  // A non-zero result from ReadTwainContainer is refused, as is any range.
  if (read != 0 || c.conType == TWON_RANGE) return Fail(TWCC_BADVALUE);
  // The value set: the one value, the enumeration's current item, the
  // array's first item (an empty array switches a feature off).
  const bool empty = c.items.empty();
  const std::vector<uint8_t>* item = empty ? nullptr : &c.items[c.conType == TWON_ENUMERATION ? c.current : 0];
  TwainValue value;
  const bool numeric = item && TwainItemValue(c.itemType, item->data(), &value);
  const int64_t n = value.ToInt64();
  DsScanSettings next = settings_;
  switch (cap->Cap) {
    case CAP_DOUBLEFEEDDETECTION:
      if (empty) {
        next.doubleFeedDetection = false;
        break;
      }
      if (!numeric || n != TWDF_ULTRASONIC) return Fail(TWCC_BADVALUE);
      next.doubleFeedDetection = true;
      break;
    case ICAP_XRESOLUTION:
    // Both resolutions set the one resolution setting; it must also be one of the backend's
    // resolutions, checked in Validate.
    case ICAP_YRESOLUTION:
      if (!numeric || n <= 0 || n > 0xFFFF) return Fail(TWCC_BADVALUE);
      next.resolution = static_cast<uint32_t>(n);
      break;
    case ICAP_PIXELTYPE:
      if (!numeric) return Fail(TWCC_BADVALUE);
      next.pixelType = static_cast<TW_UINT16>(n);
      break;
    case ICAP_COMPRESSION:
      if (!numeric || (n != TWCP_NONE && n != TWCP_JPEG)) return Fail(TWCC_BADVALUE);
      next.jpeg = n == TWCP_JPEG;
      break;
    case CAP_DUPLEXENABLED:
      if (!numeric) return Fail(TWCC_BADVALUE);
      next.duplex = n != 0;
      break;
    case CAP_FEEDERENABLED:
      // The feeder cannot be switched off; true is accepted and changes nothing.
      if (!numeric || n == 0) return Fail(TWCC_BADVALUE);
      break;
    case ICAP_UNITS:
      if (!numeric || n != TWUN_INCHES) return Fail(TWCC_BADVALUE);
      break;
    case ICAP_JPEGQUALITY:
      if (!numeric) return Fail(TWCC_BADVALUE);
      next.jpegQuality = static_cast<int>(n);
      break;
    case ICAP_THRESHOLD:
      if (!numeric) return Fail(TWCC_BADVALUE);
      next.threshold = static_cast<int>(n);
      break;
    case ICAP_BRIGHTNESS:
    case ICAP_CONTRAST:
      if (!numeric) return Fail(TWCC_BADVALUE);
      (cap->Cap == ICAP_BRIGHTNESS ? next.brightness : next.contrast) = static_cast<int>(n);
      break;
    case CAP_DUPLEX:
    case CAP_FEEDERLOADED:
    case ICAP_PHYSICALWIDTH:
    case ICAP_PHYSICALHEIGHT:
      return Fail(TWCC_CAPBADOPERATION);
    default: {
      auto it = kept_.find(cap->Cap);
      if (it == kept_.end()) return Fail(TWCC_CAPUNSUPPORTED);
      // The item type must match the stored one, though one string type may replace another; the
      // stored type follows the new item.
      const bool sameKind = c.itemType == it->second.type ||
                            (TwainIsStringType(c.itemType) && TwainIsStringType(it->second.type));
      if (!item || !sameKind) return Fail(TWCC_BADVALUE);
      // CAP_XFERCOUNT takes -1 or a positive count; ICAP_XFERMECH native or memory.
      if (cap->Cap == CAP_XFERCOUNT && (n == 0 || n < -1)) return Fail(TWCC_BADVALUE);
      if (cap->Cap == ICAP_XFERMECH && n != TWSX_NATIVE && n != TWSX_MEMORY) return Fail(TWCC_BADVALUE);
      it->second = Kept{c.itemType, *item};
      return TWRC_SUCCESS;
    }
  }
  if (TW_UINT16 cc = Validate(next); cc != TWCC_SUCCESS) return Fail(cc);
  settings_ = next;
  return TWRC_SUCCESS;
}

// Checks a whole candidate set: resolution among the backend's, pixel type up to RGB, JPEG quality
// 1 to 100, threshold 0 to 255, brightness and contrast within ±1000, and a non-empty frame inside
// 8.5 by 36 inches (8500 by 36000 mils).
TW_UINT16 PX480nDataSource::Validate(const DsScanSettings& s) {
  const std::vector<uint32_t>& offered = resolutions_;
  if (std::find(offered.begin(), offered.end(), s.resolution) == offered.end()) return TWCC_BADVALUE;
  if (s.pixelType > TWPT_RGB) return TWCC_BADVALUE;
  if (s.jpegQuality < 1 || s.jpegQuality > 100) return TWCC_BADVALUE;
  if (s.threshold < 0 || s.threshold > 255) return TWCC_BADVALUE;
  if (s.brightness < -1000 || s.brightness > 1000 || s.contrast < -1000 || s.contrast > 1000) return TWCC_BADVALUE;
  if (s.left >= s.right || s.top >= s.bottom || s.right > 8500 || s.bottom > 36000) return TWCC_BADVALUE;
  return TWCC_SUCCESS;
}

// ---- layout, tone tables, the settings block ----------------------------

TW_UINT16 PX480nDataSource::Layout(TW_UINT16 msg, TW_IMAGELAYOUT* layout) {
  // MSG_GET and MSG_GETCURRENT report the frame in inches with document, page and frame numbers 1.
  // MSG_SET, in state 4 only, converts the frame to mils and clips its right and bottom edges to
  // the scanner's area.
  switch (msg) {
    case MSG_GET:
    case MSG_GETCURRENT:
      *layout = TW_IMAGELAYOUT{{FromMils(settings_.left), FromMils(settings_.top), FromMils(settings_.right),
                                FromMils(settings_.bottom)},
                               1, 1, 1};
      return TWRC_SUCCESS;
    case MSG_SET: {
      if (state_ != 4) return Fail(TWCC_SEQERROR);
      DsScanSettings next = settings_;
      next.left = Mils(layout->Frame.Left);
      next.top = Mils(layout->Frame.Top);
      next.right = std::min<uint32_t>(Mils(layout->Frame.Right), 8500);
      next.bottom = std::min<uint32_t>(Mils(layout->Frame.Bottom), 36000);
      // A right edge of 10 inches becomes 8500 mils and the call returns TWRC_CHECKSTATUS to say
      // the frame changed; a left edge past the clipped right still fails Validate.
      const bool clipped = next.right != Mils(layout->Frame.Right) || next.bottom != Mils(layout->Frame.Bottom);
      if (TW_UINT16 cc = Validate(next); cc != TWCC_SUCCESS) return Fail(cc);
      settings_ = next;
      return clipped ? TWRC_CHECKSTATUS : TWRC_SUCCESS;
    }
    default:
      return Fail(TWCC_BADPROTOCOL);
  }
}

// Tone tables change only in state 4. MSG_RESET empties the gray table or all three colour tables;
// MSG_SET copies 256 entries from the application's table, gray from Channel1 alone, colour from
// Channel1 to Channel3 into tables 0 to 2.
TW_UINT16 PX480nDataSource::Response(TW_UINT16 dat, TW_UINT16 msg, const TW_ELEMENT8* table) {
  if (state_ != 4) return Fail(TWCC_SEQERROR);
  const bool grey = dat == DAT_GRAYRESPONSE;
  if (msg == MSG_RESET) {
    if (grey) {
      settings_.grayResponse.clear();
    } else {
      for (auto& t : settings_.rgbResponse) t.clear();
    }
    return TWRC_SUCCESS;
  }
  if (msg != MSG_SET) return Fail(TWCC_BADPROTOCOL);
  if (grey) {
    // table must hold 256 elements; Entry only checks that it is non-null.
    settings_.grayResponse.resize(256);
    for (int i = 0; i < 256; ++i) settings_.grayResponse[i] = table[i].Channel1;
  } else {
    for (int c = 0; c < 3; ++c) settings_.rgbResponse[c].resize(256);
    for (int i = 0; i < 256; ++i) {
      settings_.rgbResponse[0][i] = table[i].Channel1;
      settings_.rgbResponse[1][i] = table[i].Channel2;
      settings_.rgbResponse[2][i] = table[i].Channel3;
    }
  }
  return TWRC_SUCCESS;
}

// The settings block: one "name=value" line per setting, in the order
// written here; a block read back must name only these and hold numbers.
TW_UINT16 PX480nDataSource::CustomData(TW_UINT16 msg, TW_CUSTOMDSDATA* data) {
  // MSG_GET writes every setting as text into a new block of exactly its bytes, with no
  // terminating null, and reports the length in InfoLength; booleans appear as 0 or 1, e.g.
  // 'duplex=1'.
  if (msg == MSG_GET) {
    const DsScanSettings& s = settings_;
    std::ostringstream text;
    text << "resolution=" << s.resolution << "\npixeltype=" << s.pixelType << "\nduplex=" << s.duplex
         << "\njpeg=" << s.jpeg << "\njpegquality=" << s.jpegQuality << "\nthreshold=" << s.threshold
         << "\nbrightness=" << s.brightness << "\ncontrast=" << s.contrast << "\nleft=" << s.left
         << "\ntop=" << s.top << "\nright=" << s.right << "\nbottom=" << s.bottom
         << "\ndoublefeed=" << s.doubleFeedDetection << "\n";
    const std::string bytes = text.str();
    TW_HANDLE handle = Allocate(bytes.size());
    auto* p = handle ? static_cast<char*>(GlobalLock(handle)) : nullptr;
    if (!p) return Fail(TWCC_LOWMEMORY);
    std::memcpy(p, bytes.data(), bytes.size());
    GlobalUnlock(handle);
    data->InfoLength = static_cast<TW_UINT32>(bytes.size());
    data->hData = handle;
    return TWRC_SUCCESS;
  }
  if (msg != MSG_SET) return Fail(TWCC_BADPROTOCOL);
  // Setting is allowed only in state 4, like capabilities.
  if (state_ != 4) return Fail(TWCC_SEQERROR);
  const SIZE_T size = data->hData ? GlobalSize(data->hData) : 0;
  const auto* p = data->hData ? static_cast<const char*>(GlobalLock(data->hData)) : nullptr;
  if (!p) return Fail(TWCC_BADVALUE);
  // Reads no more than both the block's size and InfoLength allow.
  std::istringstream text(std::string(p, std::min<size_t>(size, data->InfoLength)));
  GlobalUnlock(data->hData);
  DsScanSettings next = settings_;
  std::string line;
  while (std::getline(text, line)) {
    // Blank lines are skipped.
    if (line.empty()) continue;
    const size_t eq = line.find('=');
    if (eq == std::string::npos) return Fail(TWCC_BADVALUE);
    const std::string name = line.substr(0, eq);
    long long v = 0;
    size_t used = 0;
    try {
      v = std::stoll(line.substr(eq + 1), &used);
    } catch (...) {
      return Fail(TWCC_BADVALUE);
    }
    // The whole value must be the number, so 'duplex=1\r' or 'duplex=1 x' is refused; values
    // outside ±100000 are refused before any cast.
    if (used != line.size() - eq - 1 || v < -100000 || v > 100000) return Fail(TWCC_BADVALUE);
    // Negative values for unsigned settings are clamped to 0, and a negative pixel type to 0xFFFF,
    // which Validate refuses as above TWPT_RGB.
    if (name == "resolution") next.resolution = static_cast<uint32_t>(v < 0 ? 0 : v);
    else if (name == "pixeltype") next.pixelType = static_cast<TW_UINT16>(v < 0 ? 0xFFFF : v);
    else if (name == "duplex") next.duplex = v != 0;
    else if (name == "jpeg") next.jpeg = v != 0;
    else if (name == "jpegquality") next.jpegQuality = static_cast<int>(v);
    else if (name == "threshold") next.threshold = static_cast<int>(v);
    else if (name == "brightness") next.brightness = static_cast<int>(v);
    else if (name == "contrast") next.contrast = static_cast<int>(v);
    else if (name == "left") next.left = static_cast<uint32_t>(v < 0 ? 0 : v);
    else if (name == "top") next.top = static_cast<uint32_t>(v < 0 ? 0 : v);
    else if (name == "right") next.right = static_cast<uint32_t>(v < 0 ? 0 : v);
    else if (name == "bottom") next.bottom = static_cast<uint32_t>(v < 0 ? 0 : v);
    else if (name == "doublefeed") next.doubleFeedDetection = v != 0;
    else return Fail(TWCC_BADVALUE);
  }
  // Names left out keep their current values; the block is applied only if the combined result
  // validates, so a refused block changes nothing.
  if (TW_UINT16 cc = Validate(next); cc != TWCC_SUCCESS) return Fail(cc);
  settings_ = next;
  return TWRC_SUCCESS;
}
