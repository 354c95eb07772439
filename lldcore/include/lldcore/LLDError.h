// Result codes of lldcore's control and read calls.  0 is success; device
// error codes of the command set (small numbers) pass through unchanged, so a
// result can also be one of those.
#pragma once

#include "platform/wintypes.h"

typedef DWORD LLDError;

#define LLDERR_OK 0x0000u
#define LLDERR_PAPER_JAM 2u
#define LLDERR_ADF_CABLE 75u
#define LLDERR_CANNOT_CONNECT 0x8000u
#define LLDERR_TIMEOUT 0x8001u
#define LLDERR_LLD_FAILURE 0x8002u
#define LLDERR_INVALID_HANDLE 0x8003u
#define LLDERR_INVALID_XML 0x8004u
#define LLDERR_INVALID_PARAMETER 0x8005u
#define LLDERR_XML_INVALID_VALUE 0x8006u
#define LLDERR_WRONG_SEQUENCE 0x8007u
#define LLDERR_DEVICE_IN_USE 0x8008u
#define LLDERR_OUT_OF_MEMORY 0x8009u
#define LLDERR_NOT_IMPLEMENTED 0x800Au
#define LLDERR_LAMP_WARMING_UP 0x800Bu
#define LLDERR_SETTINGS_ADJUSTED 0x800Cu

// The text of an LLD result code, or null when the code is not one of ours
// (device error codes then take the command set's texts).
const wchar_t* LLDErrorText(LLDError code);
