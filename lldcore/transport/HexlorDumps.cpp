#include "HexlorDumps.h"

#include <cstdarg>
#include <cstring>
#include <cwchar>

#include "ByteOrder.h"
#include "common/Utilities.h"

namespace {

void Appendf(std::wstring& out, const wchar_t* fmt, ...) {
  wchar_t buf[256];
  va_list ap;
  va_start(ap, fmt);
  int n = std::vswprintf(buf, sizeof buf / sizeof buf[0], fmt, ap);
  va_end(ap);
  if (n > 0) out.append(buf, static_cast<size_t>(n));
}

// A fixed-width text field of single-byte characters, up to its first NUL.
std::wstring Text(const char* field, size_t size) {
  size_t n = strnlen(field, size);
  std::wstring out;
  for (size_t i = 0; i < n; ++i) out += static_cast<wchar_t>(static_cast<unsigned char>(field[i]));
  return out;
}

enum class Kind { kByte, kWord, kText, kBytes };
struct InquiryField {
  const wchar_t* label;
  size_t offset;
  Kind kind;
  size_t size;
};

#define INQ(field, kind) {L## #field, offsetof(HexlorInq, field), kind, sizeof(HexlorInq::field)}
const InquiryField kInquiryFields[] = {
    INQ(ProductQualifier, Kind::kByte),       INQ(RMB_DType, Kind::kByte),
    INQ(IVersion, Kind::kByte),               INQ(AENC, Kind::kByte),
    INQ(AdditionalLength, Kind::kByte),       INQ(SIDReserved, Kind::kBytes),
    INQ(Addr, Kind::kByte),                   INQ(VendorIdent, Kind::kText),
    INQ(ProductIdent, Kind::kText),           INQ(ProductReversion, Kind::kText),
    INQ(Ability, Kind::kByte),                INQ(OpticalResolution, Kind::kByte),
    INQ(MaximumResolution, Kind::kByte),      INQ(ExtendedAbility, Kind::kByte),
    INQ(MaxGrayXRes, Kind::kWord),            INQ(MaxGrayYRes, Kind::kWord),
    INQ(MaxColorXRes, Kind::kWord),           INQ(MaxColorYRes, Kind::kWord),
    INQ(MaxSizeReadByDriver, Kind::kWord),    INQ(AbilityEx1, Kind::kByte),
    INQ(AbilityEx2, Kind::kByte),             INQ(AbilityEx3, Kind::kByte),
    INQ(LineDif, Kind::kByte),                INQ(ColorPixelBound, Kind::kByte),
    INQ(GrayPixelBound, Kind::kByte),         INQ(Gray4bitsPixelBound, Kind::kByte),
    INQ(LineartPixelBound, Kind::kByte),      INQ(HalftonePixelBound, Kind::kByte),
    INQ(ErrorDiffusionPixelBound, Kind::kByte), INQ(ChannelsPerPixel, Kind::kByte),
    INQ(BitsPerChannel, Kind::kByte),         INQ(ScannerType, Kind::kByte),
    INQ(HalftoneNum, Kind::kByte),            INQ(ErrorDiffusionNum, Kind::kByte),
    INQ(HalftoneIndex, Kind::kBytes),         INQ(MaxShadingTarget, Kind::kWord),
    INQ(TransparencyMaxWidth, Kind::kWord),   INQ(TransparencyMaxLength, Kind::kWord),
    INQ(FlatbedMaxWidth, Kind::kWord),        INQ(FlatbedMaxLength, Kind::kWord),
    INQ(ADFMaxWidth, Kind::kWord),            INQ(ADFMaxLength, Kind::kWord),
    INQ(OpticalResEx, Kind::kWord),           INQ(ASICShadingTableType, Kind::kByte),
    INQ(ButtonNumber, Kind::kByte),           INQ(AbilityEx4, Kind::kByte),
    INQ(AbilityEx5, Kind::kByte),             INQ(AbilityEx6, Kind::kByte),
    INQ(ByModelFields, Kind::kBytes),         INQ(AbilityEx7, Kind::kByte),
    INQ(YCbCrCapability, Kind::kByte),        INQ(ADFHardMaxLengthHighByte, Kind::kByte),
    INQ(ADFHardMaxLength, Kind::kWord),       INQ(AbilityEx8, Kind::kByte),
};
#undef INQ

}  // namespace

std::wstring HexBytesText(const void* data, long length) {
  return FormatHexBytes(nullptr, static_cast<const BYTE*>(data), static_cast<LONG>(length));
}

std::wstring InquiryDump(const HexlorInq& inq) {
  const auto* raw = reinterpret_cast<const uint8_t*>(&inq);
  std::wstring out = L"\n";
  bool afterGroup = false;
  for (const InquiryField& f : kInquiryFields) {
    if (afterGroup) out += L"\n";
    afterGroup = false;
    switch (f.kind) {
      case Kind::kByte:
        Appendf(out, L"%ls: 0x%02X\n", f.label, raw[f.offset]);
        break;
      case Kind::kWord:
        Appendf(out, L"%ls: 0x%04X\n", f.label, ReadLE16(raw + f.offset));
        break;
      case Kind::kText:
        Appendf(out, L"%ls: ", f.label);
        out += Text(reinterpret_cast<const char*>(raw + f.offset), f.size) + L"\n";
        break;
      case Kind::kBytes:
        Appendf(out, L"%ls: ", f.label);
        out += HexBytesText(raw + f.offset, static_cast<long>(f.size));
        afterGroup = true;
        break;
    }
  }
  out += L"\n";
  return out;
}

