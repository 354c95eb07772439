/*
 * Reads, writes, tests and initializes the scanner's NVM record, either whole or one tagged field
 * at a time, and keeps a host-order copy of it in the model. kFields describes every field of both
 * record formats, so one table drives byte swapping and logging; kTags does the same for the
 * tagged fields. Device transfers run under DeviceLock, which callers take, while the model's
 * record is read and changed under context.nvmLock. Exports never return the model's record
 * itself: HandOutNvm gives each thread its own copy. Reading the whole record replaces the model's
 * record, and reading or writing a tag patches one field of it.
 */
#include "NVMData.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <new>
#include <vector>

#include "CScanner.h"
#include "DebugLog.h"
#include "DeviceContext.h"
#include "DeviceLock.h"
#include "HXError.h"
#include "common/ByteOrder.h"
#include "platform/environment.h"

namespace {

// The record's fields in order, at their format-1 offsets; from `Size` on a
// format-2 field lies one byte later, and the format-2 record ends with two
// counters of its own.
struct NvmField {
  const char* name;
  uint16_t offset1;  // 0xFFFF: format 2 only
  uint16_t offset2;
  // 0 only for the Size field, whose width FieldSize takes from the format.
  uint8_t size;
  char kind;  // 'u' unsigned, 's' signed, 't' text
};
// Marks a field the format-1 record lacks; SwapRecord and LogRecord skip such fields for format 1.
constexpr uint16_t kOnly2 = 0xFFFF;
// Example: PadScanCount sits at byte 4 in format 1 and at byte 5 in format 2, because Size grows
// from one byte to two.
const NvmField kFields[] = {
    {"CtrlID", 0, 0, 2, 'u'},
    {"Version", 2, 2, 1, 'u'},
    {"Size", 3, 3, 0, 'u'},  // 1 byte in format 1, 2 in format 2
    {"PadScanCount", 4, 5, 4, 'u'},
    {"ADFSingleModeScanCount", 8, 9, 4, 'u'},
    {"ADFDuplexModeScanCount", 12, 13, 4, 'u'},
    {"FlatbedScanCount", 16, 17, 4, 'u'},
    {"LeadingEdgeFletbed", 20, 21, 2, 's'},
    {"SideEdgeFletbed", 22, 23, 2, 's'},
    {"LeadingEgdeADFFrontPage", 24, 25, 2, 's'},
    {"SideEdgeADFFrontPage", 26, 27, 2, 's'},
    {"LeadingEdgeADFRearPage", 28, 29, 2, 's'},
    {"SideEdgeADFRearPage", 30, 31, 2, 's'},
    {"BornMonth", 32, 33, 2, 'u'},
    {"BornDay", 34, 35, 2, 'u'},
    {"BornYear", 36, 37, 2, 'u'},
    {"FirstScanMonth", 38, 39, 2, 'u'},
    {"FirstScanDay", 40, 41, 2, 'u'},
    {"FirstScanYear", 42, 43, 2, 'u'},
    {"VerticalMagnification", 44, 45, 2, 'u'},
    {"HorizontalMagnification", 46, 47, 2, 'u'},
    {"CCDType", 48, 49, 1, 'u'},
    {"ScanSpeed", 49, 50, 1, 'u'},
    {"SN", 50, 51, 24, 't'},
    {"PowerSavingTime", 74, 75, 2, 'u'},
    {"RollerCount", 77, 78, 4, 'u'},
    {"MultifeedCount", 81, 82, 4, 'u'},
    {"JamCount", 85, 86, 4, 'u'},
    {"IdentifyInfo", 90, 91, 16, 't'},
    {"FormalName", 106, 107, 16, 't'},
    {"byte122", 122, 123, 1, 'u'},
    {"PreFeed", 123, 124, 1, 'u'},
    {"PreFeedTime", 124, 125, 1, 'u'},
    {"FunctionIndex", 125, 126, 1, 'u'},
    {"PowerOffTime", 126, 127, 2, 'u'},
    {"PowerOnTime", 128, 129, 4, 'u'},
    {"ReverseRollerCount", kOnly2, 133, 4, 'u'},
    {"PickupRollerCount", kOnly2, 137, 4, 'u'},
};

// Gives Size 1 byte in format 1 and 2 bytes in format 2; every other field keeps its fixed size.
uint8_t FieldSize(const NvmField& f, int format) { return f.size ? f.size : uint8_t(format == 2 ? 2 : 1); }

void SwapBytes(uint8_t* p, size_t n) { std::reverse(p, p + n); }

// Reverses the bytes of each numeric field wider than one byte and leaves text and single-byte
// fields alone, so the same call converts wire to host order and back, and two calls restore the
// input.
void SwapRecord(uint8_t* record, int format) {
  for (const NvmField& f : kFields) {
    if (format == 1 && f.offset1 == kOnly2) continue;
    uint8_t size = FieldSize(f, format);
    if (f.kind != 't' && size > 1) SwapBytes(record + (format == 1 ? f.offset1 : f.offset2), size);
  }
}

// Copies at most 4 bytes into a zeroed word, then keeps only the low 8 or 16 bits for one- and
// two-byte fields.
uint32_t ReadHost(const uint8_t* p, size_t size) {
  uint32_t v = 0;
  std::memcpy(&v, p, std::min<size_t>(size, 4));
  if (size == 2) return uint16_t(v);
  if (size == 1) return uint8_t(v);
  return v;
}

// Text stops at the first NUL or at the field's size, so a 24-byte SN with no terminator logs all
// 24 bytes; 's' fields log as 16-bit signed, so 0xFFFF logs as -1.
void LogRecord(const uint8_t* record, int format) {
  for (const NvmField& f : kFields) {
    if (format == 1 && f.offset1 == kOnly2) continue;
    const uint8_t* p = record + (format == 1 ? f.offset1 : f.offset2);
    uint8_t size = FieldSize(f, format);
    if (f.kind == 't') {
      std::string text(reinterpret_cast<const char*>(p), strnlen(reinterpret_cast<const char*>(p), size));
      LogMessage(1, "NVMData.%s = %s", f.name, text.c_str());
    } else {
      int32_t v = int32_t(ReadHost(p, size));
      if (f.kind == 's') v = int16_t(v);
      LogMessage(1, "NVMData.%s = %i", f.name, v);
    }
  }
}

size_t RecordLength(int format) { return format == 1 ? kNvmRecordLength1 : kNvmRecordLength2; }

// Each entry gives tag, name, offsets in format 1 and 2 (0 where format 1 lacks the field), answer
// length, value length and word size; for example FirstScanDate's 10-byte answer carries a 6-byte
// value after a 4-byte head.
const NvmTag kTags[] = {
    {1, "FormalName", 106, 107, 20, 16, 0},   {2, "IdentifyInfo", 90, 91, 20, 16, 0},
    {3, "FirstScanDate", 38, 39, 10, 6, 2},   {4, "PadScanCount", 4, 5, 8, 4, 4},
    {5, "RollerCount", 77, 78, 8, 4, 4},      {6, "PowerSavingTime", 74, 75, 6, 2, 2},
    {7, "PowerOffTime", 126, 127, 6, 2, 2},   {8, "PreFeed", 123, 124, 5, 1, 1},
    {9, "PreFeedTime", 124, 125, 5, 1, 1},    {10, "PowerOnTime", 128, 129, 8, 4, 4},
    {11, "ReverseRollerCount", 0, 133, 8, 4, 4}, {12, "PickupRollerCount", 0, 137, 8, 4, 4},
};

// Swaps a value of a tag between host and wire order.
void SwapValue(const NvmTag& t, uint8_t* value) {
  // With word size 2, each pair is swapped, e.g. FirstScanDate's 6 bytes as three words; with 4,
  // the first four bytes are reversed; with 0 or 1 the value is left unchanged.
  if (t.wordSize == 2)
    for (size_t i = 0; i + 1 < t.valueSize; i += 2) SwapBytes(value + i, 2);
  else if (t.wordSize == 4)
    SwapBytes(value, 4);
}



}  // namespace

