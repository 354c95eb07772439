// YCC, gamma and sample-layout stages: the scanner's YCC formats to and
// from 24-bit RGB, per-sample tables, and the re-ordering of colour planes
// and contact-sensor segments into interleaved pixels.
#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "stages/IPBits.h"
#include "stages/IPStages.h"

namespace ipstage {

// ---------------------------------------------------------------------------
// YCC to RGB in fixed point, scale 2000.

namespace {

// Every numerator below is divided by this scale, and MakeYccCoefficients multiplies its
// weight-derived factors by it, so a coefficient of 2804 stands for 1.402.
constexpr int kYccScale = 2000;

}  // namespace

// With Kr 0.299, Kg 0.587 and Kb 0.114 the four values come to 2804, -1428.3, -688.3 and 3544,
// stored as 2804, -1428, -688 and 3544. crR and cbB give red and blue from Cr and Cb, and crG and
// cbG give green. On false, c is left untouched.
bool MakeYccCoefficients(double kr, double kg, double kb, YccCoefficients* c) {
  // kg is the only divisor, so only it must be nonzero; the finiteness tests keep NaN and
  // infinities out of the arithmetic and the casts.
  if (!std::isfinite(kr) || !std::isfinite(kg) || !std::isfinite(kb) || kg == 0.0) return false;
  const double v[4] = {(2.0 - 2.0 * kr) * kYccScale, -2.0 * kr * (1.0 - kr) / kg * kYccScale,
                       -2.0 * kb * (1.0 - kb) / kg * kYccScale, (2.0 - 2.0 * kb) * kYccScale};
  for (double x : v) {
    // The bound keeps each value inside int before the truncating casts. It also keeps a product
    // with a chroma value of at most 128 in magnitude, plus the scaled luma, within int.
    if (!std::isfinite(x) || std::fabs(x) > 1.0e6) return false;
  }
  c->crR = static_cast<int>(v[0]);
  c->crG = static_cast<int>(v[1]);
  c->cbG = static_cast<int>(v[2]);
  c->cbB = static_cast<int>(v[3]);
  return true;
}

namespace {

// Used by the scalar path, whose quotients can fall outside 0..255.
inline uint8_t Clamp255(int v) { return static_cast<uint8_t>(v < 0 ? 0 : (v > 255 ? 255 : v)); }

struct Q5YccState : IPStageState {
  YccCoefficients k;
  bool applyGamma = false;
  // Set once at init by QuotientsInRange; the AVX2 path depends on it for both its float division
  // and its 16-bit packing.
  bool quotientsInRange = false;  // the vector path's condition
  // The record's red, green and blue tables, read only when applyGamma is set, each indexed by a
  // sample of 0..255.
  const uint8_t* table[3] = {};
};

// The YCC422 decoder's clamp tables span this range, 1024 entries per colour.
constexpr int kQuotientMin = -384;
constexpr int kQuotientMax = 639;

// Every quotient the coefficients can give lies in -384..639.
bool QuotientsInRange(const YccCoefficients& k) {
  // Each numerator is linear in y, cr and cb, and truncating division by a positive scale keeps
  // order. So the eight corners bound every quotient of all 256 x 256 x 256 inputs. With the
  // 0.299/0.587/0.114 coefficients, red runs from -179 (y 0, cr -128) to 433 (y 255, cr 127).
  for (int y : {0, 255}) {
    for (int cr : {-128, 127}) {
      for (int cb : {-128, 127}) {
        const int q[3] = {(kYccScale * y + k.crR * cr) / kYccScale,
                          (kYccScale * y + k.crG * cr + k.cbG * cb) / kYccScale,
                          (kYccScale * y + k.cbB * cb) / kYccScale};
        for (int v : q) {
          if (v < kQuotientMin || v > kQuotientMax) return false;
        }
      }
    }
  }
  return true;
}

// Shuffle masks that interleave 16 red, 16 green and 16 blue bytes into
// 48 bytes of RGB pixels.
struct InterleaveMasks {
  // Indexed by output vector, source colour and byte.
  uint8_t m[3][3][16];
  constexpr InterleaveMasks() : m() {
    for (int k = 0; k < 3; ++k)
      for (int c = 0; c < 3; ++c)
        for (int i = 0; i < 16; ++i) {
          // o is the byte's place in the 48-byte output: pixel o / 3, colour o % 3. For o = 4 that
          // is pixel 1's green, so m[0][1][4] is 1.
          const int o = 16 * k + i;
          // 0x80 makes the byte shuffle write zero, so ORing the three colours' shuffles fills
          // each byte once.
          m[k][c][i] = static_cast<uint8_t>(o % 3 == c ? o / 3 : 0x80);
        }
  }
};
constexpr InterleaveMasks kInterleave{};

// Shuffle masks that split eight Q5 blocks (48 bytes, three vectors) into
// sixteen pixels' worth of Y of line 0, Y of line 1, Cb and Cr.
struct Q5SplitMasks {
  uint8_t m[4][3][16];
  constexpr Q5SplitMasks() : m() {
    for (int plane = 0; plane < 4; ++plane)
      for (int i = 0; i < 16; ++i) {
        const int block = i / 2, odd = i % 2;
        const int offset = plane == 0 ? 2 * odd : plane == 1 ? 1 + 2 * odd : plane == 2 ? 5 : 4;
        // For plane 0 and i = 5: block 2, odd 1, offset 2, source byte 14. That byte lies in
        // vector 0 at byte 14, and the other two vectors' masks give 0x80 there.
        const int src = 6 * block + offset;
        for (int v = 0; v < 3; ++v) m[plane][v][i] = static_cast<uint8_t>(src / 16 == v ? src % 16 : 0x80);
      }
  }
};
constexpr Q5SplitMasks kQ5Split{};

// Eight quotients (numerator / 2000, truncated toward zero).  With the
// quotients in -384..639 every numerator is exact in single precision and
// lies at least 1/2000 from the next integer unless it is one, so the
// rounded division truncates to the integer quotient.
__attribute__((target("avx2"))) inline __m256i Quotients(__m256i numerator) {
  return _mm256_cvttps_epi32(_mm256_div_ps(_mm256_cvtepi32_ps(numerator), _mm256_set1_ps(2000.0f)));
}

// Sixteen pixels from their Y, Cb and Cr bytes to 48 bytes of RGB, clamped
// by saturation and then through the tables when given.
__attribute__((target("avx2"))) void YccToRgb16(const YccCoefficients& k, const uint8_t* y, const uint8_t* cb,
                                                const uint8_t* cr, uint8_t* rgb, const uint8_t* const* tables) {
  // The bias turns Cb and Cr bytes into -128..127 as YccToRgbPixel does, and Y is scaled by 2000,
  // so each sum is the numerator the scalar path divides.
  const __m256i scale = _mm256_set1_epi32(kYccScale), bias = _mm256_set1_epi32(128);
  const __m256i crR = _mm256_set1_epi32(k.crR), crG = _mm256_set1_epi32(k.crG);
  const __m256i cbG = _mm256_set1_epi32(k.cbG), cbB = _mm256_set1_epi32(k.cbB);
  __m256i q[3][2];
  // Each half converts eight of the sixteen pixels, widened from bytes to 32-bit lanes.
  for (int h = 0; h < 2; ++h) {
    const __m256i Y = _mm256_mullo_epi32(
        _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(y + 8 * h))), scale);
    const __m256i B = _mm256_sub_epi32(
        _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(cb + 8 * h))), bias);
    const __m256i R = _mm256_sub_epi32(
        _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(cr + 8 * h))), bias);
    q[0][h] = Quotients(_mm256_add_epi32(Y, _mm256_mullo_epi32(crR, R)));
    q[1][h] = Quotients(
        _mm256_add_epi32(_mm256_add_epi32(Y, _mm256_mullo_epi32(crG, R)), _mm256_mullo_epi32(cbG, B)));
    q[2][h] = Quotients(_mm256_add_epi32(Y, _mm256_mullo_epi32(cbB, B)));
  }
  // Aligned because the stores and loads of these planes use the aligned forms.
  alignas(16) uint8_t planes[3][16];
  for (int c = 0; c < 3; ++c) {
    // int32 -> int16 -> uint8 with saturation: the clamp to 0..255
    const __m256i words = _mm256_permute4x64_epi64(_mm256_packs_epi32(q[c][0], q[c][1]), 0xD8);
    const __m128i bytes = _mm_packus_epi16(_mm256_castsi256_si128(words), _mm256_extracti128_si256(words, 1));
    _mm_store_si128(reinterpret_cast<__m128i*>(planes[c]), bytes);
    // The lookup follows the clamp, as in the scalar path, so every index is 0..255.
    if (tables) {
      for (int i = 0; i < 16; ++i) planes[c][i] = tables[c][planes[c][i]];
    }
  }
  const __m128i r = _mm_load_si128(reinterpret_cast<const __m128i*>(planes[0]));
  const __m128i g = _mm_load_si128(reinterpret_cast<const __m128i*>(planes[1]));
  const __m128i b = _mm_load_si128(reinterpret_cast<const __m128i*>(planes[2]));
  // Each output vector combines red, green and blue through its own masks; 48 bytes are written,
  // so rgb needs room for sixteen whole pixels.
  for (int j = 0; j < 3; ++j) {
    const auto mask = [&](int c) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(kInterleave.m[j][c])); };
    const __m128i o = _mm_or_si128(_mm_or_si128(_mm_shuffle_epi8(r, mask(0)), _mm_shuffle_epi8(g, mask(1))),
                                   _mm_shuffle_epi8(b, mask(2)));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(rgb + 16 * j), o);
  }
}

