/*
 * Turns the words of an emulator control line into values. ParseFault splits its first argument on
 * colons into a kind and numeric fields, builds a Fault from them, then reads type= and data=
 * options and up to three positional values from the remaining arguments. Every numeric field goes
 * through Number, so a malformed number quietly becomes that field's fallback.
 */
#include "ControlText.h"

#include <cstdlib>

namespace px::emu::control {

long Number(const std::string& text, long fallback) {
  if (text.empty()) return fallback;
  char* end = nullptr;
  const long value = std::strtol(text.c_str(), &end, 0);
  // strtol stops at the first character that is not part of the number; any text left after it, as
  // in "12ms", gives the fallback rather than 12.
  return *end ? fallback : value;
}

bool HexBytes(const std::string& text, std::vector<uint8_t>* bytes) {
  if (text.empty() || text.size() % 2 != 0) return false;
  bytes->clear();
  // Each pair is parsed as "0x" plus the pair, so "ff10" gives {0xFF, 0x10} and a pair such as
  // "zz" becomes 0.
  for (size_t i = 0; i < text.size(); i += 2) bytes->push_back(uint8_t(Number("0x" + text.substr(i, 2), 0)));
  return true;
}

FaultText ParseFault(const std::vector<std::string>& args, Fault* fault) {
  if (args.empty()) return FaultText::kNoArguments;
  Fault f;
  const std::string& kind = args[0];
  std::vector<std::string> parts;
  // Splits the kind at every colon and keeps empty fields: "patch:4:ab" gives {"patch", "4",
  // "ab"}.
  for (size_t at = 0;;) {
    size_t colon = kind.find(':', at);
    parts.push_back(kind.substr(at, colon == std::string::npos ? std::string::npos : colon - at));
    if (colon == std::string::npos) break;
    at = colon + 1;
  }
  auto part = [&](size_t i, long fallback) { return i < parts.size() ? Number(parts[i], fallback) : fallback; };
  // Some kinds compare the whole word and others only its first field, so "slow" alone matches and
  // takes the default delay of 1000 ms.
  if (kind == "noanswer") {
    f.kind = Fault::Kind::kNoAnswer;
  } else if (parts[0] == "slow") {
    f.kind = Fault::Kind::kSlow;
    f.delayMs = uint32_t(part(1, 1000));
  } else if (kind == "stall") {
    f.kind = Fault::Kind::kStall;
  } else if (kind == "stale") {
    f.kind = Fault::Kind::kStaleData;
  } else if (kind == "hold") {
    f.kind = Fault::Kind::kHold;
  } else if (kind == "powercycle") {
    f.kind = Fault::Kind::kPowerCycle;
  } else if (parts[0] == "short" || parts[0] == "long" || parts[0] == "vanish") {
    f.kind = parts[0] == "short"  ? Fault::Kind::kShortData
             : parts[0] == "long" ? Fault::Kind::kLongData
                                  : Fault::Kind::kVanish;
    f.bytes = uint32_t(part(1, 0));
  } else if (parts[0] == "patch" && parts.size() == 3 && HexBytes(parts[2], &f.patch)) {
    f.kind = Fault::Kind::kPatch;
    f.patchAt = uint32_t(part(1, 0));
  } else if (parts[0] == "sense" && parts.size() >= 4) {
    f.sense.key = uint8_t(part(1, 0));
    f.sense.asc = uint8_t(part(2, 0));
    f.sense.ascq = uint8_t(part(3, 0));
    f.sense.information = uint32_t(part(4, 0));
  } else if (auto s = SenseByName(kind)) {
    f.sense = *s;
  } else {
    return FaultText::kUnknownKind;
  }
  std::vector<std::string> positional;
  for (size_t i = 1; i < args.size(); ++i) {
    if (args[i].rfind("type=", 0) == 0)
      f.dataType = int(Number(args[i].substr(5), -1));
    else if (args[i].rfind("data=", 0) == 0)
      f.bytes = uint32_t(Number(args[i].substr(5), 0));
    else
      positional.push_back(args[i]);
  }
  // type= and data= are taken out wherever they stand, so "fault stall any 3 2" leaves opcode at
  // its default, with nth 3 and times 2.
  if (positional.size() > 0 && positional[0] != "any") f.opcode = int(Number(positional[0], -1));
  if (positional.size() > 1) f.nth = uint32_t(Number(positional[1], 1));
  if (positional.size() > 2) f.times = uint32_t(Number(positional[2], 1));
  *fault = f;
  return FaultText::kOk;
}

}  // namespace px::emu::control