void SwapNvmData(NVMData& record) { SwapRecord(reinterpret_cast<uint8_t*>(&record), 1); }
void SwapNvmData2(NVMData2& record) { SwapRecord(reinterpret_cast<uint8_t*>(&record), 2); }

// Linear search; answers nullptr for a tag the table lacks, such as 0 or 13.
const NvmTag* FindNvmTag(uint32_t tag) {
  for (const NvmTag& t : kTags)
    if (t.tag == tag) return &t;
  return nullptr;
}

// Maps a caller's type code to its byte length; unknown codes give 0, which WriteNVMTag refuses.
uint32_t NvmTypeLength(int32_t type) {
  switch (type) {
    case 1: return 1;
    case 2: return 2;
    case 3: return 4;
    case 4: return 16;
    case 5: return 24;
    case 6: return 6;
    default: return 0;
  }
}

bool ReadNVMDataInternal(DeviceContext& context, void* copy, int* format, size_t copyLength) {
  LogMessage(1, "=> ReadNVMDataInternal");
  IoObject& io = *context.io;
  bool ok = false;
  uint8_t head[5] = {};
  std::vector<uint8_t> record(kNvmReadBuffer, 0);
  int fmt = 0;
  // First a 5-byte head: byte 2 is the format, byte 3 (format 1) or bytes 3–4 (format 2) give the
  // record length.
  if (!io.ReadData(head, sizeof head, kDataNvmRecordRead)) {
    context.lastError = io.m_lErrorCode ? io.m_lErrorCode : HX_ERR_UNKNOWN;
  } else if (head[2] != 1 && head[2] != 2) {
    LogMessage(1, "FW return unknowed version.");
    context.lastError = HX_ERR_UNKNOWN;
  } else {
    fmt = head[2];
    // Format 2's length is big-endian: bytes 0x01, 0x08 give 264.
    size_t length = fmt == 1 ? head[3] : ReadBE16(head + 3);
    // The record must fit the buffer and hold every field of its format.
    if (length > kNvmReadBuffer || length < RecordLength(fmt)) {
      LogMessage(1, "NVM record length %d refused.", int(length));
      context.lastError = HX_ERR_UNKNOWN;
    } else if (!io.ReadData(record.data(), uint32_t(length), kDataNvmRecordRead)) {
      context.lastError = io.m_lErrorCode ? io.m_lErrorCode : HX_ERR_UNKNOWN;
    } else {
      SwapRecord(record.data(), fmt);
      // The version byte becomes 100 or 200, the form CheckUserNVMData demands of a record a
      // caller writes back.
      record[2] = uint8_t(fmt * 100);
      LogRecord(record.data(), fmt);
      {
        // The device lock the callers hold does not cover the model's record, which HandOutNvm and
        // the tag functions reach under nvmLock only.
        px::MutexLock guard(context.nvmLock);
        context.model->StoreNvm(record.data(), RecordLength(fmt), fmt);
      }
      // At most the record's length is copied even when copyLength is larger; the rest of the
      // caller's buffer stays as it was.
      if (copy) std::memcpy(copy, record.data(), std::min(copyLength, RecordLength(fmt)));
      if (format) *format = fmt;
      ok = true;
    }
  }
  LogMessage(1, "<= ReadNVMDataInternal ret=%d", ok ? 1 : 0);
  return ok;
}

