// How a host hands the scanner a command block through usbscan: the vendor
// control request (0x40, 0x04) with the 12-byte block as its data.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/usbscan.h"

namespace px::emu {

// Sends `block`; with `ov` on an overlapped handle the request may still be
// pending when this returns, and `block` must stay until it has ended.
inline BOOL SendCommandBlock(HANDLE h, std::vector<uint8_t>& block, OVERLAPPED* ov = nullptr) {
  IO_BLOCK_EX io{};
  io.uLength = 12;
  io.pbyData = block.data();
  io.bRequest = 0x04;
  io.bmRequestType = 0x40;
  DWORD n = 0;
  return DeviceIoControl(h, IOCTL_SEND_USB_REQUEST, &io, sizeof io, block.data(), 12, &n, ov);
}

}  // namespace px::emu
