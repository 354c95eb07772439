// The JFIF header of a JPEG side.  The scanner sends only the entropy-coded
// data of a side, coded with the quantisation pair the driver sent and the
// standard Huffman tables; the driver writes everything in front of it.
#include <algorithm>
#include <cstring>

#include "CZYNHexlorLLD.h"
#include "JpegTables.h"

namespace {

// Position in the natural-order table of the k-th coefficient in zig-zag order.
constexpr BYTE kZigZag[64] = {0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,
                              12, 19, 26, 33, 40, 48, 41, 34, 27, 20, 13, 6,  7,  14, 21, 28,
                              35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23, 30, 37, 44, 51,
                              58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};

// The standard Huffman tables: code counts per length 1..16, then the values.
struct HuffmanTable {
  BYTE tableClass;  // 0 DC, 1 AC
  BYTE id;
  BYTE counts[16];
  const BYTE* values;
  int valueCount;
};

constexpr BYTE kDcValues[12] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
constexpr BYTE kLuminanceAcValues[162] = {
    0x01, 0x02, 0x03, 0x00, 0x04, 0x11, 0x05, 0x12, 0x21, 0x31, 0x41, 0x06, 0x13, 0x51, 0x61, 0x07, 0x22, 0x71,
    0x14, 0x32, 0x81, 0x91, 0xa1, 0x08, 0x23, 0x42, 0xb1, 0xc1, 0x15, 0x52, 0xd1, 0xf0, 0x24, 0x33, 0x62, 0x72,
    0x82, 0x09, 0x0a, 0x16, 0x17, 0x18, 0x19, 0x1a, 0x25, 0x26, 0x27, 0x28, 0x29, 0x2a, 0x34, 0x35, 0x36, 0x37,
    0x38, 0x39, 0x3a, 0x43, 0x44, 0x45, 0x46, 0x47, 0x48, 0x49, 0x4a, 0x53, 0x54, 0x55, 0x56, 0x57, 0x58, 0x59,
    0x5a, 0x63, 0x64, 0x65, 0x66, 0x67, 0x68, 0x69, 0x6a, 0x73, 0x74, 0x75, 0x76, 0x77, 0x78, 0x79, 0x7a, 0x83,
    0x84, 0x85, 0x86, 0x87, 0x88, 0x89, 0x8a, 0x92, 0x93, 0x94, 0x95, 0x96, 0x97, 0x98, 0x99, 0x9a, 0xa2, 0xa3,
    0xa4, 0xa5, 0xa6, 0xa7, 0xa8, 0xa9, 0xaa, 0xb2, 0xb3, 0xb4, 0xb5, 0xb6, 0xb7, 0xb8, 0xb9, 0xba, 0xc2, 0xc3,
    0xc4, 0xc5, 0xc6, 0xc7, 0xc8, 0xc9, 0xca, 0xd2, 0xd3, 0xd4, 0xd5, 0xd6, 0xd7, 0xd8, 0xd9, 0xda, 0xe1, 0xe2,
    0xe3, 0xe4, 0xe5, 0xe6, 0xe7, 0xe8, 0xe9, 0xea, 0xf1, 0xf2, 0xf3, 0xf4, 0xf5, 0xf6, 0xf7, 0xf8, 0xf9, 0xfa};
constexpr BYTE kChrominanceAcValues[162] = {
    0x00, 0x01, 0x02, 0x03, 0x11, 0x04, 0x05, 0x21, 0x31, 0x06, 0x12, 0x41, 0x51, 0x07, 0x61, 0x71, 0x13, 0x22,
    0x32, 0x81, 0x08, 0x14, 0x42, 0x91, 0xa1, 0xb1, 0xc1, 0x09, 0x23, 0x33, 0x52, 0xf0, 0x15, 0x62, 0x72, 0xd1,
    0x0a, 0x16, 0x24, 0x34, 0xe1, 0x25, 0xf1, 0x17, 0x18, 0x19, 0x1a, 0x26, 0x27, 0x28, 0x29, 0x2a, 0x35, 0x36,
    0x37, 0x38, 0x39, 0x3a, 0x43, 0x44, 0x45, 0x46, 0x47, 0x48, 0x49, 0x4a, 0x53, 0x54, 0x55, 0x56, 0x57, 0x58,
    0x59, 0x5a, 0x63, 0x64, 0x65, 0x66, 0x67, 0x68, 0x69, 0x6a, 0x73, 0x74, 0x75, 0x76, 0x77, 0x78, 0x79, 0x7a,
    0x82, 0x83, 0x84, 0x85, 0x86, 0x87, 0x88, 0x89, 0x8a, 0x92, 0x93, 0x94, 0x95, 0x96, 0x97, 0x98, 0x99, 0x9a,
    0xa2, 0xa3, 0xa4, 0xa5, 0xa6, 0xa7, 0xa8, 0xa9, 0xaa, 0xb2, 0xb3, 0xb4, 0xb5, 0xb6, 0xb7, 0xb8, 0xb9, 0xba,
    0xc2, 0xc3, 0xc4, 0xc5, 0xc6, 0xc7, 0xc8, 0xc9, 0xca, 0xd2, 0xd3, 0xd4, 0xd5, 0xd6, 0xd7, 0xd8, 0xd9, 0xda,
    0xe2, 0xe3, 0xe4, 0xe5, 0xe6, 0xe7, 0xe8, 0xe9, 0xea, 0xf2, 0xf3, 0xf4, 0xf5, 0xf6, 0xf7, 0xf8, 0xf9, 0xfa};

// Luminance DC, luminance AC, chrominance DC, chrominance AC.
constexpr HuffmanTable kHuffmanTables[4] = {
    {0, 0, {0, 1, 5, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0}, kDcValues, 12},
    {1, 0, {0, 2, 1, 3, 3, 2, 4, 3, 5, 5, 4, 4, 0, 0, 1, 0x7d}, kLuminanceAcValues, 162},
    {0, 1, {0, 3, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0}, kDcValues, 12},
    {1, 1, {0, 2, 1, 2, 4, 4, 3, 4, 7, 5, 4, 4, 0, 1, 2, 0x77}, kChrominanceAcValues, 162},
};

constexpr DWORD kSoiApp0Size = 2 + 18;
constexpr DWORD kDqtSize = 69;
constexpr DWORD kFrameColourSize = 19;
constexpr DWORD kFrameGreySize = 13;
constexpr DWORD kScanColourSize = 14;
constexpr DWORD kScanGreySize = 10;
constexpr DWORD kHuffmanLuminanceSize = 33 + 183;
constexpr DWORD kHuffmanAllSize = 2 * kHuffmanLuminanceSize;

bool IsColour(int bitsPerPixel) { return bitsPerPixel == 24; }
// Three components with their own sampling; a grey side always has one.
bool ThreeComponents(BYTE compressArg, int bitsPerPixel) {
  return IsColour(bitsPerPixel) && compressArg >= 1 && compressArg <= 3;
}

class Writer {
 public:
  explicit Writer(BYTE* out) : m_out(out) {}
  void Byte(BYTE b) { m_out[m_pos++] = b; }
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
  if (colour) w.Quant(1, chrominance);

  w.Word(0xFFC0);
  w.Word(three ? 17 : 11);
  w.Byte(8);
  w.Word(height);
  w.Word(width);
  if (three) {
    w.Byte(3);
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
    w.Byte(1), w.Byte(0x00);
    w.Byte(2), w.Byte(0x11);
    w.Byte(3), w.Byte(0x11);
  } else {
    w.Word(8);
    w.Byte(1);
    w.Byte(1), w.Byte(0x00);
  }
  w.Byte(0);
  w.Byte(63);
  w.Byte(0);
  return true;
}
