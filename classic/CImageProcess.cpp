// The image-process pipeline, its stage table and the stage-list dump.
#include "CImageProcess.h"

#include <cpuid.h>

#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <span>
#include <type_traits>
#include <utility>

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
  // The stage id this name belongs to; these ids have no row in g_IPStageTable.
  uint32_t id;
  const char* name;
};
// StageName searches this list only after the stage table misses, so an id in both would get the
// table's name.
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

// A linear scan up to the sentinel row; the sentinel id itself is never compared, so looking up
// IP_END_OF_TABLE gives null like any unknown id.
const IPStageRow* FindStageRow(uint32_t id) {
  for (const IPStageRow* row = g_IPStageTable; row->id != IP_END_OF_TABLE; ++row) {
    if (row->id == id) return row;
  }
  return nullptr;
}

// Ids with a stage get their table name, including "Software gamma", which has a row but no
// parameter dump; ids 1-3, 7-11, 24, 25 and 27 get their name from the second list; anything else
// gives null, which the dump prints as "?".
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
  // Without CPUID leaf 1 no feature is reported, so every stage takes its plain path.
  if (!__get_cpuid(1, &eax, &ebx, &ecx, &edx)) return 0;
  // Leaf 1 EDX bits 23, 25 and 26 report MMX, SSE and SSE2.
  if (edx & (1u << 23)) flags |= IP_CPU_MMX;
  if (edx & (1u << 25)) flags |= IP_CPU_SSE;
  if (edx & (1u << 26)) flags |= IP_CPU_SSE2;
  // Leaf 1 ECX bits 0, 9, 19 and 20 report SSE3, SSSE3, SSE4.1 and SSE4.2.
  if (ecx & (1u << 0)) flags |= IP_CPU_SSE3;
  if (ecx & (1u << 9)) flags |= IP_CPU_SSSE3;
  if (ecx & (1u << 19)) flags |= IP_CPU_SSE41;
  if (ecx & (1u << 20)) flags |= IP_CPU_SSE42;
  // AVX2 is usable only when the OS saves the wide registers: OSXSAVE must be set and XCR0 bits 1
  // and 2 (SSE and AVX state) both on.
  const bool osSavesYmm = [&] {
    if (!(ecx & (1u << 27))) return false;  // OSXSAVE
    unsigned lo = 0, hi = 0;
    __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
    return (lo & 0x6) == 0x6;
  }();
  // Leaf 7 is read only when the processor reports it; its subleaf 0 EBX bit 5 is AVX2.
  unsigned maxLeaf = __get_cpuid_max(0, nullptr);
  if (osSavesYmm && maxLeaf >= 7) {
    __cpuid_count(7, 0, eax, ebx, ecx, edx);
    if (ebx & (1u << 5)) flags |= IP_CPU_AVX2;
  }
  unsigned maxExtended = __get_cpuid_max(0x80000000u, nullptr);
  if (maxExtended > 0x80000001u) {
    // Extended leaf 0x80000001, EDX bit 31, reports 3DNow!.
    __cpuid(0x80000001u, eax, ebx, ecx, edx);
    if (edx & (1u << 31)) flags |= IP_CPU_3DNOW;
  }
  return flags;
}

// ---------------------------------------------------------------------------
// Output buffers.

void IPOutputFree::operator()(uint8_t* buffer) const { std::free(buffer); }

// The buffer is kept only while it already holds len plus the 32 spare bytes; otherwise the old
// buffer and its bytes are dropped before a new one is made, so a stage must write its output
// after this call, never before.
bool EnsureOutput(IPStageContext* ctx, size_t len) {
  if (len <= kMaxOutputLength && ctx->outCapacity >= len + 32 && ctx->out) return true;
  ctx->outBuffer.reset();
  ctx->out = nullptr;
  ctx->outCapacity = 0;
  ctx->outLen = 0;
  // The limit is checked before len + 32 is formed, so the sum cannot wrap; the old buffer is
  // already gone at this point, so a failing context holds none.
  if (len > kMaxOutputLength) {
    Fail(ctx, HX_ERR_MEMORY);
    return false;
  }
  const size_t capacity = len + 32;
  // aligned_alloc needs a size that is a multiple of the alignment, so the request is rounded up
  // to 16: len 100 gives capacity 132 and an allocation of 144, while outCapacity records 132.
  ctx->outBuffer.reset(static_cast<uint8_t*>(std::aligned_alloc(16, (capacity + 15) & ~size_t{15})));
  if (!ctx->outBuffer) {
    Fail(ctx, HX_ERR_MEMORY);
    return false;
  }
  ctx->out = ctx->outBuffer.get();
  ctx->outCapacity = capacity;
  return true;
}

