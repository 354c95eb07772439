#include "DeviceInfo.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "CScanner.h"
#include "DebugLog.h"
#include "DeviceContext.h"
#include "DeviceLock.h"
#include "HXError.h"
#include "JpegStandardTables.h"
#include "common/ByteOrder.h"
#include "platform/wcrt.h"

namespace {



// A job runs, or holds the device from its start to its end.
bool JobRunning(const DeviceContext& c) { return c.jobActive || c.io->HeldForJob(); }

// Runs `commands` under the device lock, unless the device's job holds the
// device: false then, and the caller answers as while a job runs.  A job
// may take the device between the caller's look and the lock.
template <class Commands>
bool UnlessJobHolds(DeviceContext& c, Commands&& commands) {
  if (JobRunning(c)) return false;
  try {
    DeviceLock lock(c);
    commands();
  } catch (const HXError& e) {
    if (e.code == HX_ERR_DRIVER_BUSY && (IoObject::RefusedForJob() || JobRunning(c))) return false;
    throw;
  }
  return true;
}

// The text at an inquiry offset, cut at the end of the stored inquiry.
void InquiryText(const InquiryPage& m, size_t offset, char (&to)[256]) {
  std::memset(to, 0, sizeof to);
  if (offset == 0) return;
  size_t i = 0;
  for (; offset + i < m.InquiryLength() && i + 1 < sizeof to; ++i) {
    char ch = char(m.Inq(offset + i));
    if (!ch) break;
    to[i] = ch;
  }
}

// A counted list at an inquiry offset: count and values, count cut to 8 and
// to what the stored inquiry holds.
void InquiryList(const InquiryPage& m, size_t offset, uint8_t* count, uint8_t* values, bool fallback,
                 uint8_t fallbackCount) {
  if (offset == 0) {
    *count = fallback ? fallbackCount : 0;
    for (uint8_t i = 0; i < *count; ++i) values[i] = i;
    return;
  }
  uint8_t n = 0;
  if (offset < m.InquiryLength()) {
    n = std::min<uint8_t>(m.Inq(offset), 8);
    n = uint8_t(std::min<size_t>(n, m.InquiryLength() - offset - 1));
  }
  *count = n;
  for (uint8_t i = 0; i < n; ++i) values[i] = m.Inq(offset + 1 + i);
}

// Capability set 1 of the ability record: the scanner's offers in the
// record's order, each taking the set's next bit, or its next two when it
// comes with a choice (the upper one when the choice bit is set).  An offer
// the scanner does not make leaves its bits clear.  Bytes 98 to 101 are the
// image processing of the scanner's ASIC; the driver reads their single
// bits only here.
struct Offer {
  inquiry::Bit offer;
  inquiry::Bit choice;  // mask 0: a single bit
};
constexpr inquiry::Bit kNone{0, 0};
const Offer kCapabilities1[] = {
    {inquiry::kAbility89Low, kNone},
    {inquiry::kAbility90Offer, kNone},
    {{98, 0x40}, {98, 0x80}},
    {{98, 0x20}, kNone},
    {{98, 0x10}, kNone},
    {{98, 0x08}, {98, 0x04}},
    {{98, 0x02}, {98, 0x01}},
    {{99, 0x80}, {99, 0x40}},
    {{99, 0x20}, {99, 0x10}},
    {{99, 0x08}, {99, 0x04}},
    {{99, 0x02}, {99, 0x01}},
    {{100, 0x80}, {100, 0x40}},
    {{100, 0x20}, {100, 0x10}},
    {{101, 0x80}, {101, 0x40}},
    {{100, 0x08}, {100, 0x04}},
    {{100, 0x02}, {100, 0x01}},
    {{101, 0x20}, {101, 0x10}},
    {{101, 0x08}, {101, 0x04}},
};

// Capability set 2: one record bit for each inquiry bit, as the record
// lays them out.
struct Flag {
  inquiry::Bit bit;
  uint32_t recordBit;
};
const Flag kCapabilities2[] = {
    {inquiry::kYcc422NotYcc420, 0x1},
    {inquiry::kAbility88Bit6, 0x2},
    {inquiry::kWarmUpOnRequest, 0x4},
    {inquiry::kXYResolutionsDiffer, 0x8},
    {inquiry::kAbility88Bit1, 0x10},
    {inquiry::kAbility89High, 0x20},
    {inquiry::kNvmPowerOffTime, 0x40},
    {inquiry::kNvmReadable, 0x100},
    {inquiry::kNvmTagsReadable, 0x80},
    {inquiry::kNvmWritable, 0x400},
    {inquiry::kNvmTagsWritable, 0x200},
    {inquiry::kAbility90Bit5, 0x800},
    {inquiry::kAbility90Bit3, 0x1000},
    {inquiry::kGeneralPages, 0x2000},
    {inquiry::kGeneralBit3, 0x20000},
    {inquiry::kGeneralBit2, 0x40000},
    {inquiry::kTuneSecond, 0x80000},
    {inquiry::kTuneFirst, 0x100000},
    {inquiry::kEjectDirection7, 0x200000},
    {inquiry::kEjectDirection6, 0x400000},
    {inquiry::kEndorserPage, 0x20000000},
};
// The tune byte's two exclusive bits: the first found wins.
constexpr uint32_t kTuneModeARecordBit = 0x8000, kTuneModeBRecordBit = 0x10000;
// Eject directions 0 to 5, as record bits 23 to 28.
constexpr uint8_t kEjectDirections0To5 = 0x3F;
constexpr int kEjectDirectionsShift = 23;

void Swap16(uint8_t* p) { std::swap(p[0], p[1]); }
void Swap32(uint8_t* p) {
  std::swap(p[0], p[3]);
  std::swap(p[1], p[2]);
}

}  // namespace

