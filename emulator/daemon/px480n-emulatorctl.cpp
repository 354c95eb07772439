// px480n-emulatorctl: one control line to the running emulator, its answer
// on standard output.
//
//   px480n-emulatorctl list
//   px480n-emulatorctl plug [SERIAL] [full] | unplug | replug   (full: a 12 Mbit/s connection)
//   px480n-emulatorctl inquiry value|byte|pages|endorser|88bit5|89bit0|gamma16 on|off
//   px480n-emulatorctl speed full|high
//   px480n-emulatorctl press simplex|duplex|INDEX [long] [FUNCTION]
//   px480n-emulatorctl fault nopaper|jam|cover|multifeed|skew|busy|lamp|locked|noanswer|slow:MS|stall|stale
//                      [OPCODE|any] [NTH] [TIMES] [type=DATATYPE] [data=BYTES]
//   px480n-emulatorctl fault sense:KEY:ASC:ASCQ[:INFO]|short:BYTES|long:BYTES|vanish:BYTES|patch:OFFSET:HEX ...
//                      (a broken scanner: any sense, a short or over-long data phase with good
//                      status, gone in the middle of a command, a page with bytes overwritten)
//   px480n-emulatorctl event HEX              (a raw button event record)
//   px480n-emulatorctl nvram OFFSET HEX       (overwrite NVRAM bytes, wire order)
//   px480n-emulatorctl standing cover|locked|busy|none
//   px480n-emulatorctl clearfaults | log | state
//   px480n-emulatorctl <scan engine command...>     (load sheets, list, job, ...)
// Any line may carry "--serial S" to pick one of several scanners.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "emulator/ControlChannel.h"
#include "platform/usbbus.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: px480n-emulatorctl COMMAND [ARGS...]\n");
    return 2;
  }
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