// One pixel, per definition: quotients truncated toward zero, clamped, then
// through the record's tables when asked for.
inline void YccToRgbPixel(const Q5YccState& s, int y, int cb, int cr, uint8_t* rgb) {
  // C++ division truncates toward zero, as the vector path's truncating conversion does: -179.456
  // becomes -179, then 0 after the clamp.
  const int r = (kYccScale * y + s.k.crR * (cr - 128)) / kYccScale;
  const int g = (kYccScale * y + s.k.crG * (cr - 128) + s.k.cbG * (cb - 128)) / kYccScale;
  const int b = (kYccScale * y + s.k.cbB * (cb - 128)) / kYccScale;
  rgb[0] = Clamp255(r);
  rgb[1] = Clamp255(g);
  rgb[2] = Clamp255(b);
  if (s.applyGamma) {
    for (int c = 0; c < 3; ++c) rgb[c] = s.table[c][rgb[c]];
  }
}

}  // namespace

namespace {

// Reads 48 bytes, eight whole blocks, and writes 16 bytes to each plane with aligned stores, so
// all four outputs must be 16-byte aligned.
__attribute__((target("avx2"))) void SplitQ5Blocks(const uint8_t* in, uint8_t* y0, uint8_t* y1, uint8_t* cb,
                                                   uint8_t* cr) {
  const __m128i v[3] = {_mm_loadu_si128(reinterpret_cast<const __m128i*>(in)),
                        _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 16)),
                        _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 32))};
  uint8_t* planes[4] = {y0, y1, cb, cr};
  for (int p = 0; p < 4; ++p) {
    __m128i o = _mm_setzero_si128();
    for (int j = 0; j < 3; ++j) {
      o = _mm_or_si128(o, _mm_shuffle_epi8(v[j], _mm_loadu_si128(reinterpret_cast<const __m128i*>(kQ5Split.m[p][j]))));
    }
    _mm_store_si128(reinterpret_cast<__m128i*>(planes[p]), o);
  }
}

}  // namespace