bool WriteNVMDataInternal(DeviceContext& context, const uint8_t* record, int format, uint16_t word) {
  LogMessage(1, "=> WriteNVMDataInternal");
  uint16_t ctrl = context.io->CtrlID();
  std::vector<uint8_t> page;
  if (format == 1 || format == 2) {
    size_t length = RecordLength(format);
    std::vector<uint8_t> wire(record, record + length);
    SwapRecord(wire.data(), format);
    // The record's own header (CtrlID, Version, Size) is not sent; the page's header takes its
    // place.
    size_t first = format == 1 ? 4 : 5;  // PadScanCount
    // The controller ID comes from the IO object, not the record, and the third byte is the format
    // number 1 or 2, not the 100/200 version byte.
    page = {uint8_t(ctrl >> 8), uint8_t(ctrl), uint8_t(format)};
    if (format == 1) {
      // The length is one byte, 134, for format 1, and two big-endian bytes, 264, for format 2.
      page.push_back(134);
    } else {
      page.push_back(uint8_t(264 >> 8));
      page.push_back(uint8_t(264 & 0xFF));
    }
    // `word` goes big-endian; every caller here passes 20.
    page.push_back(uint8_t(word >> 8));
    page.push_back(uint8_t(word));
    page.insert(page.end(), wire.begin() + long(first), wire.end());
  }
  const bool ok = context.io->SendData(page.data(), uint32_t(page.size()), kDataNvmRecordWrite);
  if (!ok) FailedCommandCode(context);
  LogMessage(1, "<= WriteNVMDataInternal ret=%d", ok ? 1 : 0);
  return ok;
}

