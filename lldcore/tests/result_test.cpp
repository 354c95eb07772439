/*
 * Checks the error result document built when no driver object is given, the lookup of
 * control-code names, and the kernel-object name built from a device path. Each expectation is
 * written out in full, so any change in element order, spacing or wording of these outputs fails
 * here.
 */
#include <gtest/gtest.h>

#include <string>

#include "lldcore/LLDControlCodes.h"
#include "LLDNames.h"
#include "LLDResult.h"

namespace {

// Builds the expected document with the code as a signed decimal and the description inserted
// unescaped; for example, code 0x8000 gives "<ErrorCode>32768</ErrorCode>".
std::wstring Doc(LLDError code, const std::wstring& description) {
  return L"<Result><ErrorCode>" + std::to_wstring(static_cast<int32_t>(code)) +
         L"</ErrorCode><Description>" + description + L"</Description></Result>";
}

TEST(ResultDocument, CodesWithoutDriverTakeTheTableTextOrUnknown) {
  struct Row {
    LLDError code;
    const wchar_t* description;
  };
  // Both 0 and codes with no table entry (7, 0x800D) must give "Unknown Error Code", so a gap
  // between known codes shows up as well as a known one.
  const Row rows[] = {
      {0, L"Unknown Error Code"},  // success without a device: no "OK"
      {2, L"An item is jammed in the scanner."},
      {7, L"Unknown Error Code"},
      {75, L"The ADF cable is not securely plugged into the base of the scanner."},
      {0x8000, L"Cannot connect to the scanner."},
      {0x8003, L"An invalid device handle has been passed to the LLD."},
      {0x8005, L"An LLD function has received an invalid parameter."},
      {0x8007, L"Wrong command sequence"},
      {0x8008, L"The scanner is in use by another application."},
      {0x800A, L"The requested function is not implemented in the LLD."},
      {0x800C,
       L"The LLD accepted the settings but at least one value was adjusted to an allowed value."},
      {0x800D, L"Unknown Error Code"},
  };
  for (const Row& row : rows) {
    // With nullptr there is no device to ask, so only the table text can appear.
    EXPECT_EQ(GetLastErrorXml(nullptr, row.code), Doc(row.code, row.description))
        << "code " << row.code;
  }
}

TEST(ResultDocument, BusyDeviceIsCode32776) {
  // Spells out the decimal form of 0x8008 rather than using Doc, so a change in how the code is
  // formatted is caught independently.
  EXPECT_EQ(GetLastErrorXml(nullptr, LLDERR_DEVICE_IN_USE),
            L"<Result><ErrorCode>32776</ErrorCode><Description>The scanner is in use by another "
            L"application.</Description></Result>");
}

TEST(ControlCodes, RecognisedOnlyByTheWholeValue) {
  EXPECT_STREQ(LLDControlCodeName(LLD_CC_SESSION_STATE_CHANGED), "LLD_CC_SESSION_STATE_CHANGED");
  // Each of these values is rejected, so a name is returned only for an exact match of the whole
  // 32-bit value, not of a masked part.
  EXPECT_EQ(LLDControlCodeName(0x94000018u), nullptr);
  EXPECT_EQ(LLDControlCodeName(0x80000019u), nullptr);
  EXPECT_EQ(LLDControlCodeName(0x00000004u), nullptr);
}

TEST(KernelObjectNames, BuiltFromTheLettersAndDigitsOfThePath) {
  const std::wstring path =
      L"\\\\?\\usb#vid_2ca7&pid_480e#QP480N0000001#{6bdd1fc6-810f-11d0-bec7-08002be2092f}";
  // The expected name is "Global\\" plus every letter and digit of the path in its original case,
  // then "_ButtonThreadEvent"; every other character of the path is dropped.
  EXPECT_EQ(ButtonThreadTokenName(path),
            L"Global\\usbvid2ca7pid480eQP480N00000016bdd1fc6810f11d0bec708002be2092f"
            L"_ButtonThreadEvent");
}


}  // namespace