void Q5YccToRgbInit(IPStageContext* ctx) {
  const auto& p = ParamOf<IPYccToRgbParam>(ctx);
  // A pair of lines is Pixel / 2 blocks: fewer than two pixels make none,
  // and an odd last pixel has no block while its output line would need
  // more than twice the input.
  if (p.Pixel < 2 || p.Pixel % 2 != 0) return Fail(ctx, HX_ERR_PARAMETER);
  auto* s = MakeState<Q5YccState>(ctx);
  if (!s) return;
  if (!MakeYccCoefficients(p.fYCCRPart, p.fYCCGPart, p.fYCCBPart, &s->k)) return Fail(ctx, HX_ERR_PARAMETER);
  s->applyGamma = p.blApplyGamma != 0;
  // Computed once, so the process loop only tests a flag.
  s->quotientsInRange = QuotientsInRange(s->k);
  s->table[0] = p.bRedTable;
  s->table[1] = p.bGreenTable;
  s->table[2] = p.bBlueTable;
}

// Each pair of input lines is Pixel / 2 six-byte blocks packed back to back and gives two lines of
// Pixel RGB pixels. With Pixel 4, a 12-byte pair becomes two 12-byte lines, hence an output of
// twice the input.
void Q5YccToRgbProcess(IPStageContext* ctx) {
  const auto& s = *StateOf<Q5YccState>(ctx);
  const size_t width = ParamOf<IPYccToRgbParam>(ctx).Pixel;
  const size_t blocks = width / 2;
  const size_t inLine = blocks * 3;
  // inLine is one line's share of a pair; pairs counts whole pairs only.
  const size_t pairs = ctx->inLen / inLine / 2;
  // Sized from inLen itself, so a trailing partial pair still has room after the converted lines.
  if (!BeginOutput(ctx, 2 * ctx->inLen)) return;
  uint8_t* out = ctx->out;
  const size_t outLine = width * 3;
  // Outside the range the float quotients and the 16-bit pack could differ from the scalar
  // results, so those coefficients take only the scalar loop.
  const bool fast = (ctx->cpuFlags & IP_CPU_AVX2) && s.quotientsInRange;
  for (size_t pair = 0; pair < pairs; ++pair) {
    const uint8_t* in = ctx->in + pair * 2 * inLine;
    uint8_t* line0 = out + pair * 2 * outLine;
    uint8_t* line1 = line0 + outLine;
    size_t b = 0;
    if (fast) {
      // Eight blocks give sixteen pixels of each line.
      alignas(16) uint8_t y0[16], y1[16], cb[16], cr[16];
      // Eight blocks read 48 input bytes and write 48 bytes of each output line, from pixel 2b on.
      for (; b + 8 <= blocks; b += 8) {
        SplitQ5Blocks(in + 6 * b, y0, y1, cb, cr);
        YccToRgb16(s.k, y0, cb, cr, line0 + 6 * b, s.applyGamma ? s.table : nullptr);
        YccToRgb16(s.k, y1, cb, cr, line1 + 6 * b, s.applyGamma ? s.table : nullptr);
      }
    }
    // Finishes the fewer than eight blocks the vector loop left, or every block when it was not
    // taken.
    for (; b < blocks; ++b) {
      const uint8_t* blk = in + 6 * b;
      const int cr = blk[4], cb = blk[5];
      YccToRgbPixel(s, blk[0], cb, cr, line0 + 6 * b);
      YccToRgbPixel(s, blk[2], cb, cr, line0 + 6 * b + 3);
      YccToRgbPixel(s, blk[1], cb, cr, line1 + 6 * b);
      YccToRgbPixel(s, blk[3], cb, cr, line1 + 6 * b + 3);
    }
  }
  // An odd last line stays unconverted.
  ClearTail(out, pairs * 2 * outLine, ctx->outLen);
}

// ---------------------------------------------------------------------------
// Orlet YCC422 to C24: lookup tables in place of the per-pixel clamping.

