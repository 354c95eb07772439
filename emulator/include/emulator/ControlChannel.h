// The emulator's control channel: command lines ("list", "plug", "press
// simplex long", a scan engine command, ...) to the running emulator and its
// answer, on a socket of its own beside the bus socket, so that the bus
// carries only what a USB bus carries.  The frames are the bus's (header,
// then payload); a request is kControl with the line as payload, the reply
// kControl | kReply with the answer's text as payload and a: 0 done, 1 refused.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

namespace px::emu {

// The number the line had when it still went over the bus socket, which now
// refuses it.
enum ControlOp : uint32_t {
  kControl = 8,
};

// <root>/emulator/control.sock
std::filesystem::path ControlSocketPath();
// The control socket that serves beside the bus socket at `busSocketPath`.
std::filesystem::path ControlSocketPathBeside(const std::filesystem::path& busSocketPath);

// Sends one control command line to the emulator and answers its text.
// False when the emulator refused the line (the text says why) or when
// nothing answered (the text is then empty).
bool SendControl(const std::string& line, std::string* reply);

}  // namespace px::emu
