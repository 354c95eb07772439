#include "lldcore/LLDError.h"

namespace {

struct LLDErrorRow {
  LLDError code;
  const wchar_t* text;
};

// 2 and 75 are device error codes too; for those two the driver's own text
// wins over the command set's.  "Wrong command sequence" has no full stop:
// hosts compare the text as it stands.
constexpr LLDErrorRow kLLDErrors[] = {
    {LLDERR_PAPER_JAM, L"An item is jammed in the scanner."},
    {LLDERR_ADF_CABLE, L"The ADF cable is not securely plugged into the base of the scanner."},
    {LLDERR_CANNOT_CONNECT, L"Cannot connect to the scanner."},
    {LLDERR_TIMEOUT, L"The scanner did not respond within a specified time period."},
    {LLDERR_LLD_FAILURE, L"The LLD has stopped responding or an unexpected error has occurred."},
    {LLDERR_INVALID_HANDLE, L"An invalid device handle has been passed to the LLD."},
    {LLDERR_INVALID_XML, L"An invalid XML string has been passed to the LLD."},
    {LLDERR_INVALID_PARAMETER, L"An LLD function has received an invalid parameter."},
    {LLDERR_XML_INVALID_VALUE, L"An XML string has an invalid value."},
    {LLDERR_WRONG_SEQUENCE, L"Wrong command sequence"},
    {LLDERR_DEVICE_IN_USE, L"The scanner is in use by another application."},
    {LLDERR_OUT_OF_MEMORY, L"The LLD cannot allocate enough memory to complete the operation."},
    {LLDERR_NOT_IMPLEMENTED, L"The requested function is not implemented in the LLD."},
    {LLDERR_LAMP_WARMING_UP, L"The scanner lamp is warming up."},
    {LLDERR_SETTINGS_ADJUSTED,
     L"The LLD accepted the settings but at least one value was adjusted to an allowed value."},
};

}  // namespace

const wchar_t* LLDErrorText(LLDError code) {
  for (const LLDErrorRow& row : kLLDErrors) {
    if (row.code == code) return row.text;
  }
  return nullptr;
}
