// The checks and records of a firmware transfer: where the master and slave
// parts lie in the caller's image, their identification texts and the
// checksum record sent after each part.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/wintypes.h"

class CHexlorInterface;

// A part must be longer than this.
inline constexpr uint64_t kFirmwareMinPartSize = 32;
inline constexpr DWORD kFirmwareChecksumSize = 10;
// ComputeFirmwareChecksum's answer for a record buffer below 10 bytes.
inline constexpr DWORD kFirmwareChecksumBufferTooSmall = 15;

#pragma pack(push, 1)
struct FirmwareChecksumRecord {
  uint8_t Sum[4];      // sum of all bytes of the part, little-endian
  uint8_t PartId[6];   // bytes 0 to 5 of the part
};
#pragma pack(pop)
static_assert(sizeof(FirmwareChecksumRecord) == kFirmwareChecksumSize);

struct FirmwarePart {
  uint64_t Size = 0;
  uint64_t Offset = 0;
};

// Reads a Size or Offset attribute text: plain decimal digits that fit in
// 63 bits.  False for anything else (sign, blanks, overflow).
bool ParseFirmwareNumber(const wchar_t* text, uint64_t& value);

// The two parts lie side by side and fill the image: sizes add up to the
// image size, one starts at 0, neither starts inside the other, both end
// within the image.  A slave of size 0 means the model has none.
bool FirmwareLocationsValid(const FirmwarePart& master, const FirmwarePart& slave,
                            uint64_t imageSize);

// Reads where the parts lie from the caller's description
// (/Firmware/Master and, when the model has one, /Firmware/Slave, each with
// Size and Offset).  Answers 0 or 0x8006; on failure *failure names the
// check for the caller's log line.  A part must be longer than 32 bytes.
// Without a slave part the slave's size and offset are 0.
DWORD ReadFirmwareDescription(const wchar_t* description, bool hasSlave, FirmwarePart* master,
                              FirmwarePart* slave, const wchar_t** failure);

// Which identification check failed, for the caller's log line.
enum class FirmwareIdCheck { Ok, DifferentIds, BadMasterId, BadSlaveId };

// The master carries "master firmware" at byte 8; with a slave (size > 0),
// the slave carries "slave firmware" there and both share bytes 0 to 5.
// Parts must be longer than 32 bytes.
FirmwareIdCheck CheckFirmwareIds(const BYTE* master, size_t masterSize, const BYTE* slave,
                                 size_t slaveSize);

// Fills the checksum record of a part; 15 without writing when *recordLength
// is below 10, else 0 with *recordLength set to 10.
DWORD ComputeFirmwareChecksum(const BYTE* part, size_t partSize, BYTE* record,
                              DWORD* recordLength);

// Writes the parts to flash, each followed by its checksum record: master,
// master record, then slave and slave record when slaveSize > 0.  Runs
// under the flash time-out and puts the caller's time-out back in every
// case.  Answers 0 or the device error of the first failed transfer, with
// *failure naming it.
DWORD SendFirmwareBuffers(CHexlorInterface& scanner, bool newGeneration, const BYTE* master,
                          size_t masterSize, const BYTE* slave, size_t slaveSize,
                          DWORD flashTimeout, const wchar_t** failure);
