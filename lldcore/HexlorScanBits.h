// Bits and numbers of the scan path that the preparation and the image read
// share: window fields, inquiry abilities, media status and the failure the
// scan path raises inside its own operations.
#pragma once

#include "lldcore/LLDApi.h"
#include "lldcore/LLDError.h"
#include "platform/wintypes.h"

namespace hexlor_scan {

// SetCapEx1.
inline constexpr BYTE kCapContinuous = 0x80;
inline constexpr BYTE kCapDuplex = 0x10;
inline constexpr BYTE kCapBackOnly = 0x08;
inline constexpr BYTE kCapSideBits = 0x98;  // what the background raster depends on
// ADF byte: the scan uses the feeder.
inline constexpr BYTE kAdfFeeder = 0x80;
// ImageComp.
inline constexpr BYTE kImageCompLineArt = 0;
inline constexpr BYTE kImageCompHalftone = 1;
inline constexpr BYTE kImageCompGrey = 2;
inline constexpr BYTE kImageCompColour = 5;
// Reserved2[0]: the page has a fixed length; short sides are filled.
inline constexpr BYTE kFixedLength = 0x01;

// Inquiry abilities.
inline constexpr BYTE kAbility1LampControl = 0x80;  // AbilityEx1
inline constexpr BYTE kAbility1KeepsWindow = 0x02;  // AbilityEx1: window kept across pages
inline constexpr BYTE kAbility3Matrix = 0x10;       // AbilityEx3
inline constexpr BYTE kAbility5TruncLengths = 0x04; // AbilityEx5
inline constexpr BYTE kAbility6Raster = 0x02;       // AbilityEx6: device background raster

// Media status of the feeder.
inline constexpr BYTE kMediaPaper = 0x01;
inline constexpr BYTE kMediaPositionMask = 0x30;
inline constexpr BYTE kMediaAtFeeder = 0x20;

// Reservations: the job (New generation) and the page.
inline constexpr BYTE kReserveJob = 2;
inline constexpr BYTE kReservePage = 0;

// Lamp status.
inline constexpr BYTE kLampOff = 0;
inline constexpr BYTE kLampReady = 1;
inline constexpr BYTE kLampWarming = 2;

// Device error codes the scan path acts on.
inline constexpr LLDError kErrNoPaper = 7;
inline constexpr LLDError kErrMultifeed = 10;
inline constexpr LLDError kErrLampStatus = 42;
inline constexpr LLDError kErrBadArgument = 15;
// "The scan has been canceled by the user or by an application command.":
// also the end of a job whose caller has gone.
inline constexpr LLDError kErrScanCanceled = 31;
// "Device or Bus Reset Detected": the scanner lost the page the job held.
inline constexpr LLDError kErrDeviceReset = 32;

// Duplex transfer modes.
inline constexpr BYTE kDuplexAlternate = 0;
inline constexpr BYTE kDuplexInterleaved = 3;
inline constexpr BYTE kDuplexSequential = 5;
inline constexpr BYTE kDuplexAlternate7 = 7;

// Read boundaries.
inline constexpr DWORD kBoundaryMore = LLD_BOUNDARY_MORE_DATA;
inline constexpr DWORD kBoundarySideEnd = LLD_BOUNDARY_SIDE_END;
inline constexpr DWORD kBoundaryPageEnd = LLD_BOUNDARY_PAGE_END;
inline constexpr DWORD kBoundaryJobEnd = LLD_BOUNDARY_JOB_END;

// The failure of a step of the preparation or the read: its code, caught
// once at the end of the operation.
struct ScanFailure {
  LLDError code;
};

}  // namespace hexlor_scan

// Logs the failure text of a step (in a driver object's member) and ends
// the step with its code.
#define SCAN_FAIL(code, ...)                     \
  do {                                           \
    PXLOG_ERROR(__VA_ARGS__);                    \
    throw ::hexlor_scan::ScanFailure{(code)};    \
  } while (0)
