/* Pixmend: the image library the classic driver loads at run time for the
 * JPEG pages it must process in software.  A stand-in over libjpeg-turbo.
 *
 * Every entry point returns 0 on success; otherwise non-zero with a
 * PixmendStatus in `status`.  Parameter blocks are plain C structures of
 * fixed-width fields.  See outside/README.md. */
#ifndef PIXMEND_H
#define PIXMEND_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum PixmendStatus {
  PIXMEND_OK = 0,
  PIXMEND_BAD_PARAMETER = -1007,   /* null pointer, bad size or field */
  PIXMEND_NO_MEMORY = -1012,
  PIXMEND_BAD_DATA = -1013,        /* the JPEG data cannot be decoded */
  PIXMEND_BAD_FORMAT = -1014,      /* an image kind or depth it does not code */
  PIXMEND_BAD_BAND = -1015,        /* the band lies outside the image */
  PIXMEND_NOT_SUPPORTED = -1018,   /* the crop entry points */
  PIXMEND_NOT_INITIALIZED = -1023, /* InitializeLib was not called */
  PIXMEND_OUTPUT_FULL = -1035,     /* the output does not fit its capacity */
  PIXMEND_INTERNAL = -1099
} PixmendStatus;

/* A band of lines to decode from a complete JPEG file.  Consecutive bands
 * of one file (the next band starting where the last ended) continue with
 * the same decompressor, so a page is decoded once. */
typedef struct PixmendDecodeParams {
  uint16_t startLine;   /* first line of the band */
  uint16_t lineCount;   /* lines in the band; 0: every line from startLine */
  uint32_t outStride;   /* bytes between output lines; 0: width x components */
  uint32_t outCapacity; /* bytes the output buffer holds */
  /* Answers: the image's geometry and the lines written. */
  uint32_t width;
  uint32_t height;
  uint32_t components;  /* 1 gray, 3 RGB */
  uint32_t linesDecoded;
} PixmendDecodeParams;

typedef struct PixmendImage {
  int32_t BitsPerPixel;   /* 8 gray, 24 colour */
  int32_t BytesPerLine;
  int32_t XRes;
  int32_t YRes;
  int32_t Pixel;          /* pixels per line */
  int32_t Line;           /* lines */
  int32_t SamplePerPixel; /* 1 or 3 */
} PixmendImage;

typedef struct PixmendCoding {
  int32_t Compression;    /* 2: baseline JPEG */
  /* High nibble: luma sampling 0 1x1, 1 2x1, 2 1x2, 3 2x2 (colour only);
   * low nibble: level 0..15, libjpeg quality 30 + 4 x level. */
  int32_t JPEGQuality;
} PixmendCoding;

/* Raw lines to one complete baseline JPEG file: the standard (Annex K)
 * Huffman tables without optimisation, no restart markers. */
typedef struct PixmendEncodeParams {
  int32_t ImageKind; /* 0 bi-level (not coded), 1 gray, 2 other; the lines'
                        SamplePerPixel (1 or 3) picks gray or colour coding */
  PixmendImage InImage;
  struct {
    PixmendCoding Color;
    PixmendCoding Gray;
  } OutImage;
  uint32_t outCapacity; /* bytes the output buffer holds */
} PixmendEncodeParams;

typedef int32_t (*PixmendInitializeLib)(void);
typedef int32_t (*PixmendTerminateLib)(void);
typedef int32_t (*PixmendJpegDecoder)(const uint8_t* jpegData, uint8_t** outBuffer, PixmendDecodeParams* params,
                                      uint32_t* jpegLength, int32_t* status);
typedef int32_t (*PixmendJpegEncoder)(const uint8_t* rawData, uint8_t** outData, PixmendEncodeParams* params,
                                      uint32_t* outLength, int32_t* status);
/* Not supported: answer non-zero with PIXMEND_NOT_SUPPORTED. */
typedef int32_t (*PixmendJpegCrop)(const uint8_t* jpegData, uint8_t** outData, void* params, uint32_t* length,
                                   int32_t* status);

#ifdef __cplusplus
}
#endif

#endif
