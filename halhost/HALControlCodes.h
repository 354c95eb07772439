// The host control codes a client sends through IZYNHAL::Control, and the
// LLD codes the host sends that lldcore's own header does not name (this
// scanner does not implement them; lldcore answers 0x800A).
//
// A host code with bit 31 set is a non-standard code (none is implemented).
// A standard code carries the command in bits 0 to 7, a value in bits 8 to
// 23 and flags in bits 24 to 31; the host dispatches on the command alone.
#pragma once

#include "platform/wintypes.h"

inline constexpr DWORD ZYNHAL_CCF_NONSTANDARD = 0x80000000u;
inline constexpr BYTE HalCommand(DWORD code) { return static_cast<BYTE>(code & 0xFFu); }
inline constexpr WORD HalValue(DWORD code) { return static_cast<WORD>((code >> 8) & 0xFFFFu); }
inline constexpr BYTE HalFlags(DWORD code) { return static_cast<BYTE>(code >> 24); }

enum ZYNHAL_CC : BYTE {
  ZYNHAL_CC_GET_SCANNERS = 0,
  ZYNHAL_CC_RESERVED_1 = 1,
  ZYNHAL_CC_RESERVED_2 = 2,
  ZYNHAL_CC_STATUS = 3,
  ZYNHAL_CC_INFO = 4,
  ZYNHAL_CC_POLL_SENSOR = 5,
  ZYNHAL_CC_GET_SUPPORTED = 6,
  ZYNHAL_CC_GET_CURRENT = 7,
  ZYNHAL_CC_SET_CURRENT = 8,
  ZYNHAL_CC_RESET_SETTINGS = 9,
  ZYNHAL_CC_RESET_HARDWARE = 10,
  ZYNHAL_CC_CANCEL_OPERATION = 11,
  ZYNHAL_CC_GET_FIRMWARE_VERSION = 12,
  ZYNHAL_CC_WRITE_FIRMWARE = 13,
  ZYNHAL_CC_CONNECT = 14,
  ZYNHAL_CC_DISCONNECT = 15,
  ZYNHAL_CC_ALLOCATE_RBLOCKS = 16,
  ZYNHAL_CC_RELEASE_RBLOCKS = 17,
  ZYNHAL_CC_CONTROL = 18,
  ZYNHAL_CC_RESET_SCANNER_COUNTER = 19,
  ZYNHAL_CC_ALLOCATEVBUFF = 20,
  ZYNHAL_CC_RELEASEVBUFF = 21,
  ZYNHAL_CC_WRITE_DEFAULT_FIRMWARE = 22,
  ZYNHAL_CC_START_CALIBRATION = 23,
  ZYNHAL_CC_GET_CALIBRATION_STATUS = 24,
  ZYNHAL_CC_START_CLEANING = 25,
  ZYNHAL_CC_GET_CLEANING_STATUS = 26,
  ZYNHAL_CC_LCD_SPLASH = 27,
  ZYNHAL_CC_SET_LCD_COLORS = 28,
  ZYNHAL_CC_WRITE_TO_LCD = 29,
  ZYNHAL_CC_PASS_THROUGH = 30,
  ZYNHAL_CC_POLL_BUTTON = 31,
  ZYNHAL_CC_POLL_BUTTONS = 32,
  ZYNHAL_CC_DISABLE_BUTTON_THREAD = 33,
  ZYNHAL_CC_ENABLE_BUTTON_THREAD = 34,
  ZYNHAL_CC_SET_PROCESS_ID = 35,
};

// What lldcore's refusal reaches a client as: 12 (the request failed) and
// 170 (ERROR_BUSY: the scanner is in use).
inline constexpr HRESULT HAL_E_LLD_FAILED = 12;
inline constexpr HRESULT HAL_E_BUSY = 170;
// A connect that finds no scanner on the device path (lldcore's "cannot
// connect": unplugged, switched off) is told so as the Win32 error, not as
// a bare E_FAIL a person can do nothing with.
inline constexpr HRESULT HAL_E_NOT_CONNECTED = static_cast<HRESULT>(0x80070000u | ERROR_DEVICE_NOT_CONNECTED);
// The same refusal in a host that runs as a plain local server (registered
// with -RegServer): there the scanner is never present to lldcore, plugged
// in or not, and what helps is registering the host as a service.
inline constexpr HRESULT HAL_E_NOT_A_SERVICE = static_cast<HRESULT>(0x80070424u);  // ERROR_SERVICE_DOES_NOT_EXIST
// A read the host refuses before it touches a buffer, and the in-process
// object refuses alike before it asks the host: the caller does not hold
// the scanner lock; the session boundary lies outside 1 to 6.
inline constexpr HRESULT HAL_E_NOT_LOCKED = static_cast<HRESULT>(0xE0010001u);
inline constexpr HRESULT HAL_E_UNKNOWN_SESSION_LEVEL = static_cast<HRESULT>(0xE0010007u);

// LLD codes of functions this scanner does not implement.
inline constexpr DWORD LLD_CC_GET_CALIBRATION_STATUS = 0xB8000019u;
inline constexpr DWORD LLD_CC_START_CALIBRATION = 0xA000001Au;
inline constexpr DWORD LLD_CC_GET_CLEANING_STATUS = 0xB800001Fu;
inline constexpr DWORD LLD_CC_START_CLEANING = 0xA0000020u;
inline constexpr DWORD LLD_CC_LCD_SPLASH = 0x80000021u;
inline constexpr DWORD LLD_CC_SET_LCD_COLORS = 0x90000022u;
inline constexpr DWORD LLD_CC_WRITE_TO_LCD = 0x90000023u;
inline constexpr DWORD LLD_CC_PASS_THROUGH = 0xE0000024u;

// Host event codes the host itself sends to lldcore: before it closes the
// device, and after a resume.
inline constexpr DWORD HAL_EVENT_BEFORE_CLOSE = 0x8024u;
inline constexpr DWORD HAL_EVENT_RESUMED = 0x4112u;
