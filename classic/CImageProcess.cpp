// The image-process pipeline, its stage table and the stage-list dump.
#include "CImageProcess.h"

#include <cpuid.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "DebugLog.h"
#include "stages/IPStages.h"

using namespace ipstage;

// ---------------------------------------------------------------------------
// The stage table.

const IPStageRow g_IPStageTable[] = {
    // id, name in the dump, parameter bytes, init, reset, process, free
    {IP_COLOR24_TO_COLOR48, "Color 24 to Color 48", 4, nullptr, nullptr, DuplicateBytesProcess, nullptr},
    {IP_COLOR24_TO_GRAY16, "Color 24 to Gray 16", 40, ColorToGrayInit, nullptr, ColorToGray16Process, nullptr},
    {IP_COLOR24_TO_GRAY8, "Color 24 to Gray 8", 40, ColorToGrayInit, nullptr, ColorToGray8Process, nullptr},
    {IP_GRAY8_TO_GRAY16, "Gray 8 to Gray 16", 4, nullptr, nullptr, DuplicateBytesProcess, nullptr},
    {IP_GRAY8_TO_LINEART, "Gray 8 to Lineart", 8, nullptr, nullptr, LineartProcess, nullptr},
    {IP_GRAY8_TO_HALFTONE, "Gray 8 to Halftone", 72, HalftoneInit, HalftoneReset, HalftoneProcess, nullptr},
    {IP_GRAY8_TO_ERROR_DIFFUSION, "Gray 8 to Error Diffusion", 4, ErrorDiffusionInit, ErrorDiffusionReset,
     ErrorDiffusionProcess, ErrorDiffusionFree},
    {IP_Q5YCC_TO_COLOR24, "Q5 YCC to Color 24", 1064, Q5YccToRgbInit, nullptr, Q5YccToRgbProcess, nullptr},
    {IP_COLOR24_TO_Q5YCC, "Color 24 to Q5 YCC", 32, RgbToQ5YccInit, nullptr, RgbToQ5YccProcess, nullptr},
    {IP_KP350_COLOR_PACK, "KP350 Color Pack", 4, PixelCheckInit, nullptr, ColorPackProcess, nullptr},
    {IP_BILINEAR_SCALE, "Bilinear Scale", 28, BilinearInit, BilinearReset, BilinearProcess, BilinearFree},
    {IP_NEAREST_SCALE, "Nearest Scale", 28, NearestInit, NearestReset, NearestProcess, NearestFree},
    {IP_HIGH_QUALITY_SCALE_UP, "High Quality Scale up", 28, HighQualityInit, nullptr, HighQualityProcess, nullptr},
    {IP_CUT_IMAGE, "Cut Image", 20, CutInit, CutReset, CutProcess, CutFree},
    {IP_LINE_DIFFERENCE, "Line Difference", 16, LineDiffInit, LineDiffReset, LineDiffProcess, LineDiffFree},
    {IP_BACKGROUND_COLOR_UNPACK, "Background Color Unpack", 4, PixelCheckInit, nullptr, ColorUnpackProcess, nullptr},
    {IP_SOFTWARE_GAMMA, "Software gamma", 776, GammaInit, nullptr, GammaProcess, nullptr},
    {IP_ORLET_YCC422_TO_C24, "Orlet YCC422 to C24", 1064, Ycc422ToRgbInit, nullptr, Ycc422ToRgbProcess, nullptr},
    {IP_ORLET_YCC422_TO_TRUEGRAY, "Orlet YCC422 to TrueGray", 264, Ycc422ToGrayInit, nullptr, Ycc422ToGrayProcess,
     nullptr},
    {IP_ORLET_CIS_PACK, "Orlet Cis Pack", 28, CisPackInit, nullptr, CisPackProcess, nullptr},
    {IP_LD8200_RGB_CIS_PACK, "LD8200 RGB Cis Pack", 32, RgbCisPackInit, nullptr, RgbCisPackProcess, nullptr},
    {IP_HORIZONTAL_MIRROR, "Horizontal Mirror", 8, MirrorInit, nullptr, MirrorProcess, nullptr},
    {IP_LEFT_RIGHT_PADDING, "Left Right Padding", 16, PaddingInit, nullptr, PaddingProcess, nullptr},
    {IP_MODIFY_WIDTH, "Modify Width", 12, WidthInit, nullptr, WidthProcess, nullptr},
    {IP_NO_PROCESSING, "No Processing", 4, nullptr, nullptr, CopyProcess, nullptr},
    {IP_END_OF_TABLE, nullptr, 0, nullptr, nullptr, nullptr, nullptr},
};

