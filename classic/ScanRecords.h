// The scan records the client gives (ScanParameter, HWImageProcParam,
// ImageInfo), the device form of ImageInfo, and their log dumps: each record
// has a table of field name, offset and kind, printed by one loop.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "PX480n.h"

enum class FieldKind : uint8_t { U8, S8, U16, U32, SignedMargin };
// How a field's value is printed: "%i" (a signed number), "0x%04X", "0x%08X".
enum class FieldFormat : uint8_t { Number, Hex16, Hex32 };

struct RecordField {
  const char* name;
  size_t offset;
  FieldKind kind;
  FieldFormat format = FieldFormat::Number;
};

// A record's dump: its fields from Size on, and the column its values
// line up in (names shorter than `nameColumn` are padded to it, longer
// ones keep one space).
struct RecordLayout {
  std::span<const RecordField> fields;
  size_t nameColumn;
};

// Dumps a record that begins with its 16-bit version at `level`:
// "======= Union version = <version> =======", then one line a field,
// "<prefix><name>    = <value>".
void DumpRecord(int level, const char* prefix, const RecordLayout& layout, const void* record);

// The value of one field, widened; a sign-and-magnitude margin gives its
// signed amount.
int64_t ReadRecordField(const RecordField& field, const void* record);

const RecordLayout& ScanParameterLayout();
const RecordLayout& HWImageProcParamLayout();
const RecordLayout& ImageInfoLayout();

// The client's record ("AP."), or the parameters the device gets ("IO.").
inline void DumpScanParameter(int level, const ScanParameter& p, const char* prefix = "AP.ScanParameter.") {
  DumpRecord(level, prefix, ScanParameterLayout(), &p);
}
inline void DumpHWImageProcParam(int level, const HWImageProcParam& p) {
  DumpRecord(level, "AP.HWImageProcParam.", HWImageProcParamLayout(), &p);
}
inline void DumpImageInfo(int level, const ImageInfo& p) { DumpRecord(level, "AP.ImageInfo.", ImageInfoLayout(), &p); }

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
