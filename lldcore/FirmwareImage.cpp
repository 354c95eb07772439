/*
 * Reads the master and slave part sizes and offsets from an XML firmware description, checks how
 * the parts lie within the image, checks their identifying bytes, and sends each part to the
 * scanner followed by its checksum record. Failures come back as an error code plus a wide failure
 * text through an out pointer, which the caller is left to log. A slave is optional throughout: a
 * slave size of zero means only the master's data and record are handled. SendFirmwareBuffers
 * builds every checksum record before the first transfer, so a checksum error sends nothing.
 */
#include "FirmwareImage.h"

#include <cstring>
#include <limits>
#include <string>

#include "CHexlorInterface.h"
#include "lldcore/LLDError.h"
#include "common/MSXML6Store.h"

namespace {

// Each text is compared at kIdTextOffset in its part, without the terminating zero.
constexpr char kMasterText[] = "master firmware";
constexpr char kSlaveText[] = "slave firmware";
constexpr size_t kIdTextOffset = 8;
// The first bytes of each part, which are compared between master and slave and copied into the
// checksum record.
constexpr size_t kPartIdSize = 6;

bool StartsInside(const FirmwarePart& part, const FirmwarePart& other) {
  // The difference is taken only when Offset is at least other.Offset, so it cannot wrap. For
  // example, a part at 120 starts inside one at 100 of size 50.
  return part.Offset >= other.Offset && part.Offset - other.Offset < other.Size;
}

bool EndsWithin(const FirmwarePart& part, uint64_t imageSize) {
  // The offset is tested first, so imageSize - Offset cannot wrap.
  return part.Offset <= imageSize && part.Size <= imageSize - part.Offset;
}

struct PartTexts {
  const wchar_t* path;
  const wchar_t* noElement;
  const wchar_t* badSize;
  const wchar_t* badOffset;
};

constexpr PartTexts kMasterTexts = {
    L"/Firmware/Master", L"WriteFirmware failed because SetContext(/Firmware/Master)",
    L"WriteFirmware failed because GetAttribute(Master/Size)",
    L"WriteFirmware failed because GetAttribute(Master/Offset)"};
constexpr PartTexts kSlaveTexts = {
    L"/Firmware/Slave", L"WriteFirmware failed because SetContext(/Firmware/Slave)",
    L"WriteFirmware failed because GetAttribute(Slave/Size)",
    L"WriteFirmware failed because GetAttribute(Slave/Offset)"};

// Returns the failure text, or nullptr when the part was read. The size must be above
// kFirmwareMinPartSize.
const wchar_t* ReadPart(MSXML6StoreSTL& store, const PartTexts& texts, FirmwarePart* part) {
  if (!store.SelectNodes(texts.path)) return texts.noElement;
  std::wstring text;
  if (!store.GetAttribute(L"Size", text) || !ParseFirmwareNumber(text.c_str(), part->Size) ||
      part->Size <= kFirmwareMinPartSize) {
    return texts.badSize;
  }
  if (!store.GetAttribute(L"Offset", text) || !ParseFirmwareNumber(text.c_str(), part->Offset)) {
    return texts.badOffset;
  }
  return nullptr;
}

}  // namespace

// Both parts are zeroed first, so a slave that is not read keeps size 0. The slave is read only
// after the master succeeds, and only when hasSlave is set.
DWORD ReadFirmwareDescription(const wchar_t* description, bool hasSlave, FirmwarePart* master,
                              FirmwarePart* slave, const wchar_t** failure) {
  *master = FirmwarePart{};
  *slave = FirmwarePart{};
  MSXML6StoreSTL store;
  if (description == nullptr || !store.LoadXml(description)) {
    *failure = L"WriteFirmware failed because ParseXML failed";
    return LLDERR_XML_INVALID_VALUE;
  }
  *failure = ReadPart(store, kMasterTexts, master);
  if (*failure == nullptr && hasSlave) *failure = ReadPart(store, kSlaveTexts, slave);
  return *failure == nullptr ? 0 : LLDERR_XML_INVALID_VALUE;
}

bool ParseFirmwareNumber(const wchar_t* text, uint64_t& value) {
  // Accepts decimal digits only: no sign, spaces or hex. The check before each step keeps the
  // value at or below INT64_MAX.
  if (text == nullptr || *text == 0) return false;
  constexpr uint64_t kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  uint64_t v = 0;
  for (const wchar_t* p = text; *p; ++p) {
    if (*p < L'0' || *p > L'9') return false;
    const uint64_t digit = static_cast<uint64_t>(*p - L'0');
    if (v > (kMax - digit) / 10) return false;
    v = v * 10 + digit;
  }
  value = v;
  return true;
}