namespace {

// Names the dump knows for ids that have no stage.
struct IPStageName {
  uint32_t id;
  const char* name;
};
const IPStageName kNamesWithoutStage[] = {
    {IP_COLOR48_TO_COLOR24, "Color 48 to Color 24"},
    {IP_COLOR48_TO_GRAY16, "Color 48 to Gray 16"},
    {IP_COLOR48_TO_GRAY8, "Color 48 to Gray 8"},
    {IP_GRAY16_TO_COLOR48, "Gray 16 to Color 48"},
    {IP_GRAY16_TO_COLOR24, "Gray 16 to Color 24"},
    {IP_GRAY16_TO_GRAY8, "Gray 16 to Gray 8"},
    {IP_GRAY8_TO_COLOR48, "Gray 8 to Color 48"},
    {IP_GRAY8_TO_COLOR24, "Gray 8 to Color 24"},
    {IP_MR706_DUPLEX_TO_FACE_DOWN, "MR706 Duplex to Face Down"},
    {IP_MR706_DUPLEX_TO_FACE_UP, "MR706 Duplex to Face Up"},
    {IP_Q5_SHIFT_BUG, "Q5 Shift bug"},
};

// An output buffer never outgrows what a packet's 32-bit length can carry.
constexpr size_t kMaxOutputLength = 0xFFFFFFFFu - 32;

}  // namespace

const IPStageRow* FindStageRow(uint32_t id) {
  for (const IPStageRow* row = g_IPStageTable; row->id != IP_END_OF_TABLE; ++row) {
    if (row->id == id) return row;
  }
  return nullptr;
}

const char* StageName(uint32_t id) {
  if (const IPStageRow* row = FindStageRow(id)) return row->name;
  for (const IPStageName& n : kNamesWithoutStage) {
    if (n.id == id) return n.name;
  }
  return nullptr;
}

// ---------------------------------------------------------------------------
// Processor features.

uint32_t ReadProcessorFlags() {
  uint32_t flags = 0;
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  if (!__get_cpuid(1, &eax, &ebx, &ecx, &edx)) return 0;
  if (edx & (1u << 23)) flags |= IP_CPU_MMX;
  if (edx & (1u << 25)) flags |= IP_CPU_SSE;
  if (edx & (1u << 26)) flags |= IP_CPU_SSE2;
  if (ecx & (1u << 0)) flags |= IP_CPU_SSE3;
  if (ecx & (1u << 9)) flags |= IP_CPU_SSSE3;
  if (ecx & (1u << 19)) flags |= IP_CPU_SSE41;
  if (ecx & (1u << 20)) flags |= IP_CPU_SSE42;
  const bool osSavesYmm = [&] {
    if (!(ecx & (1u << 27))) return false;  // OSXSAVE
    unsigned lo = 0, hi = 0;
    __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
    return (lo & 0x6) == 0x6;
  }();
  unsigned maxLeaf = __get_cpuid_max(0, nullptr);
  if (osSavesYmm && maxLeaf >= 7) {
    __cpuid_count(7, 0, eax, ebx, ecx, edx);
    if (ebx & (1u << 5)) flags |= IP_CPU_AVX2;
  }
  unsigned maxExtended = __get_cpuid_max(0x80000000u, nullptr);
  if (maxExtended > 0x80000001u) {
    __cpuid(0x80000001u, eax, ebx, ecx, edx);
    if (edx & (1u << 31)) flags |= IP_CPU_3DNOW;
  }
  return flags;
}

// ---------------------------------------------------------------------------
// Output buffers.

bool EnsureOutput(IPStageContext* ctx, size_t len) {
  if (len <= kMaxOutputLength && ctx->outCapacity >= len + 32 && ctx->out) return true;
  std::free(ctx->outRaw);
  ctx->outRaw = nullptr;
  ctx->out = nullptr;
  ctx->outCapacity = 0;
  ctx->outLen = 0;
  if (len > kMaxOutputLength) {
    Fail(ctx, HX_ERR_MEMORY);
    return false;
  }
  const size_t capacity = len + 32;
  void* raw = std::aligned_alloc(16, (capacity + 15) & ~size_t{15});
  if (!raw) {
    Fail(ctx, HX_ERR_MEMORY);
    return false;
  }
  ctx->outRaw = raw;
  ctx->out = static_cast<uint8_t*>(raw);
  ctx->outCapacity = capacity;
  return true;
}