namespace {

// Per-byte lookups for the scaled luma and the centred chroma, and per-colour tables that turn a
// quotient straight into the output byte.
struct Ycc422State : IPStageState {
  YccCoefficients k;
  int luma[256];
  int chroma[256];
  // Entry q + 384 holds quotient q clamped to 0..255 and, with gamma, passed through the record's
  // table.
  uint8_t clamp[3][kQuotientMax - kQuotientMin + 1];
  bool applyGamma = false;
  // These point at the entries of quotients 0..255, so YccToRgb16's lookup after its own
  // saturation gives the scalar path's byte.
  const uint8_t* gamma[3] = {};  // the 0..255 part of the clamp tables
};

}  // namespace

void Ycc422ToRgbInit(IPStageContext* ctx) {
  const auto& p = ParamOf<IPYccToRgbParam>(ctx);
  if (p.Pixel == 0) return Fail(ctx, HX_ERR_PARAMETER);
  auto* s = MakeState<Ycc422State>(ctx);
  if (!s) return;
  // Required for the scalar loop too: it indexes the clamp tables by the quotient, and the check
  // makes every quotient a valid index.
  if (!MakeYccCoefficients(p.fYCCRPart, p.fYCCGPart, p.fYCCBPart, &s->k) || !QuotientsInRange(s->k)) {
    return Fail(ctx, HX_ERR_PARAMETER);
  }
  // The terms YccToRgbPixel computes per pixel, looked up instead.
  for (int j = 0; j < 256; ++j) {
    s->luma[j] = kYccScale * j;
    s->chroma[j] = j - 128;
  }
  const uint8_t* tables[3] = {p.bRedTable, p.bGreenTable, p.bBlueTable};
  for (int c = 0; c < 3; ++c) {
    for (int q = kQuotientMin; q <= kQuotientMax; ++q) {
      const int v = q < 0 ? 0 : (q > 255 ? 255 : q);
      // Without gamma the record's tables are never read.
      s->clamp[c][q - kQuotientMin] = p.blApplyGamma ? tables[c][v] : static_cast<uint8_t>(v);
    }
    s->gamma[c] = &s->clamp[c][-kQuotientMin];
  }
  s->applyGamma = p.blApplyGamma != 0;
}

void Ycc422ToRgbProcess(IPStageContext* ctx) {
  const auto& s = *StateOf<Ycc422State>(ctx);
  const size_t width = ParamOf<IPYccToRgbParam>(ctx).Pixel;
  const size_t pairs = ctx->inLen / (4 * width);
  if (!BeginOutput(ctx, ctx->inLen * 3 / 2)) return;
  // Offset by 384 so the signed quotient indexes directly; red[-384] is the table's first entry.
  const uint8_t* red = s.clamp[0] - kQuotientMin;
  const uint8_t* green = s.clamp[1] - kQuotientMin;
  const uint8_t* blue = s.clamp[2] - kQuotientMin;
  // No range flag is tested: init refused coefficients outside the range.
  const bool fast = (ctx->cpuFlags & IP_CPU_AVX2) != 0;
  for (size_t pair = 0; pair < pairs; ++pair) {
    const uint8_t* y0 = ctx->in + pair * 4 * width;
    const uint8_t* y1 = y0 + width;
    const uint8_t* cbPlane = y1 + width;
    const uint8_t* crPlane = cbPlane + width;
    uint8_t* out0 = ctx->out + pair * 6 * width;
    uint8_t* out1 = out0 + 3 * width;
    size_t x = 0;
    if (fast) {
      for (; x + 16 <= width; x += 16) {
        YccToRgb16(s.k, y0 + x, cbPlane + x, crPlane + x, out0 + 3 * x, s.applyGamma ? s.gamma : nullptr);
        YccToRgb16(s.k, y1 + x, cbPlane + x, crPlane + x, out1 + 3 * x, s.applyGamma ? s.gamma : nullptr);
      }
    }
    // rPart, gPart and bPart depend only on the column's chroma and serve both lines.
    for (; x < width; ++x) {
      const int cr = s.chroma[crPlane[x]];
      const int cb = s.chroma[cbPlane[x]];
      const int rPart = s.k.crR * cr;
      const int gPart = s.k.crG * cr + s.k.cbG * cb;
      const int bPart = s.k.cbB * cb;
      const int l0 = s.luma[y0[x]], l1 = s.luma[y1[x]];
      out0[3 * x] = red[(l0 + rPart) / kYccScale];
      out0[3 * x + 1] = green[(l0 + gPart) / kYccScale];
      out0[3 * x + 2] = blue[(l0 + bPart) / kYccScale];
      out1[3 * x] = red[(l1 + rPart) / kYccScale];
      out1[3 * x + 1] = green[(l1 + gPart) / kYccScale];
      out1[3 * x + 2] = blue[(l1 + bPart) / kYccScale];
    }
  }
  ClearTail(ctx->out, pairs * 6 * width, ctx->outLen);
}

// ---------------------------------------------------------------------------
// Color 24 to Q5 YCC (4:2:0).