namespace {

uint32_t Capabilities1(const InquiryPage& m) {
  uint32_t bits = 0, next = 1;
  for (const Offer& o : kCapabilities1) {
    const bool choice = o.choice.mask != 0;
    if (m.InqBit(o.offer)) bits |= choice && m.InqBit(o.choice) ? next << 1 : next;
    next <<= choice ? 2 : 1;
  }
  return bits;
}

uint32_t Capabilities2(const InquiryPage& m) {
  uint32_t bits = 0;
  for (const Flag& f : kCapabilities2)
    if (m.InqBit(f.bit)) bits |= f.recordBit;
  if (m.InqBit(inquiry::kTuneModeA))
    bits |= kTuneModeARecordBit;
  else if (m.InqBit(inquiry::kTuneModeB))
    bits |= kTuneModeBRecordBit;
  bits += uint32_t(m.Inq(inquiry::kEjectDirections) & kEjectDirections0To5) << kEjectDirectionsShift;
  return bits;
}

}  // namespace

uint32_t AbilityCapabilities1(const CScanner& model) { return Capabilities1(model.Inquiry()); }
uint32_t AbilityCapabilities2(const CScanner& model) { return Capabilities2(model.Inquiry()); }

void BuildDeviceAbility(const CScanner& model, const char* connection, const char* interface, DeviceAbility& a,
                        char (&texts)[3][256]) {
  // One answer for the whole record, whatever the device answers when
  // another thread opens it again meanwhile.
  const InquiryPage& m = model.Inquiry();
  std::memset(&a, 0, sizeof a);
  a.Version = 200;
  // The record as this build lays it out: 222 bytes with 4-byte pointers.
  a.Size = uint16_t(sizeof a);
  for (int i = 0; i < 3; ++i) {
    InquiryText(m, m.InqBE16(size_t(8 + 2 * i)), texts[i]);
    a.Texts[i] = texts[i];
  }
  static char usb[] = "USB";
  auto usbText = [&](const char* text) -> char* {
    if (model.HasCapability(Capability::kUsbStatusText) && _strnicmp(text, "usb", 3) == 0) return usb;
    return const_cast<char*>(text);
  };
  a.ConnectionStatus = usbText(connection);
  a.Interface = usbText(interface);
  a.Inquiry16 = uint16_t(m.InqBE16(16));
  for (int i = 0; i < 6; ++i) a.Inquiry24[i] = m.InqBE24(size_t(18 + 3 * i));
  for (int i = 0; i < 6; ++i) a.Inquiry36[i] = uint16_t(m.InqBE16(size_t(36 + 2 * i)));
  size_t at48 = m.InqBE16(48);
  a.Inquiry48Byte = at48 ? m.Inq(at48) : 0;
  a.Inquiry51 = m.InqBE24(inquiry::kFeatures);
  a.Inquiry54 = m.InqBE16(inquiry::kMethods);
  a.Inquiry56 = m.InqBE16(56);
  a.Inquiry58 = uint16_t(m.InqBE16(inquiry::kMaxXRes));
  a.Inquiry60 = uint16_t(m.InqBE16(inquiry::kMaxYResFeeder));
  a.Inquiry62 = uint16_t(m.InqBE16(inquiry::kMaxYResFlatbed));
  size_t at64 = m.InqBE16(64);
  a.Inquiry64Byte = (at64 && !model.HasCapability(Capability::kSnappedResolutions)) ? m.Inq(at64) : 0;
  InquiryList(m, m.InqBE16(66), &a.List1Count, a.List1, model.HasCapability(Capability::kBilevelInGray), 5);
  InquiryList(m, m.InqBE16(68), &a.List2Count, a.List2, model.HasCapability(Capability::kBilevelInGray), 1);
  static const uint8_t kAligned[6] = {8, 1, 1, 8, 8, 2};
  const bool fixedAlignment = model.HasCapability(Capability::kFixedPixelAlignment);
  for (int i = 0; i < 6; ++i) a.Inquiry70[i] = fixedAlignment ? kAligned[i] : m.Inq(size_t(70 + i));
  a.Inquiry76 = m.Inq(76);
  a.Inquiry77 = m.Inq(77);
  a.Inquiry93 = m.Inq(93);
  a.Inquiry94 = m.Inq(86) ? uint16_t(m.InqBE16(94)) : 75;
  for (int i = 0; i < 9; ++i) a.Inquiry103[i] = m.Inq(size_t(103 + i));
  a.Capability1 = Capabilities1(m);
  a.Capability2 = Capabilities2(m);
  a.Capability3 = uint32_t(m.Inq(inquiry::kAbility102) >> 4) * 256 +
                  uint32_t(m.Inq(inquiry::kTuneBits) & inquiry::kTuneMiddleBits) * 4 +
                  (m.Inq(inquiry::kAbility90) & inquiry::kAbility90LowBits);
}

