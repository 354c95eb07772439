// The JFIF header of a JPEG side.  The scanner sends only the entropy-coded
// data of a side, coded with the quantisation pair the driver sent and the
// standard Huffman tables; the driver writes everything in front of it.
#include <algorithm>
#include <cstring>

#include "CZYNHexlorLLD.h"
#include "JpegStandardTables.h"
#include "JpegTables.h"

namespace {

using jpegstd::kHuffmanTables;
using jpegstd::kZigZag;
using jpegstd::HuffmanTable;

// SOI marker (2) plus the APP0 segment: marker 2, length 2, "JFIF" and its terminator 5, version
// 2, units 1, two densities 4, thumbnail sizes 2.
constexpr DWORD kSoiApp0Size = 2 + 18;
// Marker 2, length 2, id byte 1 and 64 eight-bit entries, as Quant writes.
constexpr DWORD kDqtSize = 69;
constexpr DWORD kFrameColourSize = 19;
// Marker, length, precision, height, width and component count take 10 bytes; each component adds
// 3, so 3 components give 19 and 1 gives 13.
constexpr DWORD kFrameGreySize = 13;
constexpr DWORD kScanColourSize = 14;
constexpr DWORD kScanGreySize = 10;
// Each Huffman segment is 21 bytes plus its values, so these are segments of 12 and 162 values;
// the colour size counts the chrominance pair as the same size.
constexpr DWORD kHuffmanLuminanceSize = 33 + 183;
constexpr DWORD kHuffmanAllSize = 2 * kHuffmanLuminanceSize;

bool IsColour(int bitsPerPixel) { return bitsPerPixel == 24; }
// Three components with their own sampling; a grey side always has one.
bool ThreeComponents(BYTE compressArg, int bitsPerPixel) {
  return IsColour(bitsPerPixel) && compressArg >= 1 && compressArg <= 3;
}

// Appends at a running position with no bound; the buffer must hold JfifHeaderSize bytes for the
// same arguments.
class Writer {
 public:
  explicit Writer(BYTE* out) : m_out(out) {}
  void Byte(BYTE b) { m_out[m_pos++] = b; }
  // High byte first, as every JPEG marker and length field.
  void Word(DWORD w) {
    Byte(static_cast<BYTE>(w >> 8));
    Byte(static_cast<BYTE>(w));
  }
  void Bytes(const BYTE* p, size_t n) {
    std::memcpy(m_out + m_pos, p, n);
    m_pos += n;
  }
  void Quant(BYTE id, const BYTE* natural) {
    Word(0xFFDB);
    Word(67);
    Byte(id);
    // kZigZag gives, for each zig-zag position, the natural index to copy from.
    for (BYTE k : kZigZag) Byte(natural[k]);
  }
  void Huffman(const HuffmanTable& t) {
    Word(0xFFC4);
    Word(2 + 1 + 16 + t.valueCount);
    Byte(static_cast<BYTE>(t.tableClass << 4 | t.id));
    Bytes(t.counts, 16);
    Bytes(t.values, t.valueCount);
  }

 private:
  BYTE* m_out;
  size_t m_pos = 0;
};

}  // namespace

// 4:2:0 colour (1, 24) gives 20 + 138 + 19 + 432 + 14 = 623 bytes; grey gives 20 + 69 + 13 + 216 +
// 10 = 328.
DWORD JfifHeaderSize(BYTE compressArg, int bitsPerPixel) {
  const bool colour = IsColour(bitsPerPixel);
  const bool three = ThreeComponents(compressArg, bitsPerPixel);
  return kSoiApp0Size + (colour ? 2 : 1) * kDqtSize + (three ? kFrameColourSize : kFrameGreySize) +
         (colour ? kHuffmanAllSize : kHuffmanLuminanceSize) + (three ? kScanColourSize : kScanGreySize);
}

bool CZYNHexlorLLD::BuildJfifHeader(BYTE* buffer, BYTE compressArg, int bitsPerPixel, DWORD width,
                                    DWORD height, WORD xDensity, WORD yDensity,
                                    const BYTE* luminance, const BYTE* chrominance) {
  if (buffer == nullptr) return false;
  const bool colour = IsColour(bitsPerPixel);
  const bool three = ThreeComponents(compressArg, bitsPerPixel);
  // The frame header has 16 bits for each dimension.
  width = std::min<DWORD>(width, 0xFFFF);
  height = std::min<DWORD>(height, 0xFFFF);

  Writer w(buffer);
  w.Word(0xFFD8);
  w.Word(0xFFE0);
  w.Word(16);
  w.Bytes(reinterpret_cast<const BYTE*>("JFIF"), 5);
  w.Byte(1);
  w.Byte(0);
  w.Byte(1);  // dots per inch
  w.Word(xDensity);
  w.Word(yDensity);
  w.Byte(0);
  w.Byte(0);
  w.Quant(0, luminance);
  // Colour writes table 1 even when the frame has one component.
  if (colour) w.Quant(1, chrominance);

  w.Word(0xFFC0);
  w.Word(three ? 17 : 11);
  w.Byte(8);
  w.Word(height);
  w.Word(width);
  if (three) {
    w.Byte(3);
    // compressArg 1 gives 2×2 luminance sampling, 2 gives 2×1, 3 gives 1×1; chrominance stays 1×1
    // on table 1.
    const BYTE sampling = compressArg == 1 ? 0x22 : compressArg == 2 ? 0x21 : 0x11;
    w.Byte(1), w.Byte(sampling), w.Byte(0);
    w.Byte(2), w.Byte(0x11), w.Byte(1);
    w.Byte(3), w.Byte(0x11), w.Byte(1);
  } else {
    w.Byte(1);
    w.Byte(1), w.Byte(0x11), w.Byte(0);
  }

  for (int i = 0; i < (colour ? 4 : 2); ++i) w.Huffman(kHuffmanTables[i]);

  w.Word(0xFFDA);
  if (three) {
    w.Word(12);
    w.Byte(3);
    // Luminance uses DC and AC table 0; both chrominance components use table 1 for each.
    w.Byte(1), w.Byte(0x00);
    w.Byte(2), w.Byte(0x11);
    w.Byte(3), w.Byte(0x11);
  } else {
    w.Word(8);
    w.Byte(1);
    w.Byte(1), w.Byte(0x00);
  }
  // Spectral start 0, end 63 and no approximation: one baseline scan, so the scanner's
  // entropy-coded data follows directly.
  w.Byte(0);
  w.Byte(63);
  w.Byte(0);
  return true;
}