namespace {

// The record's weights, kept as doubles so both paths do the same double arithmetic.
struct RgbToYccState : IPStageState {
  double kr = 0, kg = 0, kb = 0;
};

// Chroma of one pixel as the integer the block averages.
inline int ChromaOf(double sample, double y, double divisor) {
  // The clamp keeps the conversion to int defined for any finite value.
  const double v = (sample - y) / divisor - 128.0;
  return static_cast<int>(std::clamp(v, -1.0e6, 1.0e6));
}

// Y, Cr and Cb of four pixels in a row, as the per-pixel definition gives
// them: the same double operations in the same order.
__attribute__((target("avx2"))) void YccOf4(const RgbToYccState& s, const uint8_t* px, int* y, int* cr, int* cb) {
  // Twelve bytes as an 8-byte and a 4-byte load (no load past them), spread
  // to 32-bit lanes per colour.
  int32_t tail;
  // Loading exactly twelve bytes keeps the last group of a line from reading past it.
  std::memcpy(&tail, px + 8, 4);
  const __m128i v = _mm_insert_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(px)), tail, 2);
  const __m256d r = _mm256_cvtepi32_pd(_mm_shuffle_epi8(v, _mm_setr_epi32(0xFFFFFF00, 0xFFFFFF03, 0xFFFFFF06, 0xFFFFFF09)));
  const __m256d g = _mm256_cvtepi32_pd(_mm_shuffle_epi8(v, _mm_setr_epi32(0xFFFFFF01, 0xFFFFFF04, 0xFFFFFF07, 0xFFFFFF0A)));
  const __m256d b = _mm256_cvtepi32_pd(_mm_shuffle_epi8(v, _mm_setr_epi32(0xFFFFFF02, 0xFFFFFF05, 0xFFFFFF08, 0xFFFFFF0B)));
  // kr*r + kg*g, then + kb*b: the scalar expression's order, so the doubles agree bit for bit.
  const __m256d luma = _mm256_add_pd(_mm256_add_pd(_mm256_mul_pd(_mm256_set1_pd(s.kr), r),
                                                   _mm256_mul_pd(_mm256_set1_pd(s.kg), g)),
                                     _mm256_mul_pd(_mm256_set1_pd(s.kb), b));
  const __m256d lo = _mm256_set1_pd(-1.0e6), hi = _mm256_set1_pd(1.0e6), zero = _mm256_setzero_pd();
  const __m256d centre = _mm256_set1_pd(128.0);
  // Clamped to 0..255 and truncated, as std::clamp and the uint8_t cast do in the scalar loop.
  const __m256d yc = _mm256_min_pd(_mm256_max_pd(luma, zero), _mm256_set1_pd(255.0));
  // Chroma uses the unclamped luma, as ChromaOf does, then the ±1e6 clamp and a truncating
  // conversion.
  const __m256d crv = _mm256_sub_pd(_mm256_div_pd(_mm256_sub_pd(r, luma), _mm256_set1_pd(2.0 - 2.0 * s.kr)), centre);
  const __m256d cbv = _mm256_sub_pd(_mm256_div_pd(_mm256_sub_pd(b, luma), _mm256_set1_pd(2.0 - 2.0 * s.kb)), centre);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(y), _mm256_cvttpd_epi32(yc));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(cr), _mm256_cvttpd_epi32(_mm256_min_pd(_mm256_max_pd(crv, lo), hi)));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(cb), _mm256_cvttpd_epi32(_mm256_min_pd(_mm256_max_pd(cbv, lo), hi)));
}

}  // namespace

void RgbToQ5YccInit(IPStageContext* ctx) {
  const auto& p = ParamOf<IPRgbToYccParam>(ctx);
  if (p.Pixel < 2) return Fail(ctx, HX_ERR_PARAMETER);
  // A red or blue weight of exactly 1 makes its chroma divisor 2 - 2k zero; Kg is never a divisor
  // here.
  if (!std::isfinite(p.fYCCRPart) || !std::isfinite(p.fYCCGPart) || !std::isfinite(p.fYCCBPart) ||
      p.fYCCRPart == 1.0 || p.fYCCBPart == 1.0) {
    return Fail(ctx, HX_ERR_PARAMETER);
  }
  auto* s = MakeState<RgbToYccState>(ctx);
  if (!s) return;
  s->kr = p.fYCCRPart;
  s->kg = p.fYCCGPart;
  s->kb = p.fYCCBPart;
}

