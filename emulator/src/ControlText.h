// The emulator's control lines taken apart: numbers, hex byte strings and
// the fault descriptions of "fault <kind> [opcode|any] [nth] [times]
// [type=<data type>] [data=<bytes>]".  Text in, values out; the device
// model applies them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "emulator/Px480nDevice.h"

namespace px::emu::control {

// A number in C notation (decimal, 0x hex, leading-0 octal); `fallback`
// when the text is empty or not wholly a number.
long Number(const std::string& text, long fallback);

// Pairs of hex digits, a pair that is no hex number giving 0; false when the
// text is empty or of odd length.
bool HexBytes(const std::string& text, std::vector<uint8_t>* bytes);

enum class FaultText { kOk, kNoArguments, kUnknownKind };
// The fault a "fault" line's arguments describe.  The kind is a sense name,
// sense:<key>:<asc>:<ascq>[:<information>], noanswer, slow:<ms>, stall,
// stale, short:<bytes>, long:<bytes>, vanish:<bytes> or
// patch:<offset>:<hex bytes>.
FaultText ParseFault(const std::vector<std::string>& args, Fault* fault);

}  // namespace px::emu::control
