// Device error codes: one number space shared with the driver's own error
// codes.  The sense mapping yields 1 to 66, the transport's I/O mapping 1,
// 0x8000 and 0x8001.
#pragma once

#include <cstdint>

#include "HexlorSense.h"

enum HexlorError : uint32_t {
  kHexlorOK = 0,
  kHexlorUnknownError = 1,
  kHexlorPaperJam = 2,
  kHexlorNotReady = 3,
  kHexlorAdfCoverOpen = 4,
  kHexlorNoPaper = 7,
  kHexlorItemJammed = 8,
  kHexlorMultifeed = 10,
  kHexlorInvalidField = 12,
  kHexlorInvalidLength = 13,
  kHexlorBadParameter = 14,
  kHexlorWrongParameter = 15,
  kHexlorMechanicalError = 19,
  kHexlorInvalidCommand = 21,
  kHexlorNoSense = 29,
  kHexlorCommunicationError = 30,
  kHexlorCancelled = 31,
  kHexlorReset = 32,
  kHexlorTargetFailure = 37,
  kHexlorScannerBusy = 54,
  kHexlorVendorSpecific = 55,
  kHexlorCannotConnect = 0x8000,
  kHexlorTimeoutExpired = 0x8001,
  kHexlorDriverCrashed = 0x8002,
};

// The device error code for a sense record.  A unit attention that no row
// names (the device reset or changed its mode) is a failure like any other:
// it gives kHexlorUnknownError, never kHexlorOK.
uint32_t HexlorSenseToError(const HexlorSense& sense);

// A unit attention with no more specific meaning than "something changed".
bool HexlorIsPlainUnitAttention(const HexlorSense& sense);

// The text of a device error code; "Unknown Error Code" for codes without one.
const wchar_t* HexlorErrorText(uint32_t code);