void RgbToQ5YccProcess(IPStageContext* ctx) {
  const auto& s = *StateOf<RgbToYccState>(ctx);
  const size_t width = ParamOf<IPRgbToYccParam>(ctx).Pixel;
  const size_t inLine = 3 * width;
  const size_t pairs = ctx->inLen / inLine / 2;
  if (!BeginOutput(ctx, ctx->inLen / 2)) return;
  const size_t blocks = width / 2;
  const double crDiv = 2.0 - 2.0 * s.kr;
  const double cbDiv = 2.0 - 2.0 * s.kb;
  const bool fast = (ctx->cpuFlags & IP_CPU_AVX2) != 0;
  for (size_t pair = 0; pair < pairs; ++pair) {
    const uint8_t* line[2] = {ctx->in + pair * 2 * inLine, ctx->in + pair * 2 * inLine + inLine};
    // The blocks of consecutive pairs are written back to back.
    uint8_t* out = ctx->out + pair * blocks * 6;
    size_t b = 0;
    if (fast) {
      // Four blocks: eight pixels of each line.
      for (; b + 4 <= blocks; b += 4) {
        int y[2][8], cr[2][8], cb[2][8];
        for (int l = 0; l < 2; ++l) {
          // Two calls cover pixels 2b..2b+7 of the line, 24 bytes, 12 per call.
          YccOf4(s, line[l] + 6 * b, y[l], cr[l], cb[l]);
          YccOf4(s, line[l] + 6 * b + 12, y[l] + 4, cr[l] + 4, cb[l] + 4);
        }
        for (int j = 0; j < 4; ++j) {
          uint8_t* o = out + 6 * (b + j);
          o[0] = static_cast<uint8_t>(y[0][2 * j]);
          o[1] = static_cast<uint8_t>(y[1][2 * j]);
          o[2] = static_cast<uint8_t>(y[0][2 * j + 1]);
          o[3] = static_cast<uint8_t>(y[1][2 * j + 1]);
          // The int sum is divided with truncation toward zero, and the uint8_t cast keeps it
          // modulo 256, as in the scalar loop: a sum of -6 gives -1, stored as 255.
          o[4] = static_cast<uint8_t>((cr[0][2 * j] + cr[0][2 * j + 1] + cr[1][2 * j] + cr[1][2 * j + 1]) / 4);
          o[5] = static_cast<uint8_t>((cb[0][2 * j] + cb[0][2 * j + 1] + cb[1][2 * j] + cb[1][2 * j + 1]) / 4);
        }
      }
    }
    for (; b < blocks; ++b) {
      uint8_t ys[2][2];
      int crSum = 0, cbSum = 0;
      for (int l = 0; l < 2; ++l) {
        for (int k = 0; k < 2; ++k) {
          const uint8_t* px = line[l] + 3 * (2 * b + k);
          // y stays unclamped for the chroma; only the stored luma byte is clamped.
          const double y = s.kr * px[0] + s.kg * px[1] + s.kb * px[2];
          ys[l][k] = static_cast<uint8_t>(std::clamp(y, 0.0, 255.0));
          crSum += ChromaOf(px[0], y, crDiv);
          cbSum += ChromaOf(px[2], y, cbDiv);
        }
      }
      uint8_t* o = out + 6 * b;
      o[0] = ys[0][0];
      o[1] = ys[1][0];
      o[2] = ys[0][1];
      o[3] = ys[1][1];
      o[4] = static_cast<uint8_t>(crSum / 4);
      o[5] = static_cast<uint8_t>(cbSum / 4);
    }
  }
  ClearTail(ctx->out, pairs * blocks * 6, ctx->outLen);
}

// ---------------------------------------------------------------------------
// Orlet YCC422 to TrueGray: the two luma planes of a pair of lines.

void Ycc422ToGrayInit(IPStageContext* ctx) {
  // Pixel is the plane width; zero would make the process loop divide by zero.
  if (ParamOf<IPYccToGrayParam>(ctx).Pixel == 0) Fail(ctx, HX_ERR_PARAMETER);
}

// Only the first 2 * Pixel bytes of each 4 * Pixel pair are output, the two luma planes, so the
// output is half the input and the chroma is dropped.
void Ycc422ToGrayProcess(IPStageContext* ctx) {
  const auto& p = ParamOf<IPYccToGrayParam>(ctx);
  const size_t width = p.Pixel;
  const size_t pairs = ctx->inLen / (4 * width);
  if (!BeginOutput(ctx, ctx->inLen / 2)) return;
  for (size_t pair = 0; pair < pairs; ++pair) {
    const uint8_t* in = ctx->in + pair * 4 * width;
    uint8_t* out = ctx->out + pair * 2 * width;
    // With gamma every luma byte goes through the record's one table.
    if (p.blApplyGamma) {
      for (size_t i = 0; i < 2 * width; ++i) out[i] = p.bTable[in[i]];
    } else {
      std::memcpy(out, in, 2 * width);
    }
  }
  ClearTail(ctx->out, pairs * 2 * width, ctx->outLen);
}

// ---------------------------------------------------------------------------
// KP350 Color Pack and Background Color Unpack: three planes per line and
// interleaved pixels.

void PixelCheckInit(IPStageContext* ctx) {
  // Shared by Color Pack and Color Unpack, whose process loops divide by Pixel.
  if (ParamOf<IPPixelParam>(ctx).Pixel == 0) Fail(ctx, HX_ERR_PARAMETER);
}

// Each line is three planes of Pixel bytes one after another; the output interleaves them into
// Pixel three-byte pixels of the same total size. ColorUnpackProcess undoes it.
void ColorPackProcess(IPStageContext* ctx) {
  const size_t width = ParamOf<IPPixelParam>(ctx).Pixel;
  // Equal to inLen / (3 * width): whole lines only.
  const size_t lines = ctx->inLen / width / 3;
  if (!BeginOutput(ctx, ctx->inLen)) return;
  for (size_t line = 0; line < lines; ++line) {
    const uint8_t* p0 = ctx->in + line * 3 * width;
    const uint8_t* p1 = p0 + width;
    const uint8_t* p2 = p1 + width;
    uint8_t* out = ctx->out + line * 3 * width;
    for (size_t x = 0; x < width; ++x) {
      out[3 * x] = p0[x];
      out[3 * x + 1] = p1[x];
      out[3 * x + 2] = p2[x];
    }
  }
  ClearTail(ctx->out, lines * 3 * width, ctx->outLen);
}

