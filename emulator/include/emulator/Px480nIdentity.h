// What the emulated PX480n reports of itself beyond the model's identity
// (model/px480n.h): its inquiry texts and firmware revision, its USB device
// release, and the serial number of a factory-fresh scanner.
#pragma once

#include <cstdint>

namespace px::emu {

// Inquiry texts: 8, 16 and 4 characters, blank-padded.
inline constexpr const char* kInquiryVendor = "QUENBY  ";
inline constexpr const char* kInquiryProduct = "PX480n          ";
inline constexpr const char* kFirmwareRevision = "1.00";
inline constexpr uint16_t kDeviceRelease = 0x0100;  // bcdDevice
// Serial number of a factory-fresh emulated scanner (NVRAM offset 46 and the
// USB serial string descriptor).
inline constexpr const char* kDefaultSerial = "QP480N0000001";

}  // namespace px::emu