void DeviceAbilityExport(DeviceContext& c, DeviceAbility** out) {
  if (!out) HXFail(HX_ERR_PARAMETER);
  auto built = std::make_unique<DeviceContext::AbilityRecord>();
  BuildDeviceAbility(*c.model, c.io->ConnectionStatus(), c.io->InterfaceText(), built->record, built->texts);
  px::MutexLock guard(c.recordsLock);
  DeviceContext::AbilityRecord& kept = c.ability.Mine();
  // The texts' pointers name the kept texts.
  for (int i = 0; i < 3; ++i) built->record.Texts[i] = kept.texts[i];
  std::memcpy(kept.texts, built->texts, sizeof kept.texts);
  kept.record = built->record;
  *out = &kept.record;
}

void DeviceStatusExport(DeviceContext& c) {
  int32_t failed = 0;
  if (!UnlessJobHolds(c, [&] {
        if (!c.io->RequestSense(1)) failed = FailedCommandCode(c);
      }))
    HXFail(HX_ERR_SCANNER_BUSY);
  if (failed) HXFail(failed);
}

void ReadPushButtonExport(DeviceContext& c, PushButtonData** out) {
  if (!out) HXFail(HX_ERR_PARAMETER);
  PushButtonData record{};
  int32_t failed = 0;
  // The poll runs under the lock the host's button thread also takes; while
  // a job runs the record is all zeros.
  if (UnlessJobHolds(c, [&] {
        if (!c.io->GetButtonStatus(record.Report)) failed = FailedCommandCode(c);
      })) {
    record.Version = 200;
    record.Size = sizeof record;
  } else {
    record = PushButtonData{};
    failed = 0;
  }
  {
    px::MutexLock guard(c.recordsLock);
    PushButtonData& mine = c.pushButton.Mine();
    mine = record;
    *out = &mine;
  }
  if (failed) HXFail(failed);
}