std::wstring NVRAMDump(const HexlorNVMData& n) {
  std::wstring out;
  Appendf(out, L"\nADF Duplex Mode Scan Count: %u\n", n.ADFDuplexModeScanCount);
  Appendf(out, L"Pad Scan Count: %u\n", n.PadScanCount);
  Appendf(out, L"ADF Single Mode Scan Count: %u\n", n.ADFSingleModeScanCount);
  Appendf(out, L"ADF Duplex Mode Scan Count: %u\n", n.ADFDuplexModeScanCount);
  Appendf(out, L"Fletbed Scan Count: %u\n", n.FlatbedScanCount);
  Appendf(out, L"Leading Edge Fletbed: %d\n", n.LeadingEdgeFlatbed);
  Appendf(out, L"Side Edge Fletbed: %d\n", n.SideEdgeFlatbed);
  Appendf(out, L"Leading Edge ADF Front Page: %d\n", n.LeadingEdgeADFFrontPage);
  Appendf(out, L"Side Edge ADF Front Page: %d\n", n.SideEdgeADFFrontPage);
  Appendf(out, L"Leading Edge ADF Rear Page: %d\n", n.LeadingEdgeADFRearPage);
  Appendf(out, L"Side Edge ADF Rear Page: %d\n", n.SideEdgeADFRearPage);
  Appendf(out, L"Born Month: %u\n", n.BornMonth);
  Appendf(out, L"Born Day: %u\n", n.BornDay);
  Appendf(out, L"Born Year: %u\n", n.BornYear);
  Appendf(out, L"First Scan Month: %u\n", n.FirstScanMonth);
  Appendf(out, L"First Scan Day: %u\n", n.FirstScanDay);
  Appendf(out, L"First Scan Year: %u\n", n.FirstScanYear);
  Appendf(out, L"Vertical Magnification: %u\n", n.VerticalMagnification);
  Appendf(out, L"Horizontal Magnification: %u\n", n.HorizontalMagnification);
  Appendf(out, L"CCD Type: 0x%02X\n", n.CCDType);
  Appendf(out, L"Scan Speed: 0x%02X\n", n.ScanSpeed);
  out += L"SN: " + Text(n.SerialNumber, sizeof n.SerialNumber);
  Appendf(out, L"Power Saving Time: %u\n", n.PowerSavingTime);
  Appendf(out, L"Auto Feed: %u\n", n.AutoFeed);
  Appendf(out, L"Roller Count: %u", n.RollerCount.get());
  Appendf(out, L"Multifeed Count: %u\n", n.MultifeedCount.get());
  Appendf(out, L"Jam Count: %u\n", n.JamCount.get());
  out += L"Identify Info: " + Text(n.IdentifyInfo, sizeof n.IdentifyInfo) + L"\n";
  out += L"Formal Name: " + Text(n.FormalName, sizeof n.FormalName) + L"\n\n";
  return out;
}

std::wstring SenseDump(const HexlorSense& s) {
  std::wstring out;
  Appendf(out, L"\nErrorCode = 0x%02X\n", s.ErrorCode);
  Appendf(out, L"SegNum = 0x%02X\n", s.SegNum);
  Appendf(out, L"SenseKey = 0x%02X\n", s.SenseKey);
  Appendf(out, L"InfoBytes = %d\n", static_cast<int>(s.InfoBytes.get()));
  Appendf(out, L"AddLength = 0x%02X\n", s.AddLength);
  out += L"CommandInfo: " + HexBytesText(&s.CommandInfo, 4) + L"\n";
  Appendf(out, L"Additional Sense Code = 0x%02X\n", s.ASC);
  Appendf(out, L"Additional Sense Qualifier= 0x%02X\n", s.ASCQ);
  out += L"SenseKeySpecific: " + HexBytesText(s.SenseKeySpecific, 3);
  out += L"\nASByte: " + HexBytesText(s.ASByte, 4) + L"\n";
  return out;
}