bool FirmwareLocationsValid(const FirmwarePart& master, const FirmwarePart& slave,
                            uint64_t imageSize) {
  if (!EndsWithin(master, imageSize) || !EndsWithin(slave, imageSize)) return false;
  // Both end within the image, so neither size exceeds it and the sum
  // cannot wrap.
  if (master.Size + slave.Size != imageSize) return false;
  // At least one part must start at offset 0. For example, an image of 1000 with master 0/600 and
  // slave 600/400 passes.
  if (master.Offset != 0 && slave.Offset != 0) return false;
  if (slave.Size > 0 && (StartsInside(slave, master) || StartsInside(master, slave))) {
    return false;
  }
  return true;
}

FirmwareIdCheck CheckFirmwareIds(const BYTE* master, size_t masterSize, const BYTE* slave,
                                 size_t slaveSize) {
  // Checked before any of the master's identifying bytes are read.
  if (masterSize <= kFirmwareMinPartSize) return FirmwareIdCheck::BadMasterId;
  const bool hasSlave = slaveSize > 0;
  if (hasSlave && std::memcmp(master, slave, kPartIdSize) != 0) {
    return FirmwareIdCheck::DifferentIds;
  }
  if (std::memcmp(master + kIdTextOffset, kMasterText, sizeof kMasterText - 1) != 0) {
    return FirmwareIdCheck::BadMasterId;
  }
  if (hasSlave && (slaveSize <= kFirmwareMinPartSize ||
                   std::memcmp(slave + kIdTextOffset, kSlaveText, sizeof kSlaveText - 1) != 0)) {
    return FirmwareIdCheck::BadSlaveId;
  }
  return FirmwareIdCheck::Ok;
}

DWORD ComputeFirmwareChecksum(const BYTE* part, size_t partSize, BYTE* record,
                              DWORD* recordLength) {
  // recordLength is in/out: the buffer size going in, the bytes written coming out.
  if (*recordLength < kFirmwareChecksumSize) return kFirmwareChecksumBufferTooSmall;
  uint32_t sum = 0;
  // The 32-bit byte sum wraps modulo 2^32.
  for (size_t i = 0; i < partSize; ++i) sum += part[i];
  FirmwareChecksumRecord rec{};
  // The device reads the sum in its own controller's order, little-endian.
  for (int i = 0; i < 4; ++i) rec.Sum[i] = static_cast<uint8_t>(sum >> (8 * i));
  // A part shorter than the ID copies fewer bytes, and the rest stay zero from rec{}.
  std::memcpy(rec.PartId, part, partSize < kPartIdSize ? partSize : kPartIdSize);
  std::memcpy(record, &rec, sizeof rec);
  *recordLength = kFirmwareChecksumSize;
  return 0;
}

DWORD SendFirmwareBuffers(CHexlorInterface& scanner, bool newGeneration, const BYTE* master,
                          size_t masterSize, const BYTE* slave, size_t slaveSize,
                          DWORD flashTimeout, const wchar_t** failure) {
  *failure = nullptr;
  BYTE masterRecord[kFirmwareChecksumSize];
  BYTE slaveRecord[kFirmwareChecksumSize];
  DWORD length = sizeof masterRecord;
  DWORD code = ComputeFirmwareChecksum(master, masterSize, masterRecord, &length);
  // A slave record is computed only when a slave is present.
  if (code == 0 && slaveSize > 0) {
    length = sizeof slaveRecord;
    code = ComputeFirmwareChecksum(slave, slaveSize, slaveRecord, &length);
  }
  if (code != 0) return code;

  struct Transfer {
    const BYTE* data;
    size_t size;
    const wchar_t* failure;
  };
  const Transfer transfers[] = {
      {master, masterSize, L"WriteFirmware failed because SendFlashRAM(MasterBuffer) failed with %d"},
      {masterRecord, kFirmwareChecksumSize,
       L"WriteFirmware failed because SendFlashRAM(MasterBuffer2) failed with %d"},
      {slave, slaveSize, L"WriteFirmware failed because SendFlashRAM(SlaveBuffer) failed with %d"},
      {slaveRecord, kFirmwareChecksumSize,
       L"WriteFirmware failed because SendFlashRAM(SlaveBuffer2) failed with %d"},
  };
  // Without a slave, only the first two entries, the master's data and its record, are sent.
  const size_t count = slaveSize > 0 ? 4 : 2;
  ScopedCommandTimeout flash(scanner, flashTimeout);
  for (size_t i = 0; i < count && code == 0; ++i) {
    const Transfer& t = transfers[i];
    // A part too large for a DWORD length stops the loop before anything more is sent.
    if (t.size > std::numeric_limits<DWORD>::max()) {
      *failure = t.failure;
      code = LLDERR_INVALID_PARAMETER;
      break;
    }
    const DWORD size = static_cast<DWORD>(t.size);
    const bool ok = newGeneration ? scanner.SendFlashRAMNew(t.data, size)
                                  : scanner.SendFlashRAM(t.data, size);
    if (!ok) {
      *failure = t.failure;
      // The scanner's last error becomes the return code, and the loop stops.
      code = scanner.m_ulLastError;
    }
  }
  return code;
}