void SensorStatusExport(DeviceContext& c, int32_t sensor, uint8_t* status) {
  LogMessage(1, " Sensor=%ld", long(sensor));
  if (sensor == 0) {
    if (!status) HXFail(HX_ERR_PARAMETER);
    uint8_t answer[5] = {};
    int32_t failed = 0;
    if (!UnlessJobHolds(c, [&] {
          if (!c.io->MediaCheck(answer, sizeof answer, 1)) failed = FailedCommandCode(c);
        })) {
      int32_t last;
      {
        px::MutexLock guard(c.recordsLock);
        last = c.lastAdfStatus;
      }
      LogMessage(1, " Job is working, return last status = %x", last);
      *status = uint8_t(last);
      return;
    }
    {
      px::MutexLock guard(c.recordsLock);
      c.lastAdfStatus = failed ? 0 : answer[4];
    }
    if (failed) HXFail(failed);
    *status = answer[4];
    LogMessage(1, " ADF media check return status = %x", answer[4]);
  } else if (sensor == 1) {
    DeviceLock lock(c);
    if (!c.io->RequestSense(0)) FailWithDevice(c);
  } else {
    LogMessage(1, " Sensor ID (%ld) is not support.", long(sensor));
    HXFail(HX_ERR_PARAMETER);
  }
}

namespace {

// One table of the client's into its place in the gamma tables, unless it
// is there already or a job holds the tables.
int32_t StoreGammaTable(DeviceContext& c, const uint8_t* table, uint32_t length, int32_t oneHead, int32_t oneFilter)
    REQUIRES(c.gammaLock) {
  if (oneFilter < 0 || oneFilter > 3) {
    LogMessage(1, "Illegal Filter =%d", oneFilter);
    return HX_ERR_PARAMETER;
  }
  size_t at = size_t(oneHead - 1) * c.gammaSpan + size_t(length) * size_t(oneFilter);
  if (at + length > c.gamma.size()) return HX_ERR_PARAMETER;
  uint8_t* place = c.gamma.data() + at;
  if (std::memcmp(place, table, length) == 0) return 0;
  if (JobRunning(c) || c.gammaInJob) {
    LogMessage(1, "WARNING: GammaTable set different value in job");
  } else {
    std::memcpy(place, table, length);
    c.gammaChanged = true;
  }
  return 0;
}

int32_t IntenalSetGamma(DeviceContext& c, const uint8_t* table, uint32_t length, int32_t bits, int32_t filter,
                        int32_t head) REQUIRES(c.gammaLock) {
  LogMessage(1, "=> IntenalSetGamma");
  (void)bits;
  int32_t result = 0;
  if (head == 0) {
    if (filter == 0) {
      for (int32_t h = 1; h <= 2 && !result; ++h)
        for (int32_t f = 1; f <= 3 && !result; ++f) result = StoreGammaTable(c, table, length, h, f);
    } else {
      for (int32_t h = 1; h <= 2 && !result; ++h) result = StoreGammaTable(c, table, length, h, filter);
    }
  } else if (head == 1 || head == 2) {
    result = StoreGammaTable(c, table, length, head, filter);
  } else {
    LogMessage(1, "Illegal head =%d", head);
    result = HX_ERR_PARAMETER;
  }
  LogMessage(1, "<= IntenalSetGamma");
  return result;
}

}  // namespace

void SetGammaExport(DeviceContext& c, const char* table, int32_t size, int32_t bits, int32_t filter, int32_t head) {
  LogMessage(1, " Size=%d   bits=%d   Filter=%d   head=%d", size, bits, filter, head);
  px::MutexLock guard(c.gammaLock);
  if (!table || size <= 0 || c.gammaSpan == 0) HXFail(HX_ERR_PARAMETER);
  const uint32_t length = c.gammaSpan / 4;
  const bool wide = c.model->WideGamma();
  const uint32_t width = wide ? 2 : 1;
  std::vector<uint8_t> built;
  const uint8_t* use = reinterpret_cast<const uint8_t*>(table);
  int32_t useBits = bits;
  if (uint32_t(size) != length) {
    // An 8-bit scanner takes only whole tables; a 16-bit one widens a table
    // of at least one byte an entry.
    if (!wide || uint32_t(size) < length / 2) HXFail(HX_ERR_PARAMETER);
    built.assign(length, 0);
    for (uint32_t i = 0; i < length / 2; ++i) built[i * width + 1] = use[i];
    use = built.data();
    useBits = int32_t(width * 8);
    LogMessage(1, " Transform *** Size=%d   bits=%d   Filter=%d   head=%d", int(length), useBits, filter, head);
  }
  int32_t result = IntenalSetGamma(c, use, length, useBits, filter, head);
  if (result) HXFail(result);
}

