// px480n-emulator: the emulated PX480n on the emulated USB bus, served to
// the usbscan layer of every process through <root>/emulator/px480n.sock,
// with its control lines on <root>/emulator/control.sock.
//
//   px480n-emulator [--serial S] [--nvram-format 1|2] [--no-power-off]
//                   [--image-processing] [--warmup MS] [--unplugged]
//
// It plugs one scanner in at start (unless --unplugged) and runs until
// SIGTERM or SIGINT.  px480n-emulatorctl drives it.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "emulator/BusServer.h"
#include "emulator/DeviceDatabase.h"
#include "emulator/Px480nDevice.h"
#include "emulator/scan/Px480nScanEngine.h"

int main(int argc, char** argv) {
  px::emu::Px480nOptions options;
  bool plug = true;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "px480n-emulator: %s needs a value\n", a.c_str());
        std::exit(2);
      }
      return argv[++i];
    };
    if (a == "--serial") {
      options.serial = next();
    } else if (a == "--nvram-format") {
      options.nvramFormat = uint8_t(std::atoi(next().c_str()));
    } else if (a == "--no-power-off") {
      options.powerOffAbility = false;
    } else if (a == "--image-processing") {
      options.imageProcessing = true;
    } else if (a == "--warmup") {
      options.lampWarmupMs = uint32_t(std::atoi(next().c_str()));
    } else if (a == "--unplugged") {
      plug = false;
    } else {
      std::fprintf(stderr,
                   "usage: px480n-emulator [--serial S] [--nvram-format 1|2] [--no-power-off]\n"
                   "                       [--image-processing] [--warmup MS] [--unplugged]\n");
      return 2;
    }
  }

  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);  // the server's threads inherit the mask

  // Every scanner this daemon plugs in (at start, or by a "plug" line)
  // scans with the real engine.
  px::emu::scan::InstallScanEngine();
  px::emu::BusServer server;
  px::emu::InstallDeviceDatabase(server);
  if (!server.Start()) {
    if (server.AlreadyServed()) {
      std::fprintf(stderr, "px480n-emulator: an emulator already serves on %s\n", server.SocketPath().c_str());
      return 1;
    }
    std::fprintf(stderr, "px480n-emulator: cannot serve on %s\n", server.SocketPath().c_str());
    return 1;
  }
  if (plug) {
    std::string path = server.Plug(std::make_shared<px::emu::Px480nDevice>(options));
    std::printf("%s\n", path.c_str());
  }
  std::printf("serving on %s\n", server.SocketPath().c_str());
  std::fflush(stdout);

  int sig = 0;
  sigwait(&signals, &sig);
  server.Stop();
  return 0;
}
