/*
 * Locates the emulator's control socket, beside a bus socket or under the emulator root folder,
 * and sends one control line over it as a usbbus round trip, handing back the reply's bytes as
 * text.
 */
#include "emulator/ControlChannel.h"

#include <vector>

#include "platform/root.h"
#include "platform/usbbus.h"

namespace px::emu {

namespace {
constexpr const char* kControlSocketName = "control.sock";
}  // namespace

std::filesystem::path ControlSocketPath() { return px::RootSubfolder("emulator") / kControlSocketName; }

std::filesystem::path ControlSocketPathBeside(const std::filesystem::path& busSocketPath) {
  return busSocketPath.parent_path() / kControlSocketName;
}

bool SendControl(const std::string& line, std::string* text) {
  usbbus::FrameHeader reply{};
  std::vector<uint8_t> data;
  text->clear();
  if (!usbbus::Roundtrip(ControlSocketPath(), kControl, line, &reply, &data)) return false;
  text->assign(data.begin(), data.end());
  // The reply text is kept even when this returns false; success needs the reply op to be kControl
  // with kReply set and an a field of zero.
  return reply.op == (uint32_t(kControl) | usbbus::kReply) && reply.a == 0;
}

}  // namespace px::emu