namespace {

// The bytes one element of a general operation's data type takes (0 for a
// type it does not know).
uint32_t ElementSize(int32_t dataType) {
  switch (dataType) {
    case 3: case 7: case 11: return 2;
    case 4: case 8: case 12: case 14: return 4;
    case 5: case 13: case 15: return 8;
    default: return (dataType >= 2 && dataType <= 15) ? 1 : 0;
  }
}

// A device read or send of a general operation, under the device lock.
void ReadGeneralPage(DeviceContext& c, uint8_t* buffer, uint32_t length, uint16_t type) {
  DeviceLock lock(c);
  if (!c.io->ReadData(buffer, length, type)) FailWithDevice(c);
}
void SendGeneralPage(DeviceContext& c, std::vector<uint8_t>& page, uint16_t type) {
  DeviceLock lock(c);
  if (!c.io->SendData(page.data(), uint32_t(page.size()), type)) FailWithDevice(c);
}

// One 260-byte entry of the device's tables (kDataGeneralEntry, kDataGeneralEntries)
// between its big-endian form and the caller's: its 16-bit head and, when
// its kind byte says 1, its 16-bit values.  The same swap turns it either
// way.
void SwapTableEntry(uint8_t* v) {
  Swap16(v);
  if (v[2] == 1) {
    const size_t n = std::min<size_t>(v[3] / 2, (260 - 4) / 2);
    for (size_t i = 0; i < n; ++i) Swap16(v + 4 + 2 * i);
  }
}

// The read half: the tag's value into the caller's `bytes` bytes, zero
// where the device has nothing for the tag.
void GeneralRead(DeviceContext& c, int32_t tag, uint8_t* out, uint32_t bytes) {
  const InquiryPage& m = c.model->Inquiry();
  auto give = [&](const void* value, size_t length) { std::memcpy(out, value, std::min<size_t>(length, bytes)); };
  if (bytes) std::memset(out, 0, bytes);
  if (tag >= 1 && tag <= 8) {
    const inquiry::Bit enable = tag <= 4 ? inquiry::kTuneFirst : inquiry::kTuneSecond;
    uint16_t value = 0;
    if (m.InqBit(enable)) {
      uint32_t d = m.InqBE16(inquiry::kTuneDescriptors + size_t(2 * ((tag - 1) / 2)));
      uint32_t top = d >> 14;
      uint32_t divisor = m.InqBE16(16);
      if ((top == 1 || (top == 0 && (tag & 1))) && divisor)
        value = uint16_t(m.InqBE16(inquiry::kMaxXRes) * (d & 0x3FFF) / divisor);
    }
    give(&value, 2);
  } else if (tag == 9 || tag == 10) {
    // The job's quantisation tables (zero before the first JPEG job); the
    // IO thread may be taking the device's own while a job starts.
    const QuantTables tables = c.job.QuantTablesCopy();
    const std::array<uint8_t, 64>& table = tag == 9 ? tables.luma : tables.chroma;
    give(table.data(), table.size());
  } else if (tag >= 11 && tag <= 18) {
    // The standard Huffman tables the device codes with: AC then DC of
    // luminance, then of chrominance; counts, then values.
    static constexpr int kTable[4] = {1, 0, 3, 2};
    const jpegstd::HuffmanTable& t = jpegstd::kHuffmanTables[kTable[(tag - 11) / 2]];
    if ((tag - 11) % 2 == 0)
      give(t.counts, sizeof t.counts);
    else
      give(t.values, size_t(t.valueCount));
  } else if (tag == 19 || tag == 28) {
    size_t at = m.InqBE16(tag == 19 ? 64 : 48);
    size_t entry = tag == 19 ? 4 : 6;
    if (at && at < m.InquiryLength()) {
      size_t n = m.Inq(at);
      n = std::min(n, (m.InquiryLength() - at - 1) / entry);
      std::vector<uint8_t> list(n * entry);
      for (size_t i = 0; i < list.size(); ++i) list[i] = m.Inq(at + 1 + i);
      for (size_t i = 0; i < n; ++i) {
        if (tag == 19) {
          Swap16(&list[i * 4]);
          Swap16(&list[i * 4 + 2]);
        } else {
          Swap32(&list[i * 6 + 2]);
        }
      }
      give(list.data(), list.size());
    }
  } else if (tag == 20 || tag == 21 || tag == 23) {
    const inquiry::Bit bit =
        tag == 20 ? inquiry::kGeneralTop : tag == 21 ? inquiry::kGeneralValue : inquiry::kGeneralByte;
    uint8_t value = m.InqBit(bit) ? 1 : 0;
    give(&value, 1);
  } else if (tag == 22 || tag == 24) {
    const inquiry::Bit need = tag == 22 ? inquiry::kGeneralValue : inquiry::kGeneralByte;
    if (m.InqBit(need)) {
      uint8_t answer[7] = {};
      ReadGeneralPage(c, answer, sizeof answer, kDataGeneralValue);
      if (tag == 22) {
        uint16_t value = ReadBE16(answer + 4);
        give(&value, 2);
      } else {
        give(&answer[6], 1);
      }
    }
  } else if (tag == 25 && m.InqBit(inquiry::kGeneralPages)) {
    uint8_t answer[20] = {};
    ReadGeneralPage(c, answer, sizeof answer, kDataGeneralPage);
    Swap32(answer + 4);
    Swap16(answer + 8);
    give(answer + 4, 16);
  } else if (tag == 26 && m.InqBit(inquiry::kGeneralPages)) {
    uint8_t answer[265] = {};
    ReadGeneralPage(c, answer, sizeof answer, kDataGeneralEntry);
    uint8_t* v = answer + 5;  // after the page header
    SwapTableEntry(v);
    give(v, 260);
  } else if (tag == 27 && m.InqBit(inquiry::kGeneralPages) && bytes && bytes % 260 == 0) {
    std::vector<uint8_t> answer(size_t(bytes) + 7);
    ReadGeneralPage(c, answer.data(), uint32_t(answer.size()), kDataGeneralEntries);
    for (size_t e = 0; e < bytes / 260; ++e) SwapTableEntry(answer.data() + 7 + e * 260);
    give(answer.data() + 7, bytes);
  }
}

// The write half: the caller's `bytes` bytes of the tag to the device, as
// the page its data type takes.
void GeneralSend(DeviceContext& c, int32_t tag, const uint8_t* in, uint32_t bytes) {
  const InquiryPage& m = c.model->Inquiry();
  const bool pages = m.InqBit(inquiry::kGeneralPages);
  if (tag == 16395) {
    if (!pages || bytes != 16) HXFail(HX_ERR_PARAMETER);
    std::vector<uint8_t> page = {0, 0, 1, 20};
    page.insert(page.end(), in, in + 16);
    Swap32(page.data() + 4);
    SendGeneralPage(c, page, kDataGeneralPage);
  } else if (tag == 16396) {
    if (!pages || bytes != 2) HXFail(HX_ERR_PARAMETER);
    std::vector<uint8_t> page = {0, 0, 1, 6, in[0], in[1]};
    Swap16(page.data() + 4);
    SendGeneralPage(c, page, kDataGeneralEntry);
  } else if (tag == 16397) {
    if (!pages || bytes != 260) HXFail(HX_ERR_PARAMETER);
    std::vector<uint8_t> page = {0, 0, 1, 0x01, 0x09};
    page.insert(page.end(), in, in + 260);
    SwapTableEntry(page.data() + 5);
    SendGeneralPage(c, page, kDataGeneralEntries);
  } else if (tag == 16398) {
    if (!m.InqBit(inquiry::kEndorserPage) || bytes < 2) HXFail(HX_ERR_PARAMETER);
    const uint32_t n = in[1];
    if (bytes < 8 * n + 2) HXFail(HX_ERR_PARAMETER);
    const uint32_t total = 8 * n + 9;
    std::vector<uint8_t> page = {0, 0, 1, 0, 0, 0, 0, in[0], uint8_t(n)};
    WriteBE32(&page[3], total);
    page.insert(page.end(), in + 2, in + 2 + 8 * n);
    SendGeneralPage(c, page, kDataEndorser);
  }
}

}  // namespace

