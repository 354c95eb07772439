// The host's half of the scanner's command protocol, spoken directly to an
// in-process device: what the usbscan layer and the transport do over USB,
// without them.
#pragma once

#include <cstdint>
#include <vector>

#include "emulator/Px480nDevice.h"

namespace px::emu::test {

struct Exchange {
  bool sent = true;               // the command (and data out) was taken
  std::vector<uint8_t> data;      // data phase in
  std::vector<uint8_t> status;    // status unit (empty: none came)
  uint8_t StatusByte() const { return status.empty() ? 0xFF : status.back(); }
};

inline std::vector<uint8_t> NewBlock(uint8_t op, uint16_t ctrl = 0) {
  std::vector<uint8_t> b(12, 0);
  b[0] = op;
  b[1] = uint8_t(ctrl >> 8);
  b[2] = uint8_t(ctrl);
  return b;
}
inline std::vector<uint8_t> ReadBlock(uint16_t type, uint32_t length, uint16_t ctrl = 0) {
  auto b = NewBlock(0xA8, ctrl);
  b[3] = uint8_t(type >> 8);
  b[4] = uint8_t(type);
  for (int i = 0; i < 4; ++i) b[7 + i] = uint8_t(length >> (24 - 8 * i));
  return b;
}
inline std::vector<uint8_t> SendBlock(uint16_t type, uint32_t length, uint16_t ctrl = 0) {
  auto b = ReadBlock(type, length, ctrl);
  b[0] = 0xAA;
  return b;
}

// One New-framing command: block by control request, data out on bulk out,
// data in (at most `inLength`) and the 3-byte status from bulk in.
inline Exchange RunNew(Px480nDevice& dev, const std::vector<uint8_t>& block, uint32_t inLength = 0,
                       const std::vector<uint8_t>& out = {}) {
  Exchange x;
  SetupPacket setup{0x40, 0x04, 0, 0, 12};
  if (dev.Control(setup, block, nullptr) != UsbStatus::kOk) {
    x.sent = false;
    return x;
  }
  if (!out.empty()) {
    size_t accepted = 0;
    if (dev.BulkOut(out, &accepted) != UsbStatus::kOk || accepted != out.size()) x.sent = false;
  }
  if (inLength) dev.TakeBulkIn(inLength, &x.data);
  dev.TakeBulkIn(3, &x.status);
  return x;
}

// One first-generation command: 10-byte block and data on bulk out, 1-byte
// status.
inline Exchange RunFirst(Px480nDevice& dev, std::vector<uint8_t> block, uint32_t inLength = 0,
                         const std::vector<uint8_t>& out = {}) {
  Exchange x;
  block.resize(10, 0);
  size_t accepted = 0;
  if (dev.BulkOut(block, &accepted) != UsbStatus::kOk) {
    x.sent = false;
    return x;
  }
  if (!out.empty() && (dev.BulkOut(out, &accepted) != UsbStatus::kOk || accepted != out.size()))
    x.sent = false;
  if (inLength) dev.TakeBulkIn(inLength, &x.data);
  dev.TakeBulkIn(1, &x.status);
  return x;
}

// The 44-byte sense page of a New RequestSense.
inline std::vector<uint8_t> SensePage(Px480nDevice& dev) {
  auto b = NewBlock(0xE3);
  b[10] = 44;
  return RunNew(dev, b, 44).data;
}

}  // namespace px::emu::test