// ---------------------------------------------------------------------------
// The pipeline.

CImageProcess::~CImageProcess() { Destroy(); }

void CImageProcess::Destroy() {
  if (contexts_) {
    for (uint32_t i = 0; i < started_; ++i) {
      IPStageContext& ctx = contexts_[i];
      if (rows_[i]->free) rows_[i]->free(&ctx);
      ctx.state.reset();
      std::free(ctx.outRaw);
      ctx.outRaw = nullptr;
      ctx.out = nullptr;
    }
  }
  delete[] contexts_;
  delete[] params_;
  delete[] rows_;
  contexts_ = nullptr;
  params_ = nullptr;
  rows_ = nullptr;
  started_ = 0;
  count_ = 0;
}

bool CImageProcess::Create(uint32_t count, const IPStageItem* items) {
  return CreateWithFlags(count, items, ReadProcessorFlags());
}

bool CImageProcess::CreateWithFlags(uint32_t count, const IPStageItem* items, uint32_t cpuFlags) {
  Destroy();
  error_ = 0;
  cpuFlags_ = cpuFlags;
  if (count == 0) return true;
  if (!items) {
    error_ = HX_ERR_PARAMETER;
    return false;
  }
  contexts_ = new (std::nothrow) IPStageContext[count];
  rows_ = new (std::nothrow) const IPStageRow*[count]();
  if (!contexts_ || !rows_) {
    error_ = HX_ERR_MEMORY;
    return false;
  }
  count_ = count;

  size_t paramBytes = 0;
  for (uint32_t i = 0; i < count; ++i) {
    rows_[i] = FindStageRow(items[i].id);
    // A stage needs its record; an id without a stage cannot run.
    if (!rows_[i] || (rows_[i]->paramSize != 0 && !items[i].param)) {
      error_ = HX_ERR_PARAMETER;
      return false;
    }
    paramBytes += rows_[i]->paramSize;
  }
  params_ = new (std::nothrow) uint8_t[paramBytes == 0 ? 1 : paramBytes];
  if (!params_) {
    error_ = HX_ERR_MEMORY;
    return false;
  }

  uint8_t* param = params_;
  for (uint32_t i = 0; i < count; ++i) {
    IPStageContext& ctx = contexts_[i];
    ctx.cpuFlags = cpuFlags_;
    ctx.param = param;
    std::memcpy(param, items[i].param, rows_[i]->paramSize);
    param += rows_[i]->paramSize;
    started_ = i + 1;
    if (rows_[i]->init) rows_[i]->init(&ctx);
    if (ctx.error != 0) {
      error_ = ctx.error;
      return false;
    }
  }
  return true;
}

bool CImageProcess::ResetAll() {
  if (error_ != 0) return false;
  for (uint32_t i = 0; i < count_; ++i) {
    IPStageContext& ctx = contexts_[i];
    if (rows_[i]->reset) rows_[i]->reset(&ctx);
    if (ctx.error != 0) {
      error_ = ctx.error;
      return false;
    }
  }
  return true;
}

bool CImageProcess::Process(const uint8_t* in, size_t inLen, const uint8_t** out, size_t* outLen) {
  *out = nullptr;
  *outLen = 0;
  if (error_ != 0) return false;
  const uint8_t* data = in;
  size_t len = inLen;
  for (uint32_t i = 0; i < count_; ++i) {
    IPStageContext& ctx = contexts_[i];
    ctx.in = data;
    ctx.inLen = len;
    ctx.outLen = 0;
    rows_[i]->process(&ctx);
    if (ctx.error != 0) {
      error_ = ctx.error;
      return false;
    }
    data = ctx.out;
    len = ctx.outLen;
  }
  *out = data;
  *outLen = len;
  return true;
}

bool CImageProcess::GetStageOutput(uint32_t index, size_t* len, const uint8_t** data) const {
  *len = 0;
  *data = nullptr;
  if (index >= count_ || index >= started_ || contexts_[index].error != 0) return false;
  *len = contexts_[index].outLen;
  *data = contexts_[index].out;
  return true;
}

// ---------------------------------------------------------------------------
// The stage-list dump.

namespace {

class DumpLines {
 public:
  explicit DumpLines(std::vector<std::string>& lines) : lines_(lines) {}
  __attribute__((format(printf, 2, 3))) void Add(const char* format, ...) {
    char text[256];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof(text), format, args);
    va_end(args);
    lines_.emplace_back(text);
  }

 private:
  std::vector<std::string>& lines_;
};