void GeneralOperationExport(DeviceContext& c, uint32_t operation, int32_t tag, int32_t dataType, int32_t count,
                            void* data) {
  LogMessage(1, "  Operation=%s, Tag=%d, DataType=%x , Data Count=%d",
             operation == 1 ? "Read" : operation == 2 ? "Write" : "Unknow", tag, dataType, count);
  const uint32_t element = ElementSize(dataType);
  if (count < 0 || uint64_t(count) * element > 0x7FFFFFFF) HXFail(HX_ERR_PARAMETER);
  const uint32_t bytes = uint32_t(count) * element;
  if (bytes && !data) HXFail(HX_ERR_PARAMETER);
  if (operation == 1) {
    LogMessage(1, "GeneralRead:Tag %d,DataType %d, Count%d", tag, dataType, count);
    GeneralRead(c, tag, static_cast<uint8_t*>(data), bytes);
    return;
  }
  if (operation == 2) {
    LogMessage(1, "GeneralSend:Tag %d,DataType %d, Count%d", tag, dataType, count);
    GeneralSend(c, tag, static_cast<const uint8_t*>(data), bytes);
    return;
  }
  HXFail(GetDeviceError(c));
}

void ScsiCommandExport(DeviceContext& c, const ScsiCommand& command) {
  struct Phase {
    const char* name;
    void* buffer;
    uint32_t size;
    uint32_t type;
  } phases[] = {{"Cmd", command.Cmd, command.CmdSize, command.CmdIoType},
                {"Data", command.Data, command.DataSize, command.DataIoType},
                {"Status", command.Status, command.StatusSize, command.StatusIoType}};
  for (const Phase& p : phases) {
    if ((p.size && !p.buffer) || p.size > 0x7FFFFFFF) HXFail(HX_ERR_PARAMETER);
  }
  DeviceLock lock(c);
  for (const Phase& p : phases) {
    if (!p.size || !p.buffer) continue;
    LogMessage(1, "HXSCSICommand: %s, size=%i IOtype=%i", p.name, int(p.size), int(p.type));
    LogHexDump(1, p.buffer, p.size);
    if (!c.io->DoIoPass(p.buffer, p.size, int(p.type))) FailWithDevice(c);
  }
}

