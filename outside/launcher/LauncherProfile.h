// The launcher's scan profiles: what each of the scanner's nine functions
// scans.  One file per installed scanner, named after its friendly name in
// the launcher's profile folder ("<friendly name>.kf"); the plug-in seeds a
// numbered instance's file from the base name's.
//
// The format is ours: a section per function and a value a line.
//
//   [F1]
//   resolution=200        dots per inch
//   type=colour           lineart | grey | colour
//   duplex=0              0 | 1 (a button press decides the side itself)
//   jpeg=0                0 | 1 (JPEG quality 1-100 with quality=)
//   width=8.5             scan area in inches
//   length=11
//   options=AutoCrop=1    the option text handed to the plug-in as it stands
//
// Blank lines and lines starting with '#' or ';' are comments.  A function
// the file leaves out scans with the defaults.
#pragma once

#include <array>
#include <filesystem>
#include <string>

namespace pxlaunch {

enum class ScanType { LineArt, Grey, Colour };

struct FunctionProfile {
  int resolution = 200;
  ScanType type = ScanType::Colour;
  bool duplex = false;
  bool jpeg = false;
  int quality = 80;
  // Thousandths of an inch.
  int width = 8500, length = 11000;
  std::string options;
};

struct Profile {
  std::array<FunctionProfile, 9> functions;  // F1 to F9
};

// The profile in a text; false with the line and the reason in *error for
// anything it does not know (an unknown key or section, a value out of range).
bool ParseProfile(const std::string& text, Profile* profile, std::string* error);
std::string FormatProfile(const Profile& profile);

// The defaults written for the base name when its file is missing: F1
// colour, F2 grey, F3 line art at 300 dpi, the rest colour; all letter size.
Profile DefaultProfile();

const char* ScanTypeName(ScanType type);

// The launcher's profile folder, "<Program Files (x86)>/Tolvane/Keyflow
// 4.0/Profiles", where the plug-in seeds its numbered instances' files.
std::filesystem::path ProfileFolder();

// Reads the profile file of a friendly name; writes the defaults first when
// `seedDefaults` and the file is missing.  A user who may not write the
// folder (a member of the scanner group; the folder is the installation's)
// gets the defaults as they would have been written, and *note says so.
// False with the reason in *error.
bool LoadProfile(const std::wstring& friendlyName, bool seedDefaults, Profile* profile, std::string* error,
                 std::string* note = nullptr);

}  // namespace pxlaunch
