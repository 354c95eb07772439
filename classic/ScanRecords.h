// The scan records the client gives (ScanParameter, HWImageProcParam,
// ImageInfo), the device form of ImageInfo, and their log dumps: each record
// has a table of field name, offset and kind, printed by one loop.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "PX480n.h"

enum class FieldKind : uint8_t { U8, S8, U16, U32, SignedMargin };

struct RecordField {
  const char* name;
  size_t offset;
  FieldKind kind;
};

// Dumps every field as "<prefix><name>    = <value>" at `level`.
void DumpRecord(int level, const char* prefix, std::span<const RecordField> fields, const void* record);

// The value of one field, widened; a sign-and-magnitude margin gives its
// signed amount.
int64_t ReadRecordField(const RecordField& field, const void* record);

std::span<const RecordField> ScanParameterFields();
std::span<const RecordField> HWImageProcParamFields();
std::span<const RecordField> ImageInfoFields();

inline void DumpScanParameter(int level, const ScanParameter& p) {
  DumpRecord(level, "AP.ScanParameter.", ScanParameterFields(), &p);
}
inline void DumpHWImageProcParam(int level, const HWImageProcParam& p) {
  DumpRecord(level, "AP.HWImageProcParam.", HWImageProcParamFields(), &p);
}
inline void DumpImageInfo(int level, const ImageInfo& p) { DumpRecord(level, "AP.ImageInfo.", ImageInfoFields(), &p); }

// A crop margin byte: bit 7 the sign, bits 0 to 6 the amount.
inline int DecodeSignedMargin(uint8_t value) { return (value & 0x80) ? -int(value & 0x7F) : int(value & 0x7F); }

#pragma pack(push, 1)
// ImageInfo as the scanner takes it (data type 0x9A): big-endian values.
struct ImageInfoDeviceForm {
  uint8_t CtrlID[2];  // filled by the transport
  uint8_t Version;    // 100
  uint8_t Size;       // 36
  uint8_t ModeCode[4];
  uint8_t Width[4];
  uint8_t Height[4];
  uint8_t ImageBytes[4];
  uint8_t Reserved[16];
};
#pragma pack(pop)
static_assert(sizeof(ImageInfoDeviceForm) == 36);
static_assert(offsetof(ImageInfoDeviceForm, ModeCode) == 4);
static_assert(offsetof(ImageInfoDeviceForm, ImageBytes) == 16);

// The scanner's mode code of an ImageInfo's mode and depth (0 for a depth
// the mode does not know).
uint32_t ImageInfoModeCode(uint32_t imageMode, uint8_t bitsPerPixel);
ImageInfoDeviceForm MakeImageInfoDeviceForm(const ImageInfo& info);