template <typename Param>
Param RecordOf(const void* param) {
  Param p;
  std::memcpy(&p, param, sizeof(p));
  return p;
}

void DumpParameters(DumpLines& out, uint32_t id, const void* param) {
  switch (id) {
    case 1: case 4: case 7: case 8: case 9: case 10: case 11: case 12: case 15: case 18: case 26:
    case IP_NO_PROCESSING:
      out.Add(" -> Pixel : %d", static_cast<int>(RecordOf<IPPixelParam>(param).Pixel));
      break;
    case 2: case 3: case 5: case 6: {
      const auto p = RecordOf<IPColorToGrayParam>(param);
      out.Add(" -> Pixel : %d", static_cast<int>(p.Pixel));
      out.Add(" -> CofficientR : %.3f", p.CofficientR);
      out.Add(" -> CofficientG : %.3f", p.CofficientG);
      out.Add(" -> CofficientB : %.3f", p.CofficientB);
      out.Add(" -> ColorFilter : %d", p.ColorFilter);
      break;
    }
    case 13: {
      const auto p = RecordOf<IPThresholdParam>(param);
      out.Add(" -> Pixel : %d", static_cast<int>(p.Pixel));
      out.Add(" -> bThreshold : %d", p.bThreshold);
      break;
    }
    case 14: {
      const auto p = RecordOf<IPHalftoneParam>(param);
      out.Add(" -> Pixel : %d", static_cast<int>(p.Pixel));
      out.Add(" -> blCustomHalftoneTable : %d", p.blCustomHalftoneTable);
      out.Add(" -> bTableIndex : %d", p.bTableIndex);
      break;
    }
    case 16: case 29: {
      const auto p = RecordOf<IPYccToRgbParam>(param);
      out.Add(" -> Pixel : %d", static_cast<int>(p.Pixel));
      out.Add(" -> fYCCRPart : %.3f", p.fYCCRPart);
      out.Add(" -> fYCCGPart : %.3f", p.fYCCGPart);
      out.Add(" -> fYCCBPart : %.3f", p.fYCCBPart);
      out.Add(" -> blApplyGamma : %d", p.blApplyGamma);
      break;
    }
    case 17: {
      const auto p = RecordOf<IPRgbToYccParam>(param);
      out.Add(" -> Pixel : %d", static_cast<int>(p.Pixel));
      out.Add(" -> fYCCRPart : %.3f", p.fYCCRPart);
      out.Add(" -> fYCCGPart : %.3f", p.fYCCGPart);
      out.Add(" -> fYCCBPart : %.3f", p.fYCCBPart);
      break;
    }
    case 19: case 20: case 21: {
      const auto p = RecordOf<IPScaleParam>(param);
      out.Add(" -> dwSrcWidth : %d", static_cast<int>(p.dwSrcWidth));
      out.Add(" -> dwSrcLength : %d", static_cast<int>(p.dwSrcLength));
      out.Add(" -> dwDestWidth : %d", static_cast<int>(p.dwDestWidth));
      out.Add(" -> dwDestLength : %d", static_cast<int>(p.dwDestLength));
      out.Add(" -> dwYRateFraction : %d/%d", static_cast<int>(p.dwYRateFraction[0]),
              static_cast<int>(p.dwYRateFraction[1]));
      out.Add(" -> blColor : %d", p.blColor);
      out.Add(" -> blYByRate : %d", p.blYByRate);
      break;
    }
    case 22: {
      const auto p = RecordOf<IPCutParam>(param);
      out.Add(" -> Pixel : %d", static_cast<int>(p.Pixel));
      out.Add(" -> blColor : %d", p.blColor);
      out.Add(" -> blDelayCutTop : %d", p.blDelayCutTop);
      out.Add(" -> dwCutLeft : %d", static_cast<int>(p.dwCutLeft));
      out.Add(" -> dwCutRight : %d", static_cast<int>(p.dwCutRight));
      out.Add(" -> dwCutTop : %d", static_cast<int>(p.dwCutTop));
      break;
    }
    case 23: {
      const auto p = RecordOf<IPLineDiffParam>(param);
      out.Add(" -> Pixel : %d", static_cast<int>(p.Pixel));
      for (int c = 0; c < 3; ++c) out.Add(" -> dwSkipLines[%d] : %d", c, static_cast<int>(p.dwSkipLines[c]));
      break;
    }
    case 24: case 25: case 27: {
      const auto p = RecordOf<IPDuplexParam>(param);
      out.Add(" -> Pixel : %d", static_cast<int>(p.Pixel));
      out.Add(" -> blColor : %d", p.blColor);
      break;
    }
    case 30: {
      const auto p = RecordOf<IPYccToGrayParam>(param);
      out.Add(" -> Pixel : %d", static_cast<int>(p.Pixel));
      out.Add(" -> blApplyGamma : %d", p.blApplyGamma);
      break;
    }
    case 31: {
      const auto p = RecordOf<IPCisPackParam>(param);
      out.Add(" -> dwLeft : %d", static_cast<int>(p.dwLeft));
      out.Add(" -> dwPixels : %d", static_cast<int>(p.dwPixels));
      out.Add(" -> dwPixelSize : %d", static_cast<int>(p.dwPixelSize));
      out.Add(" -> dwResolution : %d", static_cast<int>(p.dwResolution));
      out.Add(" -> blReverse : %d", p.blReverse);
      break;
    }
    case 32: {
      const auto p = RecordOf<IPRgbCisPackParam>(param);
      out.Add(" -> dwPixelsPerSection : %d", static_cast<int>(p.dwPixelsPerSection));
      out.Add(" -> dwBytesPerPixel : %d", static_cast<int>(p.dwBytesPerPixel));
      out.Add(" -> dwLeft : %d", static_cast<int>(p.dwLeft));
      out.Add(" -> dwPixels : %d", static_cast<int>(p.dwPixels));
      out.Add(" -> blReverse : %d", p.blReverse);
      out.Add(" -> blNotReorderSection : %d", p.blNotReorderSection);
      out.Add(" -> blNotCutUnUsedPixels : %d", p.blNotCutUnUsedPixels);
      for (int s = 0; s < 4; ++s) out.Add(" -> bSectionOrder[%d] : %d", s, p.bSectionOrder[s]);
      const uint8_t cuts[8] = {p.bCutSection0Left, p.bCutSection0Right, p.bCutSection1Left, p.bCutSection1Right,
                               p.bCutSection2Left, p.bCutSection2Right, p.bCutSection3Left, p.bCutSection3Right};
      for (int s = 0; s < 4; ++s) {
        out.Add(" -> bCutSection%dLeft : %d", s, cuts[2 * s]);
        out.Add(" -> bCutSection%dRight : %d", s, cuts[2 * s + 1]);
      }
      break;
    }
    case 33: {
      const auto p = RecordOf<IPMirrorParam>(param);
      out.Add(" -> dwPixelPerLine : %d", static_cast<int>(p.dwPixelPerLine));
      out.Add(" -> dwBytePerPixel : %d", static_cast<int>(p.dwBytePerPixel));
      break;
    }
    case 34: {
      const auto p = RecordOf<IPPaddingParam>(param);
      out.Add(" -> dwSourceBytesPerLine : %d", static_cast<int>(p.dwSourceBytesPerLine));
      out.Add(" -> dwLeftPaddingBytes : %d", static_cast<int>(p.dwLeftPaddingBytes));
      out.Add(" -> dwRightPaddingBytes : %d", static_cast<int>(p.dwRightPaddingBytes));
      out.Add(" -> bPaddingValue : %d", p.bPaddingValue);
      break;
    }
    case 35: {
      const auto p = RecordOf<IPWidthParam>(param);
      out.Add(" -> dwSrcBytesPerLine : %d", static_cast<int>(p.dwSrcBytesPerLine));
      out.Add(" -> dwDstBytesPerLine : %d", static_cast<int>(p.dwDstBytesPerLine));
      out.Add(" -> bPaddingValue : %d", p.bPaddingValue);
      break;
    }
    default:  // Software gamma, and ids without a name
      break;
  }
}

}  // namespace

std::vector<std::string> FormatImageProcessStages(uint32_t count, const IPStageItem* items) {
  std::vector<std::string> lines;
  DumpLines out(lines);
  for (uint32_t i = 0; items && i < count; ++i) {
    const char* name = StageName(items[i].id);
    if (!name) {
      out.Add("ImageProcess Stage %d : ?", static_cast<int>(i));
      continue;
    }
    out.Add("ImageProcess Stage %d : %s", static_cast<int>(i), name);
    if (items[i].param) DumpParameters(out, items[i].id, items[i].param);
  }
  return lines;
}

void DumpImageProcessStages(int level, uint32_t count, const IPStageItem* items) {
  for (const std::string& line : FormatImageProcessStages(count, items)) LogMessage(level, "%s", line.c_str());
}