void SendRawDataControlExport(DeviceContext& c, const RawDataControl* control) {
  if (!control) HXFail(HX_ERR_PARAMETER);
  if (control->Version != 200) {
    LogMessage(1, "Not support version = %d", control->Version);
    HXFail(HX_ERR_PARAMETER);
  }
  px::MutexLock guard(c.recordsLock);
  c.rawDataControl = *control;
}

namespace {

// Sends a calibration control and reads the scanner's result, as the
// client's record: its values in host order, never the device's
// big-endian answer.
CalibrationResult RunCalibration(DeviceContext& c, const CalibrationControl& control) EXCLUDES(c.recordsLock) {
  std::vector<uint8_t> page = {0, 0, 1, 20, uint8_t(control.Value4 >> 8), uint8_t(control.Value4)};
  page.insert(page.end(), control.Bytes6, control.Bytes6 + 14);
  uint8_t answer[36] = {};
  {
    DeviceLock lock(c);
    if (!c.io->SendData(page.data(), uint32_t(page.size()), kDataCalibrationControl) ||
        !c.io->ReadData(answer, sizeof answer, kDataCalibrationResult))
      FailWithDevice(c);
  }
  CalibrationResult r;
  std::memset(&r, 0, sizeof r);
  r.Version = 200;
  r.Size = 20;
  for (int i = 0; i < 5; ++i) r.Values[i] = ReadBE16(answer + 4 + 2 * i);
  return r;
}

}  // namespace