namespace {

// The version byte must equal format*100 and be 100 or 200: format 2 needs record[2] == 200, and
// with no record kept (format 0) a version of 0 passes the first check but fails the second.
bool CheckUserNVMData(const uint8_t* record, int format) {
  LogMessage(1, "=> CheckUserNVMData");
  bool ok = false;
  int version = record[2];
  if (version != format * 100) {
    LogMessage(1, " Version not match!");
  } else if (version != 100 && version != 200) {
    LogMessage(1, "Not support user version = %d", version);
  } else {
    LogRecord(record, format);
    ok = true;
  }
  LogMessage(1, "<= CheckUserNVMData ret=%d", ok ? 1 : 0);
  return ok;
}

// The format of the record the model keeps, read under the record's lock.
int NvmFormatOf(DeviceContext& context) {
  px::MutexLock guard(context.nvmLock);
  return context.model->NvmFormat();
}

// Stores a whole record as the device's, under the record's lock.
void StoreNvmLocked(DeviceContext& context, const uint8_t* record, int format) {
  px::MutexLock guard(context.nvmLock);
  context.model->StoreNvm(record, RecordLength(format), format);
}

// Hands the calling thread its copy of the record the model keeps, taken
// whole under the record's lock: the address of the byte at `offset` in
// it.  Another thread's read or store changes the model's record, never
// this copy.
uint8_t* HandOutNvm(DeviceContext& context, size_t offset) {
  px::MutexLock guard(context.nvmLock);
  std::array<uint8_t, kNvmReadBuffer>& mine = context.nvmHandedOut.Mine();
  std::memcpy(mine.data(), context.model->NvmRecord(), mine.size());
  return mine.data() + offset;
}

// The code of the NVM step that has just failed (ReadNVMDataInternal,
// WriteNVMDataInternal), read under the device lock the step ran under.
int32_t NvmFailure(const DeviceContext& context) {
  const int32_t code = context.lastError;
  return code ? code : HX_ERR_UNKNOWN;
}

uint8_t* ReadNVMTag(DeviceContext& context, const NvmTag& t) {
  CScanner& model = *context.model;
  int format = NvmFormatOf(context);
  // No record kept yet: answers nullptr, and NvmReadExport then leaves *out unchanged.
  if (format == 0) return nullptr;
  uint16_t offset = format == 1 ? t.offset1 : t.offset2;
  // Offset 0 marks a field format 1 lacks (tags 11 and 12).
  if (offset == 0) HXFail(HX_ERR_PARAMETER);
  uint8_t answer[20] = {};
  {
    DeviceLock lock(context);
    // The command number is kDataNvmField - 1 + tag, so tag 1 uses kDataNvmField and tag 12 uses
    // kDataNvmField + 11.
    if (!context.io->ReadData(answer, t.answerSize, uint16_t(kDataNvmField - 1 + t.tag))) FailWithDevice(context);
  }
  // The value follows the answer's 4-byte head and is turned to host order before it patches the
  // model's record.
  SwapValue(t, answer + 4);
  {
    px::MutexLock guard(context.nvmLock);
    std::memcpy(model.NvmRecord() + offset, answer + 4, t.valueSize);
  }
  return HandOutNvm(context, offset);
}

void WriteNVMTag(DeviceContext& context, const NvmTag& t, int32_t type, const void* data, bool toDevice) {
  uint32_t length = NvmTypeLength(type);
  if (!length) {
    LogMessage(1, "Unknow Type.");
    HXFail(HX_ERR_PARAMETER);
  }
  CScanner& model = *context.model;
  // With no record kept, the format-2 offsets are used.
  int format = NvmFormatOf(context) ? NvmFormatOf(context) : 2;
  uint16_t offset = format == 1 ? t.offset1 : t.offset2;
  if (offset == 0) HXFail(HX_ERR_PARAMETER);
  // Text up to its field, numbers exactly their size.
  bool fits = t.wordSize == 0 ? length <= t.valueSize : length == t.valueSize;
  if (!fits) {
    LogMessage(1, "Type does not fit the tag.");
    HXFail(HX_ERR_PARAMETER);
  }
  if (!data) HXFail(HX_ERR_PARAMETER);
  {
    px::MutexLock guard(context.nvmLock);
    // The model's field changes before any send and stays changed if the send fails.
    std::memcpy(model.NvmRecord() + offset, data, length);
  }
  if (!toDevice) return;
  // The caller's value stays as it was: the wire form is a copy.
  std::vector<uint8_t> page = {0, 0, 1, uint8_t(length)};
  page.insert(page.end(), static_cast<const uint8_t*>(data), static_cast<const uint8_t*>(data) + length);
  // Only numeric tags are swapped; text goes out as given.
  if (t.wordSize >= 2) {
    NvmTag wire = t;
    // The wire copy swaps `length` bytes, which equals valueSize for every numeric tag passing the
    // fit check.
    wire.valueSize = uint8_t(length);
    SwapValue(wire, page.data() + 4);
  }
  // The device is held only for the send; the model's update above ran under nvmLock alone.
  DeviceLock lock(context);
  if (!context.io->SendData(page.data(), uint32_t(page.size()), uint16_t(kDataNvmField - 1 + t.tag)))
    FailWithDevice(context);
}

}  // namespace

