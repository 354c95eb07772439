/*
 * Maps a device sense record to a device error code, and a code to its display text.
 * HexlorSenseToError first searches kSenseTable for an exact ASC and ASCQ pair. It falls back to
 * the per-sense-key default only when no row matches, so a named pair always wins over the key.
 * HexlorIsPlainUnitAttention runs the same search to tell a bare unit attention from one that a
 * row names. All tables are searched linearly, and the first matching row is used.
 */
#include "HexlorErrors.h"

#include <iterator>

namespace {

constexpr uint8_t kSenseKeyUnitAttention = 6;

// Code for each sense key (low 4 bits of sense byte 2) when no row below
// names the ASC and ASCQ.
constexpr uint32_t kSenseKeyDefault[16] = {
    kHexlorNoSense,         // 0 no sense
    kHexlorUnknownError,    // 1 recovered error
    kHexlorNotReady,        // 2 not ready
    kHexlorPaperJam,        // 3 medium error
    kHexlorMechanicalError, // 4 hardware error
    kHexlorInvalidCommand,  // 5 illegal request
    kHexlorUnknownError,    // 6 unit attention (see HexlorSenseToError)
    kHexlorUnknownError,    // 7 data protect
    kHexlorUnknownError,    // 8 blank check
    kHexlorVendorSpecific,  // 9 vendor specific
    kHexlorUnknownError,    // A copy aborted
    kHexlorCancelled,       // B aborted command
    kHexlorUnknownError,    // C
    kHexlorUnknownError,    // D
    kHexlorUnknownError,    // E
    kHexlorUnknownError,    // F
};

// One ASC/ASCQ pair and the code it gives. The sense key takes no part in the match, so a pair
// maps to the same code under every key.
struct SenseRow {
  uint8_t asc;
  uint8_t ascq;
  uint32_t code;
};

// Several pairs may share one code: 0x80/0x00 and 0x90/0x00 both give 54 (Scanner Busy), and
// 0x26/0x01 and 0x2C/0x00 both give 14.
constexpr SenseRow kSenseTable[] = {
    {0x00, 0x06, 30},
    {0x15, 0x01, 47}, {0x15, 0x02, 48}, {0x15, 0x03, 49}, {0x15, 0x04, 50},
    {0x1A, 0x00, 13},
    {0x20, 0x00, 56},
    {0x24, 0x00, 57},
    {0x25, 0x00, 58},
    {0x26, 0x00, 12}, {0x26, 0x01, 14}, {0x26, 0x02, 15},
    {0x29, 0x00, 32},
    {0x2C, 0x00, 14}, {0x2C, 0x02, 33},
    {0x2F, 0x00, 34},
    {0x3D, 0x00, 51},
    {0x43, 0x00, 52},
    {0x44, 0x00, 37}, {0x44, 0x01, 59}, {0x44, 0x02, 60}, {0x44, 0x03, 35},
    {0x47, 0x00, 38},
    {0x49, 0x00, 39},
    {0x60, 0x00, 40}, {0x60, 0x01, 41}, {0x60, 0x02, 42},
    {0x62, 0x00, 43},
    {0x80, 0x00, 54}, {0x80, 0x01, 8},  {0x80, 0x02, 4},  {0x80, 0x03, 7},  {0x80, 0x04, 61},
    {0x80, 0x05, 10}, {0x80, 0x06, 62}, {0x80, 0x07, 63}, {0x80, 0x08, 44}, {0x80, 0x09, 45},
    {0x80, 0x0A, 64}, {0x80, 0x0B, 65}, {0x80, 0x0C, 66},
    {0x90, 0x00, 54},
    {0xA0, 0x01, 46},
};

// Returns nullptr when no row has both the sense's ASC and its ASCQ; callers treat that as "use
// the sense key".
const SenseRow* FindRow(const HexlorSense& sense) {
  for (const SenseRow& row : kSenseTable)
    if (row.asc == sense.ASC && row.ascq == sense.ASCQ) return &row;
  return nullptr;
}

struct TextRow {
  uint32_t code;
  const wchar_t* text;
};

// Codes with no row here, such as 5, 6 or 9, get the fallback text from HexlorErrorText. Some
// different codes share one text, for example 40 to 42 and 59 to 60.
constexpr TextRow kErrorTexts[] = {
    {0, L"OK"},
    {1, L"Unknown Error"},
    {2, L"Paper Jam"},
    {3, L"Device Not Ready"},
    {4, L"The ADF cover is open."},
    {7, L"No documents are loaded in the scanner. Place a document in the scanner. Click on Retry to continue "
        L"scanning."},
    {8, L"An item is jammed in the scanner."},
    {10, L"Multiple pages were fed through the ADF at one time."},
    {12, L"Invalid Field in Parameter List"},
    {13, L"Invalid Parameter List Length"},
    {14, L"Bad Parameter"},
    {15, L"The wrong parameter has been passed to the called function."},
    {19, L"Mechanical Error"},
    {21, L"Invalid Command"},
    {29, L"No Sense Information"},
    {30, L"Communication Error"},
    {31, L"The scan has been canceled by the user or by an application command."},
    {32, L"Device or Bus Reset Detected"},
    {33, L"Invalid Window Combination"},
    {34, L"Command Cleared"},
    {35, L"Write NVM operation failed."},
    {37, L"Target Failure"},
    {38, L"SCSI Parity Error"},
    {39, L"SCSI Messge Error"},
    {40, L"The scanner lamp cannot be turned on."},
    {41, L"The scanner lamp cannot be turned on."},
    {42, L"The scanner lamp cannot be turned on."},
    {43, L"Head Position Error"},
    {44, L"Firmware Mismatch"},
    {45, L"Multisource Feed"},
    {46, L"Filter Position Error"},
    {47, L"Mechanical Position Error"},
    {48, L"Flatbed Home Sensor Error"},
    {49, L"ADF Home Sensor Error"},
    {50, L"The scanner is locked."},
    {51, L"Invalid Identity Bit"},
    {52, L"Unknown Message"},
    {54, L"Scanner Busy"},
    {55, L"Vendor Specific"},
    {56, L"Invalid Operation Code"},
    {57, L"Invalid CDB Field"},
    {58, L"LUN Unsupported"},
    {59, L"A Read/Write operation to DRAM failed."},
    {60, L"A Read/Write operation to DRAM failed."},
    {61, L"An error occured while scanning a long document."},
    {62, L"ADF Pre-feeding"},
    {63, L"Flatbed Cover Open"},
    {64, L"ADF Paper Start"},
    {65, L"Mutli ADF Paper End Start"},
    {66, L"Mutli ADF Paper End"},
    {75, L"The ADF cable is not securely plugged into the base of the scanner."},
    {0x8000, L"Cannot connect to the scanner."},
    {0x8001, L"Timeout Expired"},
    {0x8002, L"Driver Crashed"},
};

}  // namespace

// Key() keeps only the low 4 bits, so the default index always lies within the 16 entries.
// Example: ASC 0x29, ASCQ 0x00 gives 32 (kHexlorReset) under any key. A key of 2 with a pair that
// no row holds gives kSenseKeyDefault[2], which is kHexlorNotReady.
uint32_t HexlorSenseToError(const HexlorSense& sense) {
  if (const SenseRow* row = FindRow(sense)) return row->code;
  return kSenseKeyDefault[sense.Key()];
}

// True only for key 6 when no row matches. A unit attention carrying 0x29/0x00 is not plain,
// because its row maps it to kHexlorReset.
bool HexlorIsPlainUnitAttention(const HexlorSense& sense) {
  return sense.Key() == kSenseKeyUnitAttention && !FindRow(sense);
}

// Exact-code linear search. The returned pointer refers to a string literal, so the caller may
// keep it without copying.
const wchar_t* HexlorErrorText(uint32_t code) {
  for (const TextRow& row : kErrorTexts)
    if (row.code == code) return row.text;
  return L"Unknown Error Code";
}
