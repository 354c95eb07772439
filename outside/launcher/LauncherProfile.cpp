/*
 * Reads and writes the launcher's scan profile, a line-based text with sections [F1] to [F9], each
 * holding key=value settings for one function of the scanner's panel. ParseProfile checks every
 * line into a Profile that starts default-constructed and stops at the first bad line, giving its
 * number. FormatProfile writes every field of every function in the form ParseProfile reads back.
 * LoadProfile finds the file by the scanner's friendly name under the 32-bit Program Files folder,
 * writes the defaults there when it is missing and that is allowed, then parses it.
 */
#include "LauncherProfile.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "platform/shellfolders.h"
#include "platform/textconv.h"

namespace pxlaunch {

namespace {

// Spaces, tabs and carriage returns are stripped, so files with CRLF line ends parse too. A line
// that is all blank becomes empty.
std::string Trim(const std::string& s) {
  const size_t b = s.find_first_not_of(" \t\r");
  if (b == std::string::npos) return {};
  const size_t e = s.find_last_not_of(" \t\r");
  return s.substr(b, e - b + 1);
}

// Only digits are accepted, with no sign. The limit of nine characters keeps atoi within int
// range. On failure `out` is left untouched.
bool WholeNumber(const std::string& text, int low, int high, int* out) {
  if (text.empty() || text.size() > 9) return false;
  for (char c : text)
    if (c < '0' || c > '9') return false;
  const int v = std::atoi(text.c_str());
  if (v < low || v > high) return false;
  *out = v;
  return true;
}

// Inches with at most three decimals, as thousandths; 0.1 to 100 inches.
bool Inches(const std::string& text, int* out) {
  // Only digits and at most one dot pass, for example "8.5" gives 8500. More than three decimals
  // are rounded to thousandths rather than refused, and "." alone reads as 0 and fails the range.
  if (text.empty() || text.size() > 12 || text.find_first_not_of("0123456789.") != std::string::npos ||
      text.find('.') != text.rfind('.'))
    return false;
  const double v = std::strtod(text.c_str(), nullptr);
  if (!(v >= 0.1 && v <= 100.0)) return false;
  *out = static_cast<int>(std::lround(v * 1000));
  return true;
}

// Thousandths of an inch as "8.500".
std::string InchText(int thousandths) {
  char text[32];
  // This works for the positive values the parser allows; 8500 gives "8.500" and 100 gives
  // "0.100".
  std::snprintf(text, sizeof text, "%d.%03d", thousandths / 1000, thousandths % 1000);
  return text;
}

}  // namespace

const char* ScanTypeName(ScanType type) {
  switch (type) {
    case ScanType::LineArt:
      return "lineart";
    case ScanType::Grey:
      return "grey";
    default:
      return "colour";
  }
}

// F2 is set to grey, and F3 to line art at 300 dpi. All other functions keep FunctionProfile's own
// defaults.
Profile DefaultProfile() {
  Profile p;
  p.functions[1].type = ScanType::Grey;
  p.functions[2].type = ScanType::LineArt;
  p.functions[2].resolution = 300;
  return p;
}

// `profile` is assigned only when every line passed. `error` gets "line N: ..." for the first line
// that failed.
bool ParseProfile(const std::string& text, Profile* profile, std::string* error) {
  Profile result;
  FunctionProfile* current = nullptr;
  std::istringstream in(text);
  std::string raw;
  int number = 0;
  auto fail = [&](const std::string& why) {
    *error = "line " + std::to_string(number) + ": " + why;
    return false;
  };
  while (std::getline(in, raw)) {
    ++number;
    const std::string line = Trim(raw);
    if (line.empty() || line[0] == '#' || line[0] == ';') continue;
    if (line.front() == '[') {
      int f = 0;
      // The part between "[F" and "]" must be one number from 1 to 9, so "[F]" is too short and
      // "[F10]" is out of range. For "[F3]", substr(2, 1) gives "3".
      if (line.size() < 4 || line.back() != ']' || line[1] != 'F' ||
          !WholeNumber(line.substr(2, line.size() - 3), 1, 9, &f))
        return fail("unknown section " + line + " (F1 to F9)");
      // A section named again re-enters the same function, and its later keys overwrite the
      // earlier ones.
      current = &result.functions[static_cast<size_t>(f - 1)];
      continue;
    }
    const size_t eq = line.find('=');
    if (eq == std::string::npos) return fail("no '=' in \"" + line + "\"");
    if (!current) return fail("a value before the first [F1] to [F9]");
    const std::string key = Trim(line.substr(0, eq));
    // The value is everything after the first '=', so an options text may itself contain '='.
    const std::string value = key == "options" ? Trim(raw.substr(raw.find('=') + 1)) : Trim(line.substr(eq + 1));
    int n = 0;
    if (key == "resolution") {
      if (!WholeNumber(value, 50, 1200, &n)) return fail("resolution " + value + " (50 to 1200)");
      current->resolution = n;
    } else if (key == "type") {
      if (value == "lineart") current->type = ScanType::LineArt;
      else if (value == "grey") current->type = ScanType::Grey;
      else if (value == "colour") current->type = ScanType::Colour;
      else return fail("type " + value + " (lineart, grey or colour)");
    } else if (key == "duplex" || key == "jpeg") {
      if (!WholeNumber(value, 0, 1, &n)) return fail(key + " " + value + " (0 or 1)");
      (key == "duplex" ? current->duplex : current->jpeg) = n != 0;
    } else if (key == "quality") {
      if (!WholeNumber(value, 1, 100, &n)) return fail("quality " + value + " (1 to 100)");
      current->quality = n;
    } else if (key == "width" || key == "length") {
      if (!Inches(value, &n)) return fail(key + " " + value + " (0.1 to 100 inches)");
      (key == "width" ? current->width : current->length) = n;
    } else if (key == "options") {
      current->options = value;
    } else {
      return fail("unknown key " + key);
    }
  }
  *profile = result;
  return true;
}

// Each function is written with all of its keys, so formatting and parsing again gives the same
// settings.
std::string FormatProfile(const Profile& profile) {
  std::ostringstream out;
  out << "# Scan profile of the launcher: one section per function of the scanner's panel.\n"
         "# type: lineart, grey or colour; width and length in inches.\n";
  for (size_t i = 0; i < profile.functions.size(); ++i) {
    const FunctionProfile& f = profile.functions[i];
    out << "\n[F" << i + 1 << "]\nresolution=" << f.resolution << "\ntype=" << ScanTypeName(f.type)
        << "\nduplex=" << (f.duplex ? 1 : 0) << "\njpeg=" << (f.jpeg ? 1 : 0) << "\nquality=" << f.quality
        << "\nwidth=" << InchText(f.width) << "\nlength=" << InchText(f.length)
        << "\noptions=" << f.options << "\n";
  }
  return out.str();
}

// An empty path means the shell lookup failed, which LoadProfile reports as an unknown folder.
std::filesystem::path ProfileFolder() {
  wchar_t folder[MAX_PATH] = {};
  if (FAILED(SHGetFolderPathW(nullptr, CSIDL_PROGRAM_FILESX86, nullptr, 0, folder))) return {};
  return std::filesystem::path(px::WideToUtf8(folder)) / "Tolvane" / "Keyflow 4.0" / "Profiles";
}

// A name containing a slash, a backslash or ".." is refused, so the file always lies directly in
// the profile folder. A missing file fails unless `seedDefaults` is set.
bool LoadProfile(const std::wstring& friendlyName, bool seedDefaults, Profile* profile, std::string* error,
                 std::string* note) {
  // A name that would leave the folder names no profile.
  if (friendlyName.empty() || friendlyName.find_first_of(L"\\/") != std::wstring::npos ||
      friendlyName.find(L"..") != std::wstring::npos) {
    *error = "\"" + px::WideToUtf8(friendlyName) + "\" names no profile file";
    return false;
  }
  const std::filesystem::path folder = ProfileFolder();
  if (folder.empty()) {
    *error = "the profile folder is unknown";
    return false;
  }
  const std::filesystem::path file = folder / (px::WideToUtf8(friendlyName) + ".kf");
  std::error_code ec;
  // An error while checking is treated as the file being absent.
  if (!std::filesystem::exists(file, ec)) {
    if (!seedDefaults) {
      *error = "no profile " + file.string();
      return false;
    }
    std::filesystem::create_directories(folder, ec);
    std::ofstream out(file, std::ios::binary);
    out << FormatProfile(DefaultProfile());
    // With a `note` to fill, a default file this user cannot write is not an error. The defaults
    // are used from memory and the note says why.
    if (!out.flush()) {
      if (note == nullptr) {
        *error = "the profile " + file.string() + " cannot be written";
        return false;
      }
      *note = "the profile " + file.string() +
              " is missing and this user may not write it; scanning with the default settings (the scanner's "
              "owner makes the file by running the launcher once)";
      *profile = DefaultProfile();
      return true;
    }
  }
  std::ifstream in(file, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  // A file that could not be opened leaves the ifstream failed, and that is caught here.
  if (!in) {
    *error = "the profile " + file.string() + " cannot be read";
    return false;
  }
  std::string why;
  // A parse failure leaves `profile` unchanged and prefixes the file's path to the line's reason.
  if (!ParseProfile(text.str(), profile, &why)) {
    *error = file.string() + ", " + why;
    return false;
  }
  return true;
}

}  // namespace pxlaunch