void NvmReadExport(DeviceContext& context, void** out, uint32_t tag) {
  LogMessage(1, " Tag=%d", int(tag));
  // The signed cast also refuses values at or above 2^31; 0 asks for the whole record and 1–12 for
  // one tag.
  if (int32_t(tag) < 0 || tag > 12) {
    LogMessage(1, "Unknow Tag.");
    HXFail(HX_ERR_PARAMETER);
  }
  CScanner& model = *context.model;
  if (tag == 0) {
    if (!model.InqBit(inquiry::kNvmReadable)) {
      LogMessage(1, " Not support read whole NVRAM.");
      HXFail(HX_ERR_PARAMETER);
    }
    {
      DeviceLock lock(context);
      // The read replaces the model's record; HandOutNvm then copies it, so the caller gets its
      // thread's copy.
      if (!ReadNVMDataInternal(context, nullptr, nullptr, 0)) HXFail(NvmFailure(context));
    }
    uint8_t* record = HandOutNvm(context, 0);
    if (out) *out = record;
    return;
  }
  if (!model.InqBit(inquiry::kNvmTagsReadable)) {
    LogMessage(1, " Not support read specific tag NVRAM.");
    HXFail(HX_ERR_PARAMETER);
  }
  // FindNvmTag cannot answer nullptr here, since the table holds tags 1 to 12.
  uint8_t* value = ReadNVMTag(context, *FindNvmTag(tag));
  if (out && value) *out = value;
}

void NvmWriteExport(DeviceContext& context, uint32_t tag, int32_t type, void* data, int32_t writeToDevice) {
  LogMessage(1, " Tag=%ld Type=%d WriteToDevice=%d", long(int32_t(tag)), type, writeToDevice);
  if (int32_t(tag) < 0 || tag > 12) {
    LogMessage(1, "Unknow Tag.");
    HXFail(HX_ERR_PARAMETER);
  }
  CScanner& model = *context.model;
  if (tag == 0) {
    if (!model.InqBit(inquiry::kNvmWritable)) {
      LogMessage(1, " Not support write whole NVRAM.");
      HXFail(HX_ERR_PARAMETER);
    }
    // The caller's record must carry the version of the format the model keeps, or
    // CheckUserNVMData refuses it; `type` plays no part for tag 0.
    int format = NvmFormatOf(context);
    if (!data || !CheckUserNVMData(static_cast<const uint8_t*>(data), format)) HXFail(HX_ERR_PARAMETER);
    // The model takes the record before the device write and keeps it if that write fails.
    StoreNvmLocked(context, static_cast<const uint8_t*>(data), format);
    if (writeToDevice) {
      DeviceLock lock(context);
      if (!WriteNVMDataInternal(context, static_cast<const uint8_t*>(data), format, 20)) HXFail(NvmFailure(context));
    }
    return;
  }
  if (!model.InqBit(inquiry::kNvmTagsWritable)) {
    LogMessage(1, " Not support write specific tag NVRAM.");
    HXFail(HX_ERR_PARAMETER);
  }
  WriteNVMTag(context, *FindNvmTag(tag), type, data, writeToDevice != 0);
}

