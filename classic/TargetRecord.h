// One scanner an I/O class can reach: its target id and texts, its address
// by kind, the device path the I/O object opens and the name of the lock
// this driver shares with lldcore.
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr uint32_t kTargetKindUsb = 1;
inline constexpr uint32_t kTargetKindScsi = 2;
inline constexpr uint32_t kTargetKindScsi2 = 3;
inline constexpr uint32_t kTargetKindDualUsb = 0x101;
inline constexpr uint32_t kTargetKindTcpIp = 0x201;
inline constexpr uint32_t kTargetKindVirtual = 0xF01;

#pragma pack(push, 1)
struct TargetRecord {
  char targetId[256];
  char vendorName[64];
  char modelName[64];
  char serialNumber[128];      // the serial number text
  char rawSerial[128];         // as read from the device
  uint8_t address[128];        // kind 1: vendor id, product id (16 bits each)
  uint32_t kind;
  uint16_t modelWord;          // 0 when a model matched
  uint8_t reserved[382];
  char devicePath[512];
  char lockName[512];

  uint16_t VendorId() const { return uint16_t(address[0] | (address[1] << 8)); }
  uint16_t ProductId() const { return uint16_t(address[2] | (address[3] << 8)); }
  void SetUsbIds(uint16_t vendor, uint16_t product) {
    address[0] = uint8_t(vendor);
    address[1] = uint8_t(vendor >> 8);
    address[2] = uint8_t(product);
    address[3] = uint8_t(product >> 8);
  }
};
#pragma pack(pop)
static_assert(offsetof(TargetRecord, kind) == 768);
static_assert(offsetof(TargetRecord, devicePath) == 1156);
static_assert(sizeof(TargetRecord) == 2180);

// Copies text into a fixed area, cut and always terminated.
template <size_t N>
void CopyText(char (&to)[N], const char* from) {
  size_t i = 0;
  for (; from && from[i] && i + 1 < N; ++i) to[i] = from[i];
  to[i] = 0;
}