void SendControlRawDataExport(DeviceContext& c, const CalibrationControl* control, CalibrationResult* result) {
  if (!control) HXFail(HX_ERR_PARAMETER);
  if (control->Version == 200) {
    px::MutexLock guard(c.recordsLock);
    c.calibrationControl = *control;
  }
  const CalibrationResult r = RunCalibration(c, *control);
  {
    px::MutexLock guard(c.recordsLock);
    c.calibrationResult = r;
  }
  if (result) std::memcpy(result, &r, sizeof r);
}

void ShadingCalibrationExport(DeviceContext& c, int32_t value) {
  RawDataControl raw;
  {
    px::MutexLock guard(c.recordsLock);
    raw = c.rawDataControl;
  }
  CalibrationControl control{};
  control.Version = 200;
  control.Size = 20;
  control.Value4 = raw.Value4;
  std::memcpy(control.Bytes6, raw.Bytes6, 6);
  control.Bytes6[6] = raw.ColorMode;        // byte 12
  control.Bytes6[7] = uint8_t(value);       // byte 13
  control.Bytes6[8] = 1;                    // byte 14
  control.Bytes6[9] = (raw.Byte21 == 0 || raw.Byte21 == 1 || raw.Byte21 == 5) ? raw.Byte21 : 1;
  const CalibrationResult r = RunCalibration(c, control);
  px::MutexLock guard(c.recordsLock);
  c.calibrationControl = control;
  c.calibrationResult = r;
  std::memcpy(c.shadingResult, &r, sizeof r);
}

void ReadFlashRAMInfoExport(DeviceContext& c, FlashRAMInfo* info) {
  if (!info) HXFail(HX_ERR_PARAMETER);
  // The last shading's result record: its first value is the raw data's
  // line length.
  CalibrationResult shading;
  uint8_t mode;
  {
    px::MutexLock guard(c.recordsLock);
    std::memcpy(&shading, c.shadingResult, sizeof shading);
    mode = c.rawDataControl.ColorMode;
  }
  uint32_t length = shading.Values[0];
  if (mode == 0 || mode == 1) length /= 8;
  else if (mode == 3 || mode == 4) length *= 3;
  FlashRAMInfo record{};
  record.Version = 200;
  record.Size = sizeof record;
  record.Byte4 = 1;
  record.Byte5 = 4;
  record.Signature = 0x00AABBCC;
  record.DataLength = length;
  *info = record;
}

void ReadRawDataExport(DeviceContext& c, void* buffer, int32_t length) {
  if (!buffer || length <= 0) HXFail(HX_ERR_PARAMETER);
  DeviceLock lock(c);
  uint32_t got = 0;
  if (!c.io->ReadImage(&c, buffer, nullptr, uint32_t(length), kDataRawData, &got)) FailWithDevice(c);
}

void RequestImageInfoExport(DeviceContext& c, ImageInformation** out) {
  if (!out) HXFail(HX_ERR_PARAMETER);
  ImageInformation r{};
  r.Version = 200;
  r.Size = sizeof r;
  PageImage image;
  {
    px::MutexLock guard(c.job.shared.lock);
    image = c.pageImage;
  }
  r.Width = image.width;
  r.Height = image.height;
  r.ImageSize = image.size;
  r.BytesPerLine = image.bytesPerLine;
  r.JPEGDRI = image.jpegDri;
  uint32_t mode = 0;
  if (ModeFromWindowBits(image.scanMode, &mode))
    r.ScanMode = mode;
  else
    LogMessage(1, " FW return unknow mode =%08X", image.scanMode);
  LogMessage(1, "======= version = %i =======", r.Version);
  LogMessage(1, "ImageInformation.Size        = %i", r.Size);
  LogMessage(1, "ImageInformation.Width       = %i", r.Width);
  LogMessage(1, "ImageInformation.Height      = %i", r.Height);
  LogMessage(1, "ImageInformation.ImageSize   = %i", r.ImageSize);
  LogMessage(1, "ImageInformation.BytesPerLine= %i", r.BytesPerLine);
  LogMessage(1, "ImageInformation.ScanMode    = %i", r.ScanMode);
  LogMessage(1, "ImageInformation.JPEGDRI     = %i", r.JPEGDRI);
  px::MutexLock guard(c.recordsLock);
  ImageInformation& mine = c.imageInformation.Mine();
  mine = r;
  *out = &mine;
}