void NvmTestExport(DeviceContext& context) {
  if (!context.model->InqBit(inquiry::kNvmReadable)) {
    LogMessage(1, " Not support read whole NVRAM.");
    HXFail(HX_ERR_PARAMETER);
  }
  std::vector<uint8_t> kept(kNvmReadBuffer), test, read(kNvmReadBuffer);
  // The device is held once, from the first read to the record's return:
  // no other thread's job, export or process comes between the test's
  // write and the restore, which would refuse the restore and leave the
  // test's dates in the scanner.
  DeviceLock lock(context);
  int format = 0;
  // This read fills `kept` and also stores the record in the model.
  if (!ReadNVMDataInternal(context, kept.data(), &format, kept.size())) HXFail(NvmFailure(context));
  const size_t length = RecordLength(format);
  // Twelve bytes from this offset cover BornMonth through FirstScanYear, which the six test words
  // overwrite.
  const size_t born = format == 1 ? 32 : 33;
  const uint16_t values[6] = {1, 2, 3, 4, 5, 6};
  bool passed = false;
  int32_t failure = 0;
  try {
    test.assign(kept.begin(), kept.begin() + long(length));
    std::memcpy(test.data() + born, values, sizeof values);
    if (!WriteNVMDataInternal(context, test.data(), format, 20)) {
      failure = NvmFailure(context);
    } else if (!ReadNVMDataInternal(context, read.data(), nullptr, read.size())) {
      failure = NvmFailure(context);
    } else {
      // Both sides are in host order: the read swaps back what the write swapped.
      passed = std::memcmp(read.data() + born, values, sizeof values) == 0;
    }
  } catch (const HXError& e) {
    // An HXError carrying code 0 falls back to the context's lastError.
    failure = e.code ? e.code : NvmFailure(context);
  } catch (const std::bad_alloc&) {
    failure = HX_ERR_MEMORY;
  } catch (...) {
    failure = HX_ERR_UNKNOWN;
  }
  // The record goes back as it was, whatever the test found, still under
  // the lock; a write the device refuses is tried once more.
  StoreNvmLocked(context, kept.data(), format);
  bool restored = WriteNVMDataInternal(context, kept.data(), format, 20);
  if (!restored) restored = WriteNVMDataInternal(context, kept.data(), format, 20);
  const int32_t restoreFailure = restored ? 0 : NvmFailure(context);
  // A failed test step is reported first, then a mismatch, then a failed restore.
  if (failure) HXFail(failure);
  if (!passed) HXFail(HX_ERR_UNKNOWN);
  if (!restored) HXFail(restoreFailure);
}

void NvmInitializeExport(DeviceContext& context, const NVMInitData* init) {
  // Only Version 200 is accepted, whatever format the device keeps.
  if (!init || init->Version != 200) HXFail(HX_ERR_PARAMETER);
  CScanner& model = *context.model;
  if (!model.InqBit(inquiry::kNvmReadable)) {
    LogMessage(1, " Not support read whole NVRAM.");
    HXFail(HX_ERR_PARAMETER);
  }
  std::vector<uint8_t> kept(kNvmReadBuffer);
  // Read, built and written under one hold of the device.
  DeviceLock lock(context);
  int format = 0;
  if (!ReadNVMDataInternal(context, kept.data(), &format, kept.size())) HXFail(NvmFailure(context));
  const size_t length = RecordLength(format);
  // Starts from zeros: the counters, first-scan date and every field not set below stay 0.
  std::vector<uint8_t> record(length, 0);
  const uint8_t* old = kept.data();
  // Format-2 fields lie one byte later than format 1's from Size on.
  const size_t shift = format == 1 ? 0 : 1;
  std::memcpy(record.data() + 20 + shift, old + 20 + shift, 12);  // the six edge offsets
  SYSTEMTIME today{};
  GetLocalTime(&today);
  // Today's month, day and year go in as three host-order 16-bit values at BornMonth, BornDay and
  // BornYear.
  const uint16_t born[3] = {today.wMonth, today.wDay, today.wYear};
  std::memcpy(record.data() + 32 + shift, born, sizeof born);
  std::memcpy(record.data() + 50 + shift, init->SN, sizeof init->SN);
  record[48 + shift] = init->CCDType;
  // PowerSavingTime starts at 15.
  const uint16_t saving = 15;
  std::memcpy(record.data() + 74 + shift, &saving, 2);
  record[125 + shift] = init->FunctionIndex;
  // PowerOffTime is 240 only when the model reports the power-off inquiry bit, otherwise 0.
  const uint16_t off = model.InqBit(inquiry::kNvmPowerOffTime) ? 240 : 0;
  std::memcpy(record.data() + 126 + shift, &off, 2);
  // The header names the format the device keeps, which it insists on.
  record[2] = uint8_t(format * 100);
  if (!WriteNVMDataInternal(context, record.data(), format, 20)) HXFail(NvmFailure(context));
  // The model takes the new record only after the device accepts it; on a failed write it keeps
  // the record just read.
  StoreNvmLocked(context, record.data(), format);
}
