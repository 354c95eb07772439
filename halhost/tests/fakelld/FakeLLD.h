// A stand-in for lldcore that the host loads by file name
// ("halfakelld.dll"): every Control call is logged, and each LLD code
// answers what the test scripted (by default: success with a result
// document, a text "<Out code=\"...\"/>" when an output text is asked for,
// and handle 0x4242 for LLD_CC_OPEN).
#pragma once

#include <cstdint>

#include "platform/wintypes.h"

extern "C" {

struct FakeLLDScript {
  DWORD code;          // the LLD code this answer is for
  BOOL ret;            // what Control returns
  DWORD errorCode;     // ErrorCode of the result document
  BOOL noResult;       // no result document
  BOOL noTextOut;      // no output text even when asked for
  DWORD out4;          // a 4-byte output
  SIZE_T outBytes;     // bytes reported for a larger output (0: the capacity)
  BOOL waitForRelease; // waits for the event kFakeLLDReleaseEvent first
};

struct FakeLLDCall {
  uint64_t device;
  DWORD code;
  BOOL hasTextIn;
  wchar_t textIn[256];
  BOOL asksTextOut;
  BYTE in[16];
  SIZE_T sizeIn;
  BOOL hasOut;
  SIZE_T capacityOut;
};

// One scripted Read, taken in order; with none left Read fails with
// boundary 6.
struct FakeLLDRead {
  BOOL ret;             // what Read returns
  SIZE_T reported;      // the size reported (0: written)
  SIZE_T written;       // bytes written, never past the capacity
  BYTE fill;            // the byte written
  DWORD boundary;       // the boundary reported
  wchar_t meta[1024];   // the metadata or result document ("" none)
};

typedef void (*PFN_FAKELLD_RESET)();
// Queues an output text for the next calls of one code, taken in order;
// with none left the default text answers.
typedef void (*PFN_FAKELLD_PUSHTEXT)(DWORD code, const wchar_t* text);
typedef void (*PFN_FAKELLD_SCRIPTREAD)(const FakeLLDRead* read);
typedef void (*PFN_FAKELLD_SCRIPT)(const FakeLLDScript* answer);
typedef SIZE_T (*PFN_FAKELLD_CALLCOUNT)();
// On: a call on a handle while another is in it answers "in use" (0x8008)
// at once, as lldcore does; off again at the reset.
typedef void (*PFN_FAKELLD_BUSYHANDLES)(BOOL busy);
typedef BOOL (*PFN_FAKELLD_GETCALL)(SIZE_T index, FakeLLDCall* call);
}

inline constexpr uint64_t kFakeLLDHandle = 0x4242;
inline constexpr wchar_t kFakeLLDReleaseEvent[] = L"Global\\HalFakeLLDRelease";
