// lldcore's control codes.  The top five bits of a code are its argument
// contract, which Control checks before anything else runs; the low bits are
// a running number.  A code is recognised only by its whole value: the right
// running number with other contract bits is an unknown code.
#pragma once

#include "platform/wintypes.h"

// Argument-contract bits.
inline constexpr DWORD LLD_CCF_DEVICE = 0x80000000u;   // pvDevHandle names an open device
inline constexpr DWORD LLD_CCF_STR_IN = 0x40000000u;   // strIn given
inline constexpr DWORD LLD_CCF_STR_OUT = 0x20000000u;  // pstrOut given
inline constexpr DWORD LLD_CCF_BUF_IN = 0x10000000u;   // pIn given, stSizeIn not 0
inline constexpr DWORD LLD_CCF_BUF_OUT = 0x08000000u;  // pOut, pstActualSizeOut given, capacity not 0
inline constexpr DWORD LLD_CCF_MASK = 0xF8000000u;

// pIn: the 32-bit time-out in ms within which the lock takes the scanner
// (0x8008 after it).
inline constexpr DWORD LLD_CC_LOCK = 0x90000001u;
inline constexpr DWORD LLD_CC_UNLOCK = 0x80000002u;
inline constexpr DWORD LLD_CC_GET_DEVICE_LIST = 0x20000003u;
// strIn: the device path; pOut: 8 bytes for the handle.  pIn, optional: the
// 32-bit time-out in ms within which an open that must read the scanner
// waits for one in use (0x8008 after it); without it the model's command
// time-out (10 s).  A process that has read the scanner once opens a held
// scanner at once, from what it read.
inline constexpr DWORD LLD_CC_OPEN = 0x48000004u;
inline constexpr DWORD LLD_CC_CLOSE = 0x80000005u;
inline constexpr DWORD LLD_CC_GET_NAMESPACES = 0x20000006u;
inline constexpr DWORD LLD_CC_GET_SCHEMA = 0x60000007u;
inline constexpr DWORD LLD_CC_STATUS = 0x88000008u;
inline constexpr DWORD LLD_CC_INFO = 0xA0000009u;
inline constexpr DWORD LLD_CC_POLL_SENSOR = 0xC800000Au;
inline constexpr DWORD LLD_CC_GET_SUPPORTED = 0xA000000Bu;
inline constexpr DWORD LLD_CC_GET_CURRENT = 0xA000000Cu;
inline constexpr DWORD LLD_CC_SET_CURRENT = 0xC000000Du;
inline constexpr DWORD LLD_CC_RESET_SETTINGS = 0xA000000Eu;
inline constexpr DWORD LLD_CC_RESET_HARDWARE = 0x8000000Fu;
inline constexpr DWORD LLD_CC_CANCEL_OPERATION = 0x80000010u;
inline constexpr DWORD LLD_CC_GET_FIRMWARE_VERSION = 0xA0000011u;
inline constexpr DWORD LLD_CC_WRITE_FIRMWARE = 0xD0000012u;
inline constexpr DWORD LLD_CC_POLL_BUTTON = 0xC8000013u;
inline constexpr DWORD LLD_CC_GET_INDICATOR = 0xC8000014u;
inline constexpr DWORD LLD_CC_SET_INDICATOR = 0xD0000015u;
inline constexpr DWORD LLD_CC_CONTROL = 0xD0000016u;
inline constexpr DWORD LLD_CC_RESET_SCANNER_COUNTER = 0xD0000017u;
inline constexpr DWORD LLD_CC_SESSION_STATE_CHANGED = 0x90000018u;
inline constexpr DWORD LLD_CC_POLL_BUTTONS = 0xA000001Bu;
inline constexpr DWORD LLD_CC_GET_BACKGROUND_DATA = 0xA000001Du;
inline constexpr DWORD LLD_CC_WRITE_DEFAULT_FIRMWARE = 0x8000001Eu;
// Running numbers 0x19, 0x1A, 0x1C and 0x1F upward are unused.

// The name of a code for log lines ("LLD_CC_OPEN"), or null for an unknown
// code.
const char* LLDControlCodeName(DWORD dwControlCode);