// ---------------------------------------------------------------------------
// The pipeline.

CImageProcess::~CImageProcess() { Destroy(); }

// Runs on rebuild and on destruction; with nothing started it only empties the vectors.
void CImageProcess::Destroy() {
  // A stage's free operation runs before its state and output buffer go.
  for (uint32_t i = 0; i < started_; ++i)
    if (rows_[i]->free) rows_[i]->free(&contexts_[i]);
  // Clearing the contexts deletes each stage's state and output buffer, so every pointer handed
  // out by Process or GetStageOutput dies here.
  contexts_.clear();
  rows_.clear();
  params_.clear();
  started_ = 0;
  count_ = 0;
}

// Reads the processor features again on every build.
bool CImageProcess::Create(uint32_t count, const IPStageItem* items) {
  return CreateWithFlags(count, items, ReadProcessorFlags());
}

bool CImageProcess::CreateWithFlags(uint32_t count, const IPStageItem* items, uint32_t cpuFlags) {
  // Rebuilding frees every stage of the previous list first; error_ is cleared only here, not in
  // Destroy.
  Destroy();
  error_ = 0;
  cpuFlags_ = cpuFlags;
  // An empty list is a valid pipeline: Process then returns its input unchanged.
  if (count == 0) return true;
  if (!items) {
    error_ = HX_ERR_PARAMETER;
    return false;
  }
  try {
    // Each context starts default-constructed, with no buffer, state or error.
    contexts_.resize(count);
    rows_.resize(count);
  } catch (const std::bad_alloc&) {
    contexts_.clear();
    rows_.clear();
    error_ = HX_ERR_MEMORY;
    return false;
  }
  // count_ is set before the rows are checked; a later failure leaves error_ set, which stops
  // ResetAll and Process from touching the unchecked rows.
  count_ = count;

  size_t paramBytes = 0;
  for (uint32_t i = 0; i < count; ++i) {
    // Only the first failing item is reported; rows after it stay null.
    rows_[i] = FindStageRow(items[i].id);
    // A stage needs its record; an id without a stage cannot run.
    if (!rows_[i] || (rows_[i]->paramSize != 0 && !items[i].param)) {
      error_ = HX_ERR_PARAMETER;
      return false;
    }
    // Each item's param must point at no fewer than paramSize readable bytes, as the copy below
    // takes exactly that many.
    paramBytes += rows_[i]->paramSize;
  }
  // Sized once: the contexts point into it.
  try {
    // The records lie back to back in one block: a 28-byte record followed by a 4-byte one gives
    // 32 bytes, the second context's param at offset 28; resizing after this would leave the
    // contexts pointing into freed memory.
    params_.resize(paramBytes);
  } catch (const std::bad_alloc&) {
    error_ = HX_ERR_MEMORY;
    return false;
  }

  uint8_t* param = params_.data();
  for (uint32_t i = 0; i < count; ++i) {
    IPStageContext& ctx = contexts_[i];
    ctx.cpuFlags = cpuFlags_;
    ctx.param = param;
    if (rows_[i]->paramSize != 0) std::memcpy(param, items[i].param, rows_[i]->paramSize);
    param += rows_[i]->paramSize;
    // Counted before init runs, so a stage whose init fails still gets its free operation from
    // Destroy.
    started_ = i + 1;
    if (rows_[i]->init) rows_[i]->init(&ctx);
    // Stages after the first failing init are never initialised.
    if (ctx.error != 0) {
      error_ = ctx.error;
      return false;
    }
  }
  return true;
}

// A pipeline with an error stays failed until the next Create; a failing reset stops the stages
// after it from being reset.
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

// Both outputs are cleared first, so a failure hands back nothing.
bool CImageProcess::Process(const uint8_t* in, size_t inLen, const uint8_t** out, size_t* outLen) {
  *out = nullptr;
  *outLen = 0;
  if (error_ != 0) return false;
  // Each stage reads the buffer of the stage before it; the first reads the caller's input, which
  // must stay valid for the whole call.
  const uint8_t* data = in;
  size_t len = inLen;
  for (uint32_t i = 0; i < count_; ++i) {
    IPStageContext& ctx = contexts_[i];
    ctx.in = data;
    ctx.inLen = len;
    // A stage that writes nothing passes on zero bytes.
    ctx.outLen = 0;
    rows_[i]->process(&ctx);
    if (ctx.error != 0) {
      error_ = ctx.error;
      return false;
    }
    // The result lives in the stage's own buffer, which its next EnsureOutput may reuse or
    // replace.
    data = ctx.out;
    len = ctx.outLen;
  }
  *out = data;
  *outLen = len;
  return true;
}