std::wstring WindowDump(const HexlorWindow& w) {
  const HexlorWindowDescriptor& d = w.Desc;
  std::wstring out = L"\nData.Reserved: " + HexBytesText(w.Data.Reserved, sizeof w.Data.Reserved);
  Appendf(out, L"\nData.Length: 0x%04X\n", w.Data.Length.get());
  Appendf(out, L"Desc.Identify: 0x%02X\n", d.Identify);
  Appendf(out, L"Desc.Reserved: 0x%02X\n", d.Reserved);
  Appendf(out, L"Desc.XRes: 0x%04X\n", d.XRes.get());
  Appendf(out, L"Desc.YRes: 0x%04X\n", d.YRes.get());
  Appendf(out, L"Desc.XStart: 0x%08X\n", d.XStart.get());
  Appendf(out, L"Desc.YStart: 0x%08X\n", d.YStart.get());
  Appendf(out, L"Desc.Width: 0x%08X\n", d.Width.get());
  Appendf(out, L"Desc.Length: 0x%08X\n", d.Length.get());
  Appendf(out, L"Desc.Brightness: 0x%02X\n", d.Brightness);
  Appendf(out, L"Desc.Threshold: 0x%02X\n", d.Threshold);
  Appendf(out, L"Desc.Contrast: 0x%02X\n", d.Contrast);
  Appendf(out, L"Desc.ImageComp: 0x%02X\n", d.ImageComp);
  Appendf(out, L"Desc.BitsPerChannel: 0x%02X\n", d.BitsPerChannel);
  Appendf(out, L"Desc.HalftoneNum: 0x%04X\n", d.HalftoneNum.get());
  Appendf(out, L"Desc.RIF: 0x%02X\n", d.RIF);
  Appendf(out, L"Desc.BitOrder: 0x%04X\n", d.BitOrder.get());
  Appendf(out, L"Desc.CompressType: 0x%02X\n", d.CompressType);
  Appendf(out, L"Desc.CompressArg: 0x%02X\n", d.CompressArg);
  Appendf(out, L"Desc.wPaperLength: 0x%04X\n", d.wPaperLength.get());
  out += L"Desc.Reserved2: " + HexBytesText(d.Reserved2, sizeof d.Reserved2);
  Appendf(out, L"\nDesc.VendorSP: 0x%02X\n", d.VendorSP);
  Appendf(out, L"Desc.VSPLength: 0x%02X\n", d.VSPLength);
  Appendf(out, L"Desc.ADF: 0x%02X\n", d.ADF);
  Appendf(out, L"Desc.Highlight: 0x%02X\n", d.Highlight);
  Appendf(out, L"Desc.Shadow: 0x%02X\n", d.Shadow);
  Appendf(out, L"Desc.PixelNum: 0x%04X\n", d.PixelNum.get());
  Appendf(out, L"Desc.LineNum: 0x%04X\n", d.LineNum.get());
  Appendf(out, L"Desc.UseTrans: 0x%02X\n", d.UseTrans);
  Appendf(out, L"Desc.IRExposureFactor: 0x%02X\n", d.IRExposureFactor);
  Appendf(out, L"Desc.RExposure: 0x%04X\n", d.RExposure.get());
  Appendf(out, L"Desc.GExposure: 0x%04X\n", d.GExposure.get());
  Appendf(out, L"Desc.BExposure: 0x%04X\n", d.BExposure.get());
  Appendf(out, L"Desc.SetCapEx1: 0x%02X\n", d.SetCapEx1);
  Appendf(out, L"Desc.AutofocusLinesPerSteps: 0x%02X\n", d.AutofocusLinesPerSteps);
  Appendf(out, L"Desc.HiBytePixelNum: 0x%02X\n", d.HiBytePixelNum);
  Appendf(out, L"Desc.HiByteLineNum: 0x%02X\n", d.HiByteLineNum);
  Appendf(out, L"Desc.BackgroundLines: 0x%02X\n", d.BackgroundLines);
  Appendf(out, L"Desc.PagesPerJob: 0x%02X\n", d.PagesPerJob);
  Appendf(out, L"Desc.MFDenable: 0x%02X\n", d.MFDenable);
  Appendf(out, L"Desc.MFDlevel: %d\n", d.MFDlevel);
  return out;
}

std::wstring CalibrationFormatDump(const HexlorCalibrationFormat& f) {
  std::wstring out;
  Appendf(out, L"\nPixel Per Line = %d\n", f.PixelPerLine);
  Appendf(out, L"Bytes Per Channel = %d\n", f.BytesPerChannel);
  Appendf(out, L"lineCount = %d\n", f.lineCount);
  Appendf(out, L"Flag = 0x%02X\n", f.Flag);
  Appendf(out, L"Ability1 = 0x%02X\n", f.Ability1);
  Appendf(out, L"R Gain = 0x%02X\n", f.RGain);
  Appendf(out, L"G Gain = 0x%02X\n", f.GGain);
  Appendf(out, L"B Gain = 0x%02X\n", f.BGain);
  Appendf(out, L"R Shading = 0x%02X\n", f.RShading.get());
  Appendf(out, L"G Shading = 0x%02X\n", f.GShading.get());
  Appendf(out, L"B Shading = 0x%02X\n", f.BShading.get());
  Appendf(out, L"R DarkShading = 0x%02X\n", f.RDarkShading.get());
  Appendf(out, L"G DarkShading = 0x%02X\n", f.GDarkShading.get());
  Appendf(out, L"B DarkShading = 0x%02X\n", f.BDarkShading.get());
  Appendf(out, L"True Gray Gain = 0x%02X\n", f.TrueGrayGain);
  Appendf(out, L"True Gray ShadingTarget = 0x%02X\n", f.TrueGrayShadingTarget);
  Appendf(out, L"True Gray DarkShading = 0x%02X\n", f.TrueGrayDarkShading);
  out += L"\n";
  return out;
}
