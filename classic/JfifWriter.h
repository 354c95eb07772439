// The driver's JFIF writer.  In its JPEG modes the scanner sends entropy-
// coded data only, coded with quantisation tables the driver computed and
// the standard Huffman tables.  The writer collects such data in one growing
// buffer with 1,024 bytes kept free in front and, when finished, writes the
// file's headers into that space, so the finished file needs no copy.  It
// also joins separately encoded complete JPEG files of one page into one
// file, each boundary becoming a restart marker, and writes the bi-level
// image header in front of one-bit data.
//
// Results: 1 for success, else a negative code (JfifError).
#pragma once

#include <cstdint>

enum JfifError : int {
  kJfifOk = 1,
  kJfifBadParameter = -1,  // null context or table, bad type, format, sampling or size
  kJfifBiLevel = -3,       // no minimum coded units for one-bit images
  kJfifNoRoom = -4,        // caller's buffer too small, nothing to finish, a header that does not fit
  kJfifNoMemory = -5,
  kJfifOutOfRange = -8,    // restart interval or unit count beyond 16 bits
};

// The reserved space in front of the data.
inline constexpr int64_t kJfifReserve = 1024;

struct JfifWriter {
  // Start of the data area (the first 1,024 bytes are kept for headers);
  // bytes used, counting the kept 1,024; bytes available.  A caller may set
  // its own buffer and capacity before the first append; the writer never
  // grows it.
  uint8_t* buffer = nullptr;
  int64_t length = 0;
  int64_t capacity = 0;

  int bitsPerPixel = 0;  // 1, 8 or 24
  int width = 0;         // pixels and lines of the whole image
  int height = 0;
  int chunkHeight = 0;   // lines of one appended chunk
  int xDensity = 0;      // dots per inch
  int yDensity = 0;
  int sampling = 0;          // luma sampling: 0 1x1, 1 2x1, 2 1x2, 3 2x2
  int restartInterval = 0;   // 0 none; -1 the units of one chunk
  const uint8_t* lumaTable = nullptr;    // 64 entries, natural order
  const uint8_t* chromaTable = nullptr;

  // The writer's own bookkeeping.
  uint8_t* allocation = nullptr;  // null when the caller supplied the buffer
  bool completeInput = false;
  int chunks = 0;
  int64_t frameHeightAt = 0;  // offset of the kept frame header's height
  int64_t restartValueAt = 0;  // offset of the kept restart interval's value
  int64_t keptStart = 0;       // offset of the kept header segments
};

// The quantisation pair the scanner codes with: quality 1..8, type 1 gray
// or 3 colour, format (colour) 0..3.  Tables in natural order.
int JfifQuantTables(int quality, int type, int format, int width, int height, uint8_t* luma, uint8_t* chroma);
// The number of minimum coded units of an image.
int JfifMcuCount(int sampling, int bitsPerPixel, int width, int height, int* count);
// Appends `len` bytes (none when `data` is null or `len` 0); with `finish`
// the headers are then written, `buffer` points to the file's first byte
// and `length` is its size.
int JfifAppend(JfifWriter* context, const uint8_t* data, int64_t len, int finish);
// The restart interval in minimum coded units that the written file
// carries (0 when it has none).
int JfifFileRestartInterval(const JfifWriter* context, int* interval);
// Releases the writer's own buffer and clears the context.
void JfifFree(JfifWriter* context);

// The driver code for a writer result.
int32_t JfifResultToDriverCode(int result);