// Each pixel's first, second and third bytes go to planes 0, 1 and 2 of its line.
void ColorUnpackProcess(IPStageContext* ctx) {
  const size_t width = ParamOf<IPPixelParam>(ctx).Pixel;
  const size_t lines = ctx->inLen / (3 * width);
  if (!BeginOutput(ctx, ctx->inLen)) return;
  for (size_t line = 0; line < lines; ++line) {
    const uint8_t* in = ctx->in + line * 3 * width;
    uint8_t* p0 = ctx->out + line * 3 * width;
    uint8_t* p1 = p0 + width;
    uint8_t* p2 = p1 + width;
    for (size_t x = 0; x < width; ++x) {
      p0[x] = in[3 * x];
      p1[x] = in[3 * x + 1];
      p2[x] = in[3 * x + 2];
    }
  }
  ClearTail(ctx->out, lines * 3 * width, ctx->outLen);
}

// ---------------------------------------------------------------------------
// Software gamma: one table per sample of a pixel.

void GammaInit(IPStageContext* ctx) {
  // The pixel count is checked because the process loop divides by the line's bytes.
  const auto& p = ParamOf<IPGammaParam>(ctx);
  // Three tables: a fourth sample would index past them.
  if (p.dwSamplesPerPixel == 0 || p.dwSamplesPerPixel > 3 || p.dwPixelPerLine == 0) {
    Fail(ctx, HX_ERR_PARAMETER);
  }
}

void GammaProcess(IPStageContext* ctx) {
  const auto& p = ParamOf<IPGammaParam>(ctx);
  const size_t spp = p.dwSamplesPerPixel;
  const size_t lineBytes = spp * p.dwPixelPerLine;
  // Whole lines only: with 3 samples and 100 pixels a line is 300 bytes, so an inLen of 1000 maps
  // 900 bytes and hands the last 100 to ClearTail.
  const size_t bytes = ctx->inLen / lineBytes * lineBytes;
  if (!BeginOutput(ctx, ctx->inLen)) return;
  const uint8_t* in = ctx->in;
  uint8_t* out = ctx->out;
  // Sample i of a pixel always takes table i; GammaInit limits spp to 1..3.
  if (spp == 1) {
    for (size_t i = 0; i < bytes; ++i) out[i] = p.bTable[0][in[i]];
  } else if (spp == 2) {
    for (size_t i = 0; i < bytes; i += 2) {
      out[i] = p.bTable[0][in[i]];
      out[i + 1] = p.bTable[1][in[i + 1]];
    }
  } else {
    for (size_t i = 0; i < bytes; i += 3) {
      out[i] = p.bTable[0][in[i]];
      out[i + 1] = p.bTable[1][in[i + 1]];
      out[i + 2] = p.bTable[2][in[i + 2]];
    }
  }
  ClearTail(out, bytes, ctx->outLen);
}

// ---------------------------------------------------------------------------
// Contact-sensor packs: a map of raw byte offsets in output order.

namespace {

struct PixelMapState : IPStageState {
  // Entry j is the raw byte that output byte j of a full line takes; PackThroughMap reads a window
  // of it per line.
  std::vector<uint32_t> map;  // raw byte offsets, 32-bit so large pixels fit
  // Process counts whole lines by it, so leftover bytes of a packet give no output.
  size_t rawLine = 0;         // bytes of one raw line
};

// Mirrors a map pixel by pixel; the bytes of a pixel keep their order.
void MirrorMap(std::vector<uint32_t>& map, size_t pixelBytes) {
  // Only whole pixels move; with an odd count the middle pixel stays. Both inits build maps of
  // whole pixels, so no bytes are left over.
  const size_t pixels = map.size() / pixelBytes;
  for (size_t i = 0; i < pixels / 2; ++i) {
    std::swap_ranges(map.begin() + i * pixelBytes, map.begin() + (i + 1) * pixelBytes,
                     map.begin() + (pixels - 1 - i) * pixelBytes);
  }
}

// Output lines of `pixels` x `pixelBytes` bytes through the map from pixel
// `left`; map entries past its end give 0xFF.
void PackThroughMap(IPStageContext* ctx, const PixelMapState& s, size_t left, size_t pixels, size_t pixelBytes) {
  // With a map of 100 entries, left 45, pixels 10 and 2 bytes each: first 90, outLine 20, mapped
  // 10, and the last 10 bytes of each line are 0xFF.
  const size_t lines = ctx->inLen / s.rawLine;
  const size_t outLine = pixels * pixelBytes;
  if (!BeginOutput(ctx, lines * outLine)) return;
  const size_t first = left * pixelBytes;
  // A window starting at or past the map's end maps nothing. The map is shorter than the raw line
  // when RgbCisPackInit cuts pixels.
  const size_t mapped = first < s.map.size() ? std::min(outLine, s.map.size() - first) : 0;
  for (size_t line = 0; line < lines; ++line) {
    const uint8_t* in = ctx->in + line * s.rawLine;
    uint8_t* out = ctx->out + line * outLine;
    const uint32_t* map = s.map.data() + first;
    for (size_t j = 0; j < mapped; ++j) out[j] = in[map[j]];
    std::memset(out + mapped, 0xFF, outLine - mapped);
  }
}

}  // namespace

