// Parameter records of the image-process stages.
//
// The scanner model fills one record per stage of a stage list; the pipeline
// copies it (the stage table's size in bytes) when it is created.  The
// records are packed, with their padding written out, so that the sizes the
// stage table gives are the sizes of these structures on every compiler.
#pragma once

#include <cstdint>

#pragma pack(push, 1)

// Color 24 to Color 48 (4), Gray 8 to Gray 16 (12), Gray 8 to Error
// Diffusion (15), KP350 Color Pack (18), Background Color Unpack (26) and
// No Processing (0xFFFE); the dump also shows it for 1 and 7 to 11.
struct IPPixelParam {
  uint32_t Pixel;  // pixels per line
};
static_assert(sizeof(IPPixelParam) == 4);

// Color 24 to Gray 16 (5) and Color 24 to Gray 8 (6).
struct IPColorToGrayParam {
  uint32_t Pixel;
  uint32_t reserved0;
  double CofficientR;  // weight of the first sample of a pixel
  double CofficientG;  // second
  double CofficientB;  // third
  uint8_t ColorFilter;  // 0 weighs the three samples; 1, 2, 3 take one alone
  uint8_t reserved1[7];
};
static_assert(sizeof(IPColorToGrayParam) == 40);

// Gray 8 to Lineart (13).
struct IPThresholdParam {
  uint32_t Pixel;
  uint8_t bThreshold;  // a sample above it is white (bit 0)
  uint8_t reserved[3];
};
static_assert(sizeof(IPThresholdParam) == 8);

// Gray 8 to Halftone (14).
struct IPHalftoneParam {
  uint32_t Pixel;
  uint8_t blCustomHalftoneTable;
  uint8_t bTableIndex;  // built-in pattern 0 to 15; any other value is 0
  uint8_t bCustomTable[64];  // 8 rows of 8 thresholds
  uint8_t reserved[2];
};
static_assert(sizeof(IPHalftoneParam) == 72);

// Q5 YCC to Color 24 (16) and Orlet YCC422 to C24 (29).
struct IPYccToRgbParam {
  uint32_t Pixel;
  uint32_t reserved0;
  double fYCCRPart;  // luma weights Kr, Kg, Kb
  double fYCCGPart;
  double fYCCBPart;
  uint8_t blApplyGamma;
  uint8_t bUnusedTable[256];
  uint8_t bRedTable[256];
  uint8_t bGreenTable[256];
  uint8_t bBlueTable[256];
  uint8_t reserved1[7];
};
static_assert(sizeof(IPYccToRgbParam) == 1064);

// Color 24 to Q5 YCC (17).
struct IPRgbToYccParam {
  uint32_t Pixel;
  uint32_t reserved0;
  double fYCCRPart;
  double fYCCGPart;
  double fYCCBPart;
};
static_assert(sizeof(IPRgbToYccParam) == 32);

// Orlet YCC422 to TrueGray (30).
struct IPYccToGrayParam {
  uint32_t Pixel;
  uint8_t blApplyGamma;
  uint8_t bTable[256];
  uint8_t reserved[3];
};
static_assert(sizeof(IPYccToGrayParam) == 264);

// Software gamma (28).
struct IPGammaParam {
  uint32_t dwSamplesPerPixel;  // 1 to 3
  uint32_t dwPixelPerLine;
  uint8_t bTable[3][256];  // one table per sample of a pixel
};
static_assert(sizeof(IPGammaParam) == 776);

// Orlet Cis Pack (31).
struct IPCisPackParam {
  uint32_t dwResolution;  // 600, or any other value for the half-length sensor
  uint32_t dwPixelSize;   // bytes per pixel
  uint32_t dwLeft;        // first output pixel
  uint32_t dwPixels;      // output pixels
  uint8_t blReverse;
  uint8_t reserved0[3];
  uint32_t reserved1[2];
};
static_assert(sizeof(IPCisPackParam) == 28);

// LD8200 RGB Cis Pack (32).
struct IPRgbCisPackParam {
  uint32_t dwPixelsPerSection;
  uint32_t dwBytesPerPixel;
  uint32_t dwLeft;
  uint32_t dwPixels;
  uint8_t blReverse;
  uint8_t blNotReorderSection;
  uint8_t blNotCutUnUsedPixels;
  uint8_t bCutSection0Left;
  uint8_t bCutSection0Right;
  uint8_t bCutSection1Left;
  uint8_t bCutSection1Right;
  uint8_t bCutSection2Left;
  uint8_t bCutSection2Right;
  uint8_t bCutSection3Left;
  uint8_t bCutSection3Right;
  uint8_t bSectionOrder[4];
  uint8_t reserved;
};
static_assert(sizeof(IPRgbCisPackParam) == 32);

// Bilinear Scale (19), Nearest Scale (20), High Quality Scale up (21).
struct IPScaleParam {
  uint32_t dwSrcWidth;   // pixels
  uint32_t dwSrcLength;  // lines
  uint32_t dwDestWidth;
  uint32_t dwDestLength;
  uint32_t dwYRateFraction[2];  // numerator, denominator: output lines per source line
  uint8_t blBilevel;  // one bit per pixel
  uint8_t blColor;    // three bytes per pixel
  uint8_t blYByRate;  // vertical scale by the rate instead of by the lengths
  uint8_t reserved;
};
static_assert(sizeof(IPScaleParam) == 28);

// Cut Image (22).
struct IPCutParam {
  uint8_t blColor;
  uint8_t blDelayCutTop;  // keep the top lines back instead of dropping them
  uint8_t reserved[2];
  uint32_t Pixel;      // source line width
  uint32_t dwCutLeft;  // pixels removed at each side
  uint32_t dwCutRight;
  uint32_t dwCutTop;  // lines
};
static_assert(sizeof(IPCutParam) == 20);

// Line Difference (23).
struct IPLineDiffParam {
  uint32_t Pixel;
  uint32_t dwSkipLines[3];  // one per colour channel
};
static_assert(sizeof(IPLineDiffParam) == 16);

// The duplex re-ordering stages 24 and 25 and the shift stage 27: no stage
// runs them, but stage lists from older models may name them and the dump
// shows their records.
struct IPDuplexParam {
  uint32_t Pixel;
  uint8_t blColor;
  uint8_t reserved[3];
};
static_assert(sizeof(IPDuplexParam) == 8);

// Horizontal Mirror (33).
struct IPMirrorParam {
  uint32_t dwPixelPerLine;
  uint32_t dwBytePerPixel;
};
static_assert(sizeof(IPMirrorParam) == 8);

// Left Right Padding (34).
struct IPPaddingParam {
  uint32_t dwSourceBytesPerLine;
  uint32_t dwLeftPaddingBytes;
  uint32_t dwRightPaddingBytes;
  uint8_t bPaddingValue;
  uint8_t reserved[3];
};
static_assert(sizeof(IPPaddingParam) == 16);

// Modify Width (35).
struct IPWidthParam {
  uint32_t dwSrcBytesPerLine;
  uint32_t dwDstBytesPerLine;
  uint8_t bPaddingValue;
  uint8_t reserved[3];
};
static_assert(sizeof(IPWidthParam) == 12);

#pragma pack(pop)
