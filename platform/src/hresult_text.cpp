// Texts of the HRESULTs the system shows in its tools' messages and logs.
#include <cstdio>

#include "platform/com.h"
#include "platform/registrar.h"

#ifndef HRESULT_FACILITY
// Bits 16..28 are the facility: 0x80070002 gives 0x8007 & 0x1FFF = 7.
#define HRESULT_FACILITY(hr) (((hr) >> 16) & 0x1FFF)
#endif

namespace px {
namespace {

// One table row: the code, the name printed first, and the sentence printed after the colon.
struct Known {
  HRESULT hr;
  const wchar_t* name;
  const wchar_t* text;
};

// The host answers two plain numbers beside its HRESULTs: 12 for a failed
// host control code and 170 for a scanner that another client holds.
constexpr Known kKnown[] = {
    {S_OK, L"S_OK", L"Success"},
    {S_FALSE, L"S_FALSE", L"Success, with nothing done"},
    {12, L"12", L"The host control code failed"},
    {170, L"170", L"The scanner is in use by another application"},
    {E_FAIL, L"E_FAIL", L"Unspecified error"},
    {E_NOTIMPL, L"E_NOTIMPL", L"Not implemented"},
    {E_NOINTERFACE, L"E_NOINTERFACE", L"No such interface supported"},
    {E_POINTER, L"E_POINTER", L"Invalid pointer"},
    {E_INVALIDARG, L"E_INVALIDARG", L"One or more arguments are not valid"},
    {E_OUTOFMEMORY, L"E_OUTOFMEMORY", L"Not enough memory"},
    {E_ABORT, L"E_ABORT", L"Operation aborted"},
    {E_UNEXPECTED, L"E_UNEXPECTED", L"Unexpected failure"},
    {E_ACCESSDENIED, L"E_ACCESSDENIED", L"Access denied"},
    {REGDB_E_CLASSNOTREG, L"REGDB_E_CLASSNOTREG", L"Class not registered"},
    {CO_E_CLASSSTRING, L"CO_E_CLASSSTRING", L"Invalid class string"},
    {CO_E_DLLNOTFOUND, L"CO_E_DLLNOTFOUND", L"The server module could not be loaded"},
    {CO_E_ERRORINDLL, L"CO_E_ERRORINDLL", L"The server module lacks its class-object export"},
    {CO_E_SERVER_EXEC_FAILURE, L"CO_E_SERVER_EXEC_FAILURE", L"The server program could not be started"},
    {CLASS_E_NOAGGREGATION, L"CLASS_E_NOAGGREGATION", L"The class cannot be aggregated"},
    {CLASS_E_CLASSNOTAVAILABLE, L"CLASS_E_CLASSNOTAVAILABLE", L"The module does not serve this class"},
    {static_cast<HRESULT>(0x800706BAu), L"RPC_S_SERVER_UNAVAILABLE",
     L"The server ended, or ended the connection, during the call"},
    {static_cast<HRESULT>(0x800706BBu), L"RPC_S_SERVER_TOO_BUSY",
     L"The server holds too many connections: it refused this one, or closed it to make room for other clients; "
     L"try again when other applications have finished"},
    {static_cast<HRESULT>(0x800706F7u), L"RPC_X_BAD_STUB_DATA", L"The call's data is malformed"},
    {static_cast<HRESULT>(0x800710F0u), L"ERROR_MESSAGE_EXCEEDS_MAX_SIZE",
     L"The request is larger than the server takes for this call; ask for less at a time"},
    {static_cast<HRESULT>(0x80070718u), L"ERROR_NOT_ENOUGH_QUOTA",
     L"This user's share of the server's memory is used up; close other applications of this user that use it, "
     L"or ask for less at a time, and try again"},
    {static_cast<HRESULT>(0x80070004u), L"ERROR_TOO_MANY_OPEN_FILES",
     L"The server has no file or connection left to give; try again when other applications have finished"},
    {static_cast<HRESULT>(0x8007048Fu), L"ERROR_DEVICE_NOT_CONNECTED", L"The scanner is not connected"},
    {static_cast<HRESULT>(0x80070570u), L"ERROR_FILE_CORRUPT",
     L"A buffer or object shared with other processes was cut short by another process (a member of the scanner "
     L"group may write it); what it held is lost: start the operation again"},
    {static_cast<HRESULT>(0x80070070u), L"ERROR_DISK_FULL",
     L"The file system of the stack's root folder is full; make room there and try again"},
    {static_cast<HRESULT>(0x80070424u), L"ERROR_SERVICE_DOES_NOT_EXIST",
     L"The service (the scanner host) is not installed: a host registered as a plain local server cannot reach "
     L"the scanner"},
    {static_cast<HRESULT>(0x80070426u), L"ERROR_SERVICE_NOT_ACTIVE",
     L"The service (the scanner host) is stopped: its owner stopped it, and its owner starts it again"},
    {RPC_E_DISCONNECTED, L"RPC_E_DISCONNECTED",
     L"The connection to the object's server has ended; the object must be made again"},
    {RPC_E_TIMEOUT, L"RPC_E_TIMEOUT", L"The server did not answer in time"},
    {CO_E_WRONG_SERVER_IDENTITY, L"CO_E_WRONG_SERVER_IDENTITY",
     L"Another process than the class's server holds its name"},
    {RPC_E_CHANGED_MODE, L"RPC_E_CHANGED_MODE", L"COM was initialised for the other threading model"},
    {DISP_E_EXCEPTION, L"DISP_E_EXCEPTION", L"The registry script failed"},
    {static_cast<HRESULT>(0xE0010001u), L"0xE0010001", L"The scanner is not locked by this client"},
    {static_cast<HRESULT>(0xE0010007u), L"0xE0010007", L"Unknown session boundary"},
};

// Prints the bit pattern as eight uppercase hex digits after 0x. For example, 12 gives
// "0x0000000C", which fits the buffer with its terminator. Negative values are cast to unsigned
// first.
std::wstring Hex(HRESULT hr) {
  wchar_t buffer[16];
  std::swprintf(buffer, 16, L"0x%08X", static_cast<unsigned>(hr));
  return buffer;
}

}  // namespace

std::wstring HResultText(HRESULT hr) {
  // Linear search where the first matching row wins, so a later row with the same code would never
  // be shown.
  for (const Known& k : kKnown) {
    if (k.hr != hr) continue;
    std::wstring out = k.name;
    // Rows named by their own hex text show it once. Others get the hex added, so 12 gives "12
    // (0x0000000C): The host control code failed".
    if (out != Hex(hr)) out += L" (" + Hex(hr) + L")";
    return out + L": " + k.text;
  }
  // An unlisted failure in the Win32 facility is described by its low 16 bits in decimal, so
  // 0x80070002 gives "0x80070002: Windows error 2". Success codes of that facility skip this step
  // because their top bit is clear.
  if (HRESULT_FACILITY(hr) == FACILITY_WIN32 && (static_cast<unsigned>(hr) & 0x80000000u)) {
    wchar_t buffer[64];
    std::swprintf(buffer, 64, L"Windows error %u", static_cast<unsigned>(HRESULT_CODE(hr)));
    return Hex(hr) + L": " + buffer;
  }
  // Anything else, unlisted success codes included, is shown as the hex alone.
  return Hex(hr);
}

}  // namespace px