// Raw pixel 3k + j is pixel k of segment j. The map lists segment 0's pixels, then segment 1's,
// then segment 2's, each pixel's bytes in order. With pixelSize 1, map[0] is 0, map[1] is 3 and
// map[segment] is 1.
void CisPackInit(IPStageContext* ctx) {
  const auto& p = ParamOf<IPCisPackParam>(ctx);
  const uint64_t segment = p.dwResolution == 600 ? 1720 : 860;
  const uint64_t pixelSize = p.dwPixelSize;
  // The raw line and every offset in it must fit the map's 32-bit entries,
  // and the output pixels must lie inside the map.
  if (pixelSize == 0 || 3 * segment * pixelSize > 0xFFFFFFFFu ||
      uint64_t{p.dwLeft} + p.dwPixels > 3 * segment) {
    return Fail(ctx, HX_ERR_PARAMETER);
  }
  auto* s = MakeState<PixelMapState>(ctx);
  if (!s) return;
  s->rawLine = 3 * segment * pixelSize;
  Guarded(ctx, [&] {
    // One entry per raw byte: the map covers the whole raw line.
    s->map.resize(s->rawLine);
    size_t i = 0;
    for (uint64_t j = 0; j < 3; ++j)
      for (uint64_t k = 0; k < segment; ++k)
        for (uint64_t l = 0; l < pixelSize; ++l) s->map[i++] = static_cast<uint32_t>((3 * k + j) * pixelSize + l);
    // Reversed before any window is taken, so dwLeft counts from the mirrored start.
    if (p.blReverse) MirrorMap(s->map, pixelSize);
  });
}

void CisPackProcess(IPStageContext* ctx) {
  const auto& p = ParamOf<IPCisPackParam>(ctx);
  PackThroughMap(ctx, *StateOf<PixelMapState>(ctx), p.dwLeft, p.dwPixels, p.dwPixelSize);
}

// The raw line holds pixelBytes planes of 4 * perSection bytes; in each plane the four sections
// alternate, so position m of section s is byte 4m + s. Byte k of that pixel lies k planes further
// on; with perSection 10 and 2 bytes per pixel, section 1's first pixel is bytes 1 and 41.
void RgbCisPackInit(IPStageContext* ctx) {
  const auto& p = ParamOf<IPRgbCisPackParam>(ctx);
  const uint64_t perSection = p.dwPixelsPerSection;
  const uint64_t pixelBytes = p.dwBytesPerPixel;
  if (perSection == 0 || pixelBytes == 0 || 4 * perSection * pixelBytes > 0xFFFFFFFFu ||
      uint64_t{p.dwLeft} + p.dwPixels > 4 * perSection) {
    return Fail(ctx, HX_ERR_PARAMETER);
  }
  // Pixels dropped from the left and right end of each section, looked up by section number.
  const uint8_t cuts[4][2] = {{p.bCutSection0Left, p.bCutSection0Right},
                              {p.bCutSection1Left, p.bCutSection1Right},
                              {p.bCutSection2Left, p.bCutSection2Right},
                              {p.bCutSection3Left, p.bCutSection3Right}};
  uint8_t order[4] = {0, 1, 2, 3};
  // Without this flag the record gives the sections' output order; repeated numbers are not
  // refused, so a section can appear twice.
  if (!p.blNotReorderSection) std::memcpy(order, p.bSectionOrder, 4);
  for (int n = 0; n < 4; ++n) {
    // Cuts wider than a section, or a section that does not exist, would
    // address outside the raw line.
    if (order[n] > 3) return Fail(ctx, HX_ERR_PARAMETER);
    // All four sections' cuts are checked, since n covers them all, even sections the order leaves
    // out; this keeps perSection - right at or above left.
    if (!p.blNotCutUnUsedPixels && uint64_t{cuts[n][0]} + cuts[n][1] > perSection) {
      return Fail(ctx, HX_ERR_PARAMETER);
    }
  }
  auto* s = MakeState<PixelMapState>(ctx);
  if (!s) return;
  s->rawLine = 4 * perSection * pixelBytes;
  Guarded(ctx, [&] {
    // Cuts only remove entries, so the raw line's size bounds the map.
    s->map.reserve(s->rawLine);
    for (int n = 0; n < 4; ++n) {
      const uint32_t sec = order[n];
      const uint64_t left = p.blNotCutUnUsedPixels ? 0 : cuts[sec][0];
      const uint64_t right = p.blNotCutUnUsedPixels ? 0 : cuts[sec][1];
      // Sections follow the order, each from its left cut up to perSection minus its right cut,
      // each pixel's bytes together.
      for (uint64_t m = left; m < perSection - right; ++m)
        for (uint64_t k = 0; k < pixelBytes; ++k)
          s->map.push_back(static_cast<uint32_t>((4 * m + sec) + k * 4 * perSection));
    }
    if (p.blReverse) MirrorMap(s->map, pixelBytes);
  });
}

void RgbCisPackProcess(IPStageContext* ctx) {
  const auto& p = ParamOf<IPRgbCisPackParam>(ctx);
  PackThroughMap(ctx, *StateOf<PixelMapState>(ctx), p.dwLeft, p.dwPixels, p.dwBytesPerPixel);
}

}  // namespace ipstage
