// px480n-emulatorctl: one control line to the running emulator, its answer
// on standard output.
//
//   px480n-emulatorctl list
//   px480n-emulatorctl plug [SERIAL] [full] | unplug | replug   (full: a 12 Mbit/s connection)
//   px480n-emulatorctl inquiry value|byte|pages|endorser|88bit5|89bit0|gamma16|ycc420 on|off
//   px480n-emulatorctl speed full|high
//   px480n-emulatorctl press simplex|duplex|INDEX [long] [FUNCTION]
//   px480n-emulatorctl fault nopaper|jam|cover|multifeed|skew|busy|lamp|locked|noanswer|slow:MS|stall|stale|powercycle|hold
//                      [OPCODE|any] [NTH] [TIMES] [type=DATATYPE] [data=BYTES]
//                      (powercycle: the command answers, then the scanner loses power and
//                      is back at once, its page and pending sense gone; hold: the command
//                      runs and its answer waits for "release")
//   px480n-emulatorctl held | release         (how many answers "hold" keeps back; let them go)
//   px480n-emulatorctl fault sense:KEY:ASC:ASCQ[:INFO]|short:BYTES|long:BYTES|vanish:BYTES|patch:OFFSET:HEX ...
//                      (a broken scanner: any sense, a short or over-long data phase with good
//                      status, gone in the middle of a command, a page with bytes overwritten)
//   px480n-emulatorctl event HEX              (a raw button event record)
//   px480n-emulatorctl nvram OFFSET HEX       (overwrite NVRAM bytes, wire order)
//   px480n-emulatorctl standing cover|locked|busy|none
//   px480n-emulatorctl clearfaults | log | state
//   px480n-emulatorctl <scan engine command...>     (load sheets, list, job, ...)
//   px480n-emulatorctl wait-present [SECONDS]       (see below; default 30)
// Any line may carry "--serial S" to pick one of several scanners.
//
// wait-present is answered here, not by the emulator: it waits until the
// scanner host has taken the plugged scanner's arrival, that is until the
// device-present event the host keeps for the scanner's device path is set.
// lldcore opens a scanner only while that event is set, so a set-up that
// plugs the scanner in under a running host waits for it before its first
// scan.  Exit 0 when set, 1 when SECONDS pass first or no scanner is
// plugged in.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "common/DeviceEventNames.h"
#include "emulator/ControlChannel.h"
#include "platform/clock.h"
#include "platform/sync.h"
#include "platform/textconv.h"
#include "platform/usbbus.h"

namespace {

int WaitPresent(const std::vector<std::string>& args) {
  std::string serial;
  unsigned long seconds = 30;
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--serial" && i + 1 < args.size()) {
      serial = args[++i];
    } else {
      char* end = nullptr;
      seconds = std::strtoul(args[i].c_str(), &end, 10);
      if (args[i].empty() || *end != '\0') {
        std::fprintf(stderr, "usage: px480n-emulatorctl wait-present [--serial S] [SECONDS]\n");
        return 2;
      }
    }
  }
  // "list": a line per port, "<number> plugged|unplugged <serial> <path>".
  std::string listing;
  if (!px::emu::SendControl("list", &listing)) {
    std::fprintf(stderr, "px480n-emulatorctl: no emulator serves %s\n", px::emu::ControlSocketPath().c_str());
    return 1;
  }
  std::string path;
  std::istringstream lines(listing);
  std::string number, state, its, where;
  while (lines >> number >> state >> its >> where) {
    if (state == "plugged" && (serial.empty() || its == serial)) {
      path = where;
      break;
    }
  }
  if (path.empty()) {
    std::fprintf(stderr, "px480n-emulatorctl: no scanner is plugged in\n");
    return 1;
  }
  const std::wstring name = DevicePresentEventName(px::Utf8ToWide(path));
  const DWORD start = GetTickCount();
  const DWORD limit = static_cast<DWORD>(seconds * 1000);
  // The host makes the event when it starts; until then there is nothing to
  // wait on, so its existence is looked for a few times a second.
  for (;;) {
    if (HANDLE event = OpenEventW(SYNCHRONIZE, FALSE, name.c_str())) {
      const DWORD spent = GetTickCount() - start;
      const DWORD rc = WaitForSingleObject(event, spent < limit ? limit - spent : 0);
      CloseHandle(event);
      if (rc == WAIT_OBJECT_0) return 0;
      break;
    }
    if (GetTickCount() - start >= limit) break;
    Sleep(100);
  }
  std::fprintf(stderr, "px480n-emulatorctl: the host has not taken the arrival of %s within %lu s\n", path.c_str(),
               seconds);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: px480n-emulatorctl COMMAND [ARGS...]\n");
    return 2;
  }
  if (std::string(argv[1]) == "wait-present") return WaitPresent(std::vector<std::string>(argv + 2, argv + argc));
  std::string line;
  for (int i = 1; i < argc; ++i) {
    if (i > 1) line += ' ';
    line += argv[i];
  }
  std::string reply;
  bool ok = px::emu::SendControl(line, &reply);
  if (!ok && reply.empty()) {
    // Tell "nobody serves" from "this user may not reach the one that does".
    const int fd = px::usbbus::ConnectSocket(px::emu::ControlSocketPath());
    if (fd < 0 && (errno == EACCES || errno == EPERM)) {
      std::fprintf(stderr, "px480n-emulatorctl: no permission to reach the emulator on %s\n",
                   px::emu::ControlSocketPath().c_str());
    } else if (fd >= 0) {
      close(fd);
      std::fprintf(stderr, "px480n-emulatorctl: the emulator on %s did not answer\n", px::emu::ControlSocketPath().c_str());
    } else {
      std::fprintf(stderr, "px480n-emulatorctl: no emulator serves %s\n", px::emu::ControlSocketPath().c_str());
    }
    return 1;
  }
  std::fputs(reply.c_str(), ok ? stdout : stderr);
  return ok ? 0 : 1;
}
