// What a person is told where the scanner, a driver, a host or the system
// says no: what happened and, where the person can do something, what.  The
// drivers' and hosts' own texts stay as they are, beside these words; the
// programs around them (the scanning program, the launcher, the panel and
// the properties window) say the rest with these.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "platform/wintypes.h"

namespace pxscan {

// The host's answer to a connect that finds no scanner on the device path
// (HRESULT_FROM_WIN32(ERROR_DEVICE_NOT_CONNECTED)).
inline constexpr HRESULT kHostNotConnected = static_cast<HRESULT>(0x8007048Fu);

inline constexpr const char kNotConnectedWords[] = "the scanner is not connected; plug it in and switch it on";

// The host's answer to a connect where it runs as a plain local server
// (HRESULT_FROM_WIN32(ERROR_SERVICE_DOES_NOT_EXIST)): registered with
// -RegServer it never sees the scanner, plugged in or not.
inline constexpr HRESULT kHostNotAService = static_cast<HRESULT>(0x80070424u);

inline constexpr const char kNotAServiceWords[] =
    "the scanner host is registered as a plain local server, which cannot reach the scanner; register it as a "
    "service (its program with -Service, as the installer does)";

// A driver error code (lldcore's own, or the command set's that it passes
// on) told as what happened to the scanner and what to do; empty for a code
// these words do not cover.
std::string DriverErrorWords(uint32_t code);

// The remedy of a user the stack refuses for want of its group: "ask the
// administrator to add this user to the group \"scanner\"", naming the group
// that `sharedFile` (the registry's database, the scanners' bus) carries.
std::string JoinGroupWords(const std::filesystem::path& sharedFile);

// "access denied: this user may not read the registry, where <what> is
// installed (<detail>); <the remedy>".
std::string RegistryDeniedWords(const std::string& what, const std::string& detail);

}  // namespace pxscan