// Only an initialised stage without an error has output to show; after a failed Create the stages
// before the failing one can still be read.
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

// Collects formatted lines into a caller's vector, which must outlive it.
class DumpLines {
 public:
  explicit DumpLines(std::vector<std::string>& lines) : lines_(lines) {}
  // Format arguments are 2 and 3 because the implicit this is argument 1.
  __attribute__((format(printf, 2, 3))) void Add(const char* format, ...) {
    // vsnprintf truncates a longer line to 255 characters plus the terminator.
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

// One line of a stage's parameter dump, " -> <name> : <value>": a field of
// the stage's parameter record.
struct ParamLine {
  // How a field is read from the record and printed.
  enum Kind : uint8_t {
    kWord,  // uint32_t, "%d"
    kByte,  // uint8_t, "%d"
    kReal,  // double, "%.3f"
    kRate,  // two uint32_t, "%d/%d"
  };
  const char* name;
  // Byte offset of the field within the stage's parameter record.
  size_t offset;
  Kind kind;
};

// A field's kind follows from its type.
template <typename T>
constexpr ParamLine::Kind KindOf() {
  // Chosen at compile time from the declared field type.
  if constexpr (std::is_same_v<T, double>) {
    return ParamLine::kReal;
  } else if constexpr (std::is_same_v<T, uint8_t>) {
    return ParamLine::kByte;
  } else if constexpr (std::is_same_v<T, uint32_t[2]>) {
    return ParamLine::kRate;
  } else {
    // Any other field type stops the build rather than printing garbage.
    static_assert(std::is_same_v<T, uint32_t>, "a field the dump cannot print");
    return ParamLine::kWord;
  }
}

// #Field stringizes the field as written, so an array element prints as "dwSkipLines[0]"; decltype
// of the member access is a reference type, which remove_cvref_t strips, so dwSkipLines[0] yields
// uint32_t and kWord.
#define IP_LINE(Record, Field) \
  ParamLine{#Field, offsetof(Record, Field), KindOf<std::remove_cvref_t<decltype(std::declval<Record&>().Field)>>()}

// The record of stages whose only parameter is the pixel count.
constexpr ParamLine kPixelLines[] = {IP_LINE(IPPixelParam, Pixel)};
constexpr ParamLine kColorToGrayLines[] = {
    IP_LINE(IPColorToGrayParam, Pixel),
    IP_LINE(IPColorToGrayParam, CofficientR),
    IP_LINE(IPColorToGrayParam, CofficientG),
    IP_LINE(IPColorToGrayParam, CofficientB),
    IP_LINE(IPColorToGrayParam, ColorFilter),
};
constexpr ParamLine kThresholdLines[] = {
    IP_LINE(IPThresholdParam, Pixel),
    IP_LINE(IPThresholdParam, bThreshold),
};
constexpr ParamLine kHalftoneLines[] = {
    IP_LINE(IPHalftoneParam, Pixel),
    IP_LINE(IPHalftoneParam, blCustomHalftoneTable),
    IP_LINE(IPHalftoneParam, bTableIndex),
};
constexpr ParamLine kYccToRgbLines[] = {
    IP_LINE(IPYccToRgbParam, Pixel),
    IP_LINE(IPYccToRgbParam, fYCCRPart),
    IP_LINE(IPYccToRgbParam, fYCCGPart),
    IP_LINE(IPYccToRgbParam, fYCCBPart),
    IP_LINE(IPYccToRgbParam, blApplyGamma),
};
constexpr ParamLine kRgbToYccLines[] = {
    IP_LINE(IPRgbToYccParam, Pixel),
    IP_LINE(IPRgbToYccParam, fYCCRPart),
    IP_LINE(IPRgbToYccParam, fYCCGPart),
    IP_LINE(IPRgbToYccParam, fYCCBPart),
};
// dwYRateFraction is a two-word array, so it prints as one "num/den" line.
constexpr ParamLine kScaleLines[] = {
    IP_LINE(IPScaleParam, dwSrcWidth),
    IP_LINE(IPScaleParam, dwSrcLength),
    IP_LINE(IPScaleParam, dwDestWidth),
    IP_LINE(IPScaleParam, dwDestLength),
    IP_LINE(IPScaleParam, dwYRateFraction),
    IP_LINE(IPScaleParam, blColor),
    IP_LINE(IPScaleParam, blYByRate),
};
constexpr ParamLine kCutLines[] = {
    IP_LINE(IPCutParam, Pixel),
    IP_LINE(IPCutParam, blColor),
    IP_LINE(IPCutParam, blDelayCutTop),
    IP_LINE(IPCutParam, dwCutLeft),
    IP_LINE(IPCutParam, dwCutRight),
    IP_LINE(IPCutParam, dwCutTop),
};
constexpr ParamLine kLineDiffLines[] = {
    IP_LINE(IPLineDiffParam, Pixel),
    IP_LINE(IPLineDiffParam, dwSkipLines[0]),
    IP_LINE(IPLineDiffParam, dwSkipLines[1]),
    IP_LINE(IPLineDiffParam, dwSkipLines[2]),
};
constexpr ParamLine kDuplexLines[] = {
    IP_LINE(IPDuplexParam, Pixel),
    IP_LINE(IPDuplexParam, blColor),
};
constexpr ParamLine kYccToGrayLines[] = {
    IP_LINE(IPYccToGrayParam, Pixel),
    IP_LINE(IPYccToGrayParam, blApplyGamma),
};
constexpr ParamLine kCisPackLines[] = {
    IP_LINE(IPCisPackParam, dwLeft),
    IP_LINE(IPCisPackParam, dwPixels),
    IP_LINE(IPCisPackParam, dwPixelSize),
    IP_LINE(IPCisPackParam, dwResolution),
    IP_LINE(IPCisPackParam, blReverse),
};
constexpr ParamLine kRgbCisPackLines[] = {
    IP_LINE(IPRgbCisPackParam, dwPixelsPerSection),
    IP_LINE(IPRgbCisPackParam, dwBytesPerPixel),
    IP_LINE(IPRgbCisPackParam, dwLeft),
    IP_LINE(IPRgbCisPackParam, dwPixels),
    IP_LINE(IPRgbCisPackParam, blReverse),
    IP_LINE(IPRgbCisPackParam, blNotReorderSection),
    IP_LINE(IPRgbCisPackParam, blNotCutUnUsedPixels),
    IP_LINE(IPRgbCisPackParam, bSectionOrder[0]),
    IP_LINE(IPRgbCisPackParam, bSectionOrder[1]),
    IP_LINE(IPRgbCisPackParam, bSectionOrder[2]),
    IP_LINE(IPRgbCisPackParam, bSectionOrder[3]),
    IP_LINE(IPRgbCisPackParam, bCutSection0Left),
    IP_LINE(IPRgbCisPackParam, bCutSection0Right),
    IP_LINE(IPRgbCisPackParam, bCutSection1Left),
    IP_LINE(IPRgbCisPackParam, bCutSection1Right),
    IP_LINE(IPRgbCisPackParam, bCutSection2Left),
    IP_LINE(IPRgbCisPackParam, bCutSection2Right),
    IP_LINE(IPRgbCisPackParam, bCutSection3Left),
    IP_LINE(IPRgbCisPackParam, bCutSection3Right),
};
constexpr ParamLine kMirrorLines[] = {
    IP_LINE(IPMirrorParam, dwPixelPerLine),
    IP_LINE(IPMirrorParam, dwBytePerPixel),
};
constexpr ParamLine kPaddingLines[] = {
    IP_LINE(IPPaddingParam, dwSourceBytesPerLine),
    IP_LINE(IPPaddingParam, dwLeftPaddingBytes),
    IP_LINE(IPPaddingParam, dwRightPaddingBytes),
    IP_LINE(IPPaddingParam, bPaddingValue),
};
constexpr ParamLine kWidthLines[] = {
    IP_LINE(IPWidthParam, dwSrcBytesPerLine),
    IP_LINE(IPWidthParam, dwDstBytesPerLine),
    IP_LINE(IPWidthParam, bPaddingValue),
};

#undef IP_LINE

// The parameter lines of each stage id; ids not here (the software gamma,
// ids without a name) dump none.
struct StageDump {
  uint32_t id;
  std::span<const ParamLine> lines;
};
// Ids without a stage have lines too, so the dump can show any list a model builds, including one
// Create refuses.
constexpr StageDump kStageDumps[] = {
    {IP_COLOR48_TO_COLOR24, kPixelLines},
    {IP_COLOR48_TO_GRAY16, kColorToGrayLines},
    {IP_COLOR48_TO_GRAY8, kColorToGrayLines},
    {IP_COLOR24_TO_COLOR48, kPixelLines},
    {IP_COLOR24_TO_GRAY16, kColorToGrayLines},
    {IP_COLOR24_TO_GRAY8, kColorToGrayLines},
    {IP_GRAY16_TO_COLOR48, kPixelLines},
    {IP_GRAY16_TO_COLOR24, kPixelLines},
    {IP_GRAY16_TO_GRAY8, kPixelLines},
    {IP_GRAY8_TO_COLOR48, kPixelLines},
    {IP_GRAY8_TO_COLOR24, kPixelLines},
    {IP_GRAY8_TO_GRAY16, kPixelLines},
    {IP_GRAY8_TO_LINEART, kThresholdLines},
    {IP_GRAY8_TO_HALFTONE, kHalftoneLines},
    {IP_GRAY8_TO_ERROR_DIFFUSION, kPixelLines},
    {IP_Q5YCC_TO_COLOR24, kYccToRgbLines},
    {IP_COLOR24_TO_Q5YCC, kRgbToYccLines},
    {IP_KP350_COLOR_PACK, kPixelLines},
    {IP_BILINEAR_SCALE, kScaleLines},
    {IP_NEAREST_SCALE, kScaleLines},
    {IP_HIGH_QUALITY_SCALE_UP, kScaleLines},
    {IP_CUT_IMAGE, kCutLines},
    {IP_LINE_DIFFERENCE, kLineDiffLines},
    {IP_MR706_DUPLEX_TO_FACE_DOWN, kDuplexLines},
    {IP_MR706_DUPLEX_TO_FACE_UP, kDuplexLines},
    {IP_BACKGROUND_COLOR_UNPACK, kPixelLines},
    {IP_Q5_SHIFT_BUG, kDuplexLines},
    {IP_ORLET_YCC422_TO_C24, kYccToRgbLines},
    {IP_ORLET_YCC422_TO_TRUEGRAY, kYccToGrayLines},
    {IP_ORLET_CIS_PACK, kCisPackLines},
    {IP_LD8200_RGB_CIS_PACK, kRgbCisPackLines},
    {IP_HORIZONTAL_MIRROR, kMirrorLines},
    {IP_LEFT_RIGHT_PADDING, kPaddingLines},
    {IP_MODIFY_WIDTH, kWidthLines},
    {IP_NO_PROCESSING, kPixelLines},
};

// Read with memcpy because the records are raw bytes at any offset, where a typed pointer read
// could be misaligned.
template <typename Value>
Value FieldAt(const void* param, size_t offset) {
  Value v;
  std::memcpy(&v, static_cast<const uint8_t*>(param) + offset, sizeof v);
  return v;
}

// Ids without an entry, such as IP_SOFTWARE_GAMMA, produce no parameter lines.
void DumpParameters(DumpLines& out, uint32_t id, const void* param) {
  const StageDump* dump = nullptr;
  for (const StageDump& d : kStageDumps)
    if (d.id == id) dump = &d;
  if (!dump) return;
  for (const ParamLine& line : dump->lines) {
    switch (line.kind) {
      case ParamLine::kWord:
        // Printed as int, so a value above INT_MAX shows negative: 0xFFFFFFFF prints -1.
        out.Add(" -> %s : %d", line.name, static_cast<int>(FieldAt<uint32_t>(param, line.offset)));
        break;
      case ParamLine::kByte: out.Add(" -> %s : %d", line.name, FieldAt<uint8_t>(param, line.offset)); break;
      case ParamLine::kReal: out.Add(" -> %s : %.3f", line.name, FieldAt<double>(param, line.offset)); break;
      case ParamLine::kRate:
        // The two words lie 4 bytes apart: a rate of 300 over 600 prints "300/600".
        out.Add(" -> %s : %d/%d", line.name, static_cast<int>(FieldAt<uint32_t>(param, line.offset)),
                static_cast<int>(FieldAt<uint32_t>(param, line.offset + 4)));
        break;
    }
  }
}

}  // namespace

// A null items pointer gives no lines; an unknown id gives a "?" line and no parameters; a null
// param gives the stage line only.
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

// Each line goes through "%s", so a percent sign in a name is not read as a format.
void DumpImageProcessStages(int level, uint32_t count, const IPStageItem* items) {
  for (const std::string& line : FormatImageProcessStages(count, items)) LogMessage(level, "%s", line.c_str());
}
