// The stage operations of the stage table, and the helpers they share.
// Each process operation reads ctx->in / ctx->inLen, sizes its output with
// EnsureOutput and sets ctx->outLen; a failing init sets ctx->error.
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>

#include "CImageProcess.h"

namespace ipstage {

template <typename Param>
inline const Param& ParamOf(const IPStageContext* ctx) {
  return *static_cast<const Param*>(ctx->param);
}

template <typename State>
inline State* StateOf(IPStageContext* ctx) {
  return static_cast<State*>(ctx->state.get());
}

// Marks a stage's error; the first one stays.
inline void Fail(IPStageContext* ctx, int code) {
  if (ctx->error == 0) ctx->error = code;
}

// Creates the stage's state, or marks the memory error.
template <typename State>
inline State* MakeState(IPStageContext* ctx) {
  State* state = new (std::nothrow) State();
  if (!state) {
    Fail(ctx, HX_ERR_MEMORY);
    return nullptr;
  }
  ctx->state.reset(state);
  return state;
}

// Output of `len` bytes; on success outLen is set to len.
inline bool BeginOutput(IPStageContext* ctx, size_t len) {
  if (!EnsureOutput(ctx, len)) return false;
  ctx->outLen = len;
  return true;
}

// Runs f, turning an allocation failure inside it into the memory error.
template <typename F>
inline void Guarded(IPStageContext* ctx, F&& f) {
  try {
    f();
  } catch (const std::bad_alloc&) {
    Fail(ctx, HX_ERR_MEMORY);
  }
}

// Built-in halftone matrix `index` (8 x 8 thresholds, row by row); any
// index above 15 selects pattern 0.
const uint8_t* HalftonePattern(unsigned index);

// The fixed-point YCC coefficients (scale 2000) from the luma weights Kr,
// Kg, Kb, each truncated toward zero; false when the weights give no usable
// numbers.
struct YccCoefficients {
  int crR = 0, crG = 0, cbG = 0, cbB = 0;
};
bool MakeYccCoefficients(double kr, double kg, double kb, YccCoefficients* c);

// Depth, gray and bi-level conversion.
void DuplicateBytesProcess(IPStageContext* ctx);  // 4 and 12
void ColorToGrayInit(IPStageContext* ctx);        // 5 and 6
void ColorToGray16Process(IPStageContext* ctx);
void ColorToGray8Process(IPStageContext* ctx);
void LineartProcess(IPStageContext* ctx);
void HalftoneInit(IPStageContext* ctx);
void HalftoneReset(IPStageContext* ctx);
void HalftoneProcess(IPStageContext* ctx);
void ErrorDiffusionInit(IPStageContext* ctx);
void ErrorDiffusionReset(IPStageContext* ctx);
void ErrorDiffusionProcess(IPStageContext* ctx);
void ErrorDiffusionFree(IPStageContext* ctx);

// YCC, gamma and sample layout.
void Q5YccToRgbInit(IPStageContext* ctx);
void Q5YccToRgbProcess(IPStageContext* ctx);
void RgbToQ5YccInit(IPStageContext* ctx);
void RgbToQ5YccProcess(IPStageContext* ctx);
void PixelCheckInit(IPStageContext* ctx);  // 18, 26: Pixel must not be 0
void ColorPackProcess(IPStageContext* ctx);
void ColorUnpackProcess(IPStageContext* ctx);
void GammaInit(IPStageContext* ctx);
void GammaProcess(IPStageContext* ctx);
void Ycc422ToRgbInit(IPStageContext* ctx);
void Ycc422ToRgbProcess(IPStageContext* ctx);
void Ycc422ToGrayInit(IPStageContext* ctx);
void Ycc422ToGrayProcess(IPStageContext* ctx);
void CisPackInit(IPStageContext* ctx);
void CisPackProcess(IPStageContext* ctx);
void RgbCisPackInit(IPStageContext* ctx);
void RgbCisPackProcess(IPStageContext* ctx);

// Scaling, cropping and line geometry.
void BilinearInit(IPStageContext* ctx);
void BilinearReset(IPStageContext* ctx);
void BilinearProcess(IPStageContext* ctx);
void BilinearFree(IPStageContext* ctx);
void NearestInit(IPStageContext* ctx);
void NearestReset(IPStageContext* ctx);
void NearestProcess(IPStageContext* ctx);
void NearestFree(IPStageContext* ctx);
void HighQualityInit(IPStageContext* ctx);
void HighQualityProcess(IPStageContext* ctx);
void CutInit(IPStageContext* ctx);
void CutReset(IPStageContext* ctx);
void CutProcess(IPStageContext* ctx);
void CutFree(IPStageContext* ctx);
void LineDiffInit(IPStageContext* ctx);
void LineDiffReset(IPStageContext* ctx);
void LineDiffProcess(IPStageContext* ctx);
void LineDiffFree(IPStageContext* ctx);
void MirrorInit(IPStageContext* ctx);
void MirrorProcess(IPStageContext* ctx);
void PaddingInit(IPStageContext* ctx);
void PaddingProcess(IPStageContext* ctx);
void WidthInit(IPStageContext* ctx);
void WidthProcess(IPStageContext* ctx);
void CopyProcess(IPStageContext* ctx);

}  // namespace ipstage
