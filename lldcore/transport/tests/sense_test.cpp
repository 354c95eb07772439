// Sense data to device error codes and texts.  One row per sense; the
// expectation beside it.
#include <gtest/gtest.h>

#include <string>

#include "CHexlorInterface.h"
#include "HexlorErrors.h"

namespace {

// Value-initialises the whole sense record, so every field other than the key, ASC and ASCQ stays
// zero for the mapping under test.
HexlorSense MakeSense(uint8_t key, uint8_t asc, uint8_t ascq) {
  HexlorSense s{};
  s.SenseKey = key;
  s.ASC = asc;
  s.ASCQ = ascq;
  return s;
}

// Each row checks both steps of the path: SenseToError turns the sense into a code, then
// GetLastError turns that code into its text. Rows also show the fallbacks: an ASC/ASCQ pair
// without a row of its own takes its key's code, as 0x4/0xA0/0x01 gives 46 while 0x4/0xA0/0x00
// gives 19, and keys 0x1, 0x7 and 0xF all give 1.
TEST(SenseToError, TableOfSensesGivesCodesAndTexts) {
  struct Row {
    uint8_t key, asc, ascq;
    uint32_t code;
    const wchar_t* text;
  } rows[] = {
      {0x0, 0x00, 0x00, 29, L"No Sense Information"},
      {0x0, 0x00, 0x06, 30, L"Communication Error"},
      {0x1, 0x00, 0x00, 1, L"Unknown Error"},
      {0x2, 0x00, 0x00, 3, L"Device Not Ready"},
      {0x2, 0x80, 0x03, 7,
       L"No documents are loaded in the scanner. Place a document in the scanner. Click on Retry to continue "
       L"scanning."},
      {0x2, 0x80, 0x02, 4, L"The ADF cover is open."},
      {0x3, 0x00, 0x00, 2, L"Paper Jam"},
      {0x3, 0x80, 0x01, 8, L"An item is jammed in the scanner."},
      {0x3, 0x80, 0x05, 10, L"Multiple pages were fed through the ADF at one time."},
      {0x23, 0x80, 0x04, 61, L"An error occured while scanning a long document."},  // incorrect-length bit ignored
      {0x4, 0x00, 0x00, 19, L"Mechanical Error"},
      {0x4, 0x44, 0x00, 37, L"Target Failure"},
      {0x4, 0x44, 0x04, 19, L"Mechanical Error"},  // an ASCQ no row names keeps the key's code
      {0x4, 0x60, 0x01, 41, L"The scanner lamp cannot be turned on."},
      {0x5, 0x00, 0x00, 21, L"Invalid Command"},
      {0x5, 0x24, 0x00, 57, L"Invalid CDB Field"},
      {0x5, 0x26, 0x02, 15, L"The wrong parameter has been passed to the called function."},
      {0x6, 0x29, 0x00, 32, L"Device or Bus Reset Detected"},
      {0x6, 0x28, 0x00, 1, L"Unknown Error"},  // unit attention without a row: a failure, never "OK"
      {0x7, 0x00, 0x00, 1, L"Unknown Error"},
      {0x9, 0x00, 0x00, 55, L"Vendor Specific"},
      {0xB, 0x00, 0x00, 31, L"The scan has been canceled by the user or by an application command."},
      {0xF, 0x00, 0x00, 1, L"Unknown Error"},
      {0x2, 0x80, 0x00, 54, L"Scanner Busy"},
      {0x2, 0x90, 0x00, 54, L"Scanner Busy"},
      {0x2, 0x15, 0x04, 50, L"The scanner is locked."},
      {0x3, 0x80, 0x0C, 66, L"Mutli ADF Paper End"},
      {0x4, 0xA0, 0x01, 46, L"Filter Position Error"},
      {0x4, 0xA0, 0x00, 19, L"Mechanical Error"},
  };
  for (const Row& r : rows) {
    const HexlorSense s = MakeSense(r.key, r.asc, r.ascq);
    // Names the sense in every failure message, since inside the loop one failing row could not
    // otherwise be told from the others.
    SCOPED_TRACE(testing::Message() << "key " << int(r.key) << " asc " << int(r.asc) << " ascq " << int(r.ascq));
    EXPECT_EQ(CHexlorInterface::SenseToError(s), r.code);
    EXPECT_EQ(CHexlorInterface::GetLastError(r.code), std::wstring(r.text));
  }
}

// Key 0x6 with 0x28/0x00, which no table row names, counts as a plain unit attention;
// 0x6/0x29/0x00 has its own row (code 32) and key 0x2 is not a unit attention, so both are
// refused.
TEST(SenseToError, PlainUnitAttentionIsRecognisedOnlyWithoutARow) {
  EXPECT_TRUE(HexlorIsPlainUnitAttention(MakeSense(0x6, 0x28, 0x00)));
  EXPECT_FALSE(HexlorIsPlainUnitAttention(MakeSense(0x6, 0x29, 0x00)));
  EXPECT_FALSE(HexlorIsPlainUnitAttention(MakeSense(0x2, 0x28, 0x00)));
}

// Codes 0x8000 to 0x8002 have texts although no sense row produces them; 5, 53 and 0x8003 have
// none and give "Unknown Error Code", which differs from code 1's "Unknown Error".
TEST(GetLastError, TransportCodesAndCodesWithoutText) {
  struct Row {
    uint32_t code;
    const wchar_t* text;
  } rows[] = {
      {0, L"OK"},
      {0x8000, L"Cannot connect to the scanner."},
      {0x8001, L"Timeout Expired"},
      {0x8002, L"Driver Crashed"},
      {75, L"The ADF cable is not securely plugged into the base of the scanner."},
      {5, L"Unknown Error Code"},
      {53, L"Unknown Error Code"},
      {0x8003, L"Unknown Error Code"},
  };
  for (const Row& r : rows) EXPECT_EQ(CHexlorInterface::GetLastError(r.code), std::wstring(r.text)) << r.code;
}

}  // namespace
