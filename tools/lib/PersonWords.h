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

// A cause every driver reports in its own code (lldcore's or the command
// set's, the classic driver's, the launcher's plug-in's status), told in
// the same words whichever front end meets it.
inline constexpr const char kPaperJamWords[] = "the paper jammed in the feeder; clear it";
inline constexpr const char kNoAnswerWords[] = "the scanner did not answer in time";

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

// The remedy of a user the stack refuses `sharedFile` (the members' copy
// of the registry, the scanners' bus): "ask the administrator to add this
// user to the group \"scanner\", then log in again" (to make that group,
// where the system has none); for a member of the group, the folder on the
// way that does not let the group in, whose it is and what its owner does
// ("chgrp scanner <root>").  Never the group of the root's owner.
std::string JoinGroupWords(const std::filesystem::path& sharedFile);

// "this user may not load <module>: it may not enter <folder> (it belongs
// to <user>:<group>, mode 0700); ask <user>, who installed it, ...": why a
// module another user registered (a build in a private home) cannot be
// loaded here: a folder above it this user may not enter, a file it may
// not read, no file, or what the loader said.
std::string ModuleWords(const std::filesystem::path& module);

// ModuleWords of the module registered for the in-process class `clsid`
// (InprocServer32), for a create that answered CO_E_DLLNOTFOUND; empty when
// none is registered.
std::string ClassModuleWords(const GUID& clsid);

// "access denied: this user may not open <file> (it belongs to
// <user>:<group>, mode 0660); <the remedy>": a file under the root that
// refused this user (px::ObjectFileAtFault).  The remedy says who puts it
// right: a file that does not carry the group the files beside it carry
// (the scanner group) is given it by its owner or the administrator; a file
// of that group whose mode leaves the group out is opened to it; a user
// outside the group joins it.
std::string DeniedFileWords(const std::filesystem::path& file);

// "<file> was cut short by another user of the scanner group while a
// program held it; ...": a shared file of the root found damaged
// (ERROR_FILE_CORRUPT), and what to do.
std::string DamagedFileWords(const std::filesystem::path& file);

// What keeps this user from the root's shared objects, found by opening
// one as every create and open of them does (their guard first): the words
// of the file that refuses it (DeniedFileWords), of the root's full file
// system, or empty when nothing does.  For a front end whose failure came
// back without its cause (a plain failure of the launcher's plug-in).
std::string SharedObjectsWords();

// "the file system of the scanner's root (<root>) is full; free room on it
// (or ask the scanner's administrator to), then scan again".
std::string RootFullWords();

// "access denied: this user may not read the registry, where <what> is
// installed (<detail>); <the remedy>".
std::string RegistryDeniedWords(const std::string& what, const std::string& detail);

}  // namespace pxscan
