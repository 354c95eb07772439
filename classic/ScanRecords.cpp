/*
 * Describes each client record to the logger as a table of field name, byte offset, kind and print
 * format, one table per record. DumpRecord prints the record's version, then walks the table,
 * reading each field through ReadRecordField. Each record's fields are read by byte offset, so one
 * loop serves all three records. The file also turns a client ImageInfo into the scanner's
 * big-endian device form, mapping its mode and depth to a mode code.
 */
#include "ScanRecords.h"

#include <cstring>
#include <string>

#include "DebugLog.h"
#include "common/ByteOrder.h"

namespace {

// HX_FIELD stringizes the field's name and takes its offset, so the name printed always matches
// the member read; the format defaults to Number, and HX_HEX_FIELD names a hex format instead.
#define HX_FIELD(Record, Field, Kind) RecordField{#Field, offsetof(Record, Field), FieldKind::Kind}
#define HX_HEX_FIELD(Record, Field, Kind, Format) \
  RecordField{#Field, offsetof(Record, Field), FieldKind::Kind, FieldFormat::Format}

// The fields after the version, which the dump's first line gives.
constexpr RecordField kScanParameterFields[] = {
    HX_FIELD(ScanParameter, Size, U16),
    HX_FIELD(ScanParameter, BaseRes, U16),
    HX_FIELD(ScanParameter, Left, U32),
    HX_FIELD(ScanParameter, Top, U32),
    HX_FIELD(ScanParameter, Width, U32),
    HX_FIELD(ScanParameter, Length, U32),
    HX_FIELD(ScanParameter, XRes, U16),
    HX_FIELD(ScanParameter, YRes, U16),
    HX_FIELD(ScanParameter, PixelNum, U32),
    HX_FIELD(ScanParameter, LineNum, U32),
    HX_FIELD(ScanParameter, BytesPerLine, U32),
    HX_HEX_FIELD(ScanParameter, ScanMode, U32, Hex32),
    HX_FIELD(ScanParameter, ScanMethod, U16),
    HX_HEX_FIELD(ScanParameter, Compression, U16, Hex16),
    HX_FIELD(ScanParameter, BitsPerPixel, U8),
    HX_FIELD(ScanParameter, SpeedMode, U8),
    HX_FIELD(ScanParameter, Contrast, S8),
    HX_FIELD(ScanParameter, Brightness, S8),
    HX_FIELD(ScanParameter, DitherIndex, U8),
    HX_FIELD(ScanParameter, Highlight, U8),
    HX_FIELD(ScanParameter, Shadow, U8),
    HX_FIELD(ScanParameter, ColorFilter, U8),
    HX_FIELD(ScanParameter, Invert, U8),
    HX_FIELD(ScanParameter, CtrlMode, U16),
    HX_FIELD(ScanParameter, CacheMode, U8),
    HX_FIELD(ScanParameter, CacheSize, U32),
    HX_FIELD(ScanParameter, JobPages, U32),
    HX_FIELD(ScanParameter, DetectFeedLength, U32),
    HX_FIELD(ScanParameter, byBackgroundLines, U8),
    HX_FIELD(ScanParameter, Threshold, U8),
    HX_FIELD(ScanParameter, TuneScanLengthBottom, U16),
    HX_FIELD(ScanParameter, TuneScanLengthTop, U16),
    HX_FIELD(ScanParameter, TuneScanLengthLeft, U16),
    HX_FIELD(ScanParameter, TuneScanLengthRight, U16),
    HX_HEX_FIELD(ScanParameter, ExtParam0, U32, Hex32),
    HX_HEX_FIELD(ScanParameter, ExtParam1, U32, Hex32),
    HX_HEX_FIELD(ScanParameter, ExtParam2, U32, Hex32),
    HX_HEX_FIELD(ScanParameter, ExtParam3, U32, Hex32),
    HX_HEX_FIELD(ScanParameter, ExtParam4, U32, Hex32),
};

// Each crop margin is read as SignedMargin, which decodes only the first byte (Value) of its
// two-byte HXSignedMargin.
constexpr RecordField kHWImageProcParamFields[] = {
    HX_FIELD(HWImageProcParam, Size, U16),
    HX_FIELD(HWImageProcParam, AutoColor, U8),
    HX_FIELD(HWImageProcParam, BlurLevel, U8),
    HX_FIELD(HWImageProcParam, SharpenLevel, U8),
    HX_FIELD(HWImageProcParam, RemoveBG, U8),
    HX_FIELD(HWImageProcParam, BlankDetect, U8),
    HX_FIELD(HWImageProcParam, Hori_MagSwitch, U8),
    HX_FIELD(HWImageProcParam, Ver_MagSwitch, U8),
    HX_FIELD(HWImageProcParam, WatermarkSwitch, U8),
    HX_FIELD(HWImageProcParam, ImageMode, U8),
    HX_FIELD(HWImageProcParam, AutoOrientation, U8),
    HX_FIELD(HWImageProcParam, CropDeskew, U8),
    HX_FIELD(HWImageProcParam, CropDeskewMarginBottom, SignedMargin),
    HX_FIELD(HWImageProcParam, CropDeskewMarginRight, SignedMargin),
    HX_FIELD(HWImageProcParam, CropDeskewMarginTop, SignedMargin),
    HX_FIELD(HWImageProcParam, CropDeskewMarginLeft, SignedMargin),
    HX_FIELD(HWImageProcParam, Rotate, U8),
    HX_FIELD(HWImageProcParam, ImageWidthResize, U32),
    HX_FIELD(HWImageProcParam, ImageHeightResize, U32),
    HX_FIELD(HWImageProcParam, CropBgPaddingR, U8),
    HX_FIELD(HWImageProcParam, CropBgPaddingG, U8),
    HX_FIELD(HWImageProcParam, CropBgPaddingB, U8),
};

// Only the fields up to BitsPerPixel are dumped; the reserved tail is left out.
constexpr RecordField kImageInfoFields[] = {
    HX_FIELD(ImageInfo, Size, U16),
    HX_FIELD(ImageInfo, ImageMode, U32),
    HX_FIELD(ImageInfo, ImageWidth, U32),
    HX_FIELD(ImageInfo, ImageHeight, U32),
    HX_FIELD(ImageInfo, BitsPerPixel, U8),
};

#undef HX_FIELD
#undef HX_HEX_FIELD

// Each record's names line up in a column of their own.
constexpr RecordLayout kScanParameterLayout{kScanParameterFields, 8};
// The column is one past the longest name here: "CropDeskewMarginBottom" is 22 characters, so it
// gets exactly one space before "=".
constexpr RecordLayout kHWImageProcParamLayout{kHWImageProcParamFields, 23};
constexpr RecordLayout kImageInfoLayout{kImageInfoFields, 13};

}  // namespace

// Multi-byte fields are copied with memcpy because packed records put them at odd offsets, such as
// CtrlMode at 57; they are read in host byte order.
int64_t ReadRecordField(const RecordField& field, const void* record) {
  const auto* at = static_cast<const uint8_t*>(record) + field.offset;
  switch (field.kind) {
    case FieldKind::U8: return at[0];
    // Only S8 is sign-extended: a byte 0xFF gives -1 here but 255 as U8.
    case FieldKind::S8: return int8_t(at[0]);
    case FieldKind::SignedMargin: return DecodeSignedMargin(at[0]);
    case FieldKind::U16: {
      uint16_t v;
      std::memcpy(&v, at, sizeof v);
      return v;
    }
    case FieldKind::U32: {
      uint32_t v;
      std::memcpy(&v, at, sizeof v);
      return v;
    }
  }
  // Reached only for a kind value outside the enumerators listed above.
  return 0;
}

void DumpRecord(int level, const char* prefix, const RecordLayout& layout, const void* record) {
  // A null record or a level above the current log level prints nothing, and the record is not
  // read at all.
  if (!record || level > int(LogLevel())) return;
  uint16_t version;
  // The 16-bit version is not in any table; every record the client gives starts with it, so it is
  // read straight from offset 0.
  std::memcpy(&version, record, sizeof version);
  LogMessage(level, "======= Union version = %i =======", int(version));
  for (const RecordField& field : layout.fields) {
    std::string name = field.name;
    // With nameColumn 8, "Size" gets 4 spaces and reaches the column, while "TuneScanLengthBottom"
    // (20 characters) gets just 1.
    name.append(name.size() < layout.nameColumn ? layout.nameColumn - name.size() : 1, ' ');
    const int64_t value = ReadRecordField(field, record);
    switch (field.format) {
      case FieldFormat::Number: LogMessage(level, "%s%s= %i", prefix, name.c_str(), int(value)); break;
      case FieldFormat::Hex16: LogMessage(level, "%s%s= 0x%04X", prefix, name.c_str(), unsigned(value)); break;
      case FieldFormat::Hex32: LogMessage(level, "%s%s= 0x%08X", prefix, name.c_str(), unsigned(value)); break;
    }
  }
}

const RecordLayout& ScanParameterLayout() { return kScanParameterLayout; }
const RecordLayout& HWImageProcParamLayout() { return kHWImageProcParamLayout; }
const RecordLayout& ImageInfoLayout() { return kImageInfoLayout; }

// Modes 0 and 3 share code 1; modes 2 and 4 pick their code by depth, so mode 4 at 24 bits gives
// 0x80 but mode 2 at 24 bits gives 0.
uint32_t ImageInfoModeCode(uint32_t imageMode, uint8_t bitsPerPixel) {
  switch (imageMode) {
    case 0:
    case 3: return 1;
    case 1: return 2;
    case 2:
      switch (bitsPerPixel) {
        case 16: return 0x20;
        case 8: return 0x10;
        case 4: return 0x08;
        default: return 0;
      }
    case 4:
      switch (bitsPerPixel) {
        case 48: return 0x200;
        case 32: return 0x100;
        case 24: return 0x80;
        case 8: return 0x40;
        default: return 0;
      }
    case 5: return 4;
    default: return 0;
  }
}

ImageInfoDeviceForm MakeImageInfoDeviceForm(const ImageInfo& info) {
  // Zero-initialising leaves CtrlID for the transport and Reserved at zero; only Version and Size
  // are set as single bytes.
  ImageInfoDeviceForm form = {};
  form.Version = 100;
  form.Size = 36;
  WriteBE32(form.ModeCode, ImageInfoModeCode(info.ImageMode, info.BitsPerPixel));
  WriteBE32(form.Width, info.ImageWidth);
  WriteBE32(form.Height, info.ImageHeight);
  // The line's byte count is rounded down before multiplying, in 64 bits: 1 bit, width 1700,
  // height 2200 gives 1700/8 = 212 bytes a line, 212 × 2200 = 466400 bytes. The total is then cut
  // to 32 bits when it is written.
  uint64_t bytes = (uint64_t(info.BitsPerPixel) * info.ImageWidth / 8) * info.ImageHeight;
  WriteBE32(form.ImageBytes, uint32_t(bytes));
  return form;
}
