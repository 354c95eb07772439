/*
 * Encodes one scanned side with libjpeg but keeps only its entropy-coded data, while
 * BuildStandardJpegHeader writes the markers that go in front of it from the same format and
 * quantisation tables. The two agree by construction: both turn zero quantiser entries into 1,
 * both use the standard Huffman tables, and both take the luminance sampling from lumaSampling.
 * Errors inside libjpeg long-jump back to Encode through ErrorManager, and output grows in a
 * vector through VectorDestination.
 */
#include "emulator/scan/JpegSideEncoder.h"

#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <memory>

#include <jpeglib.h>

namespace px::emu::scan {
namespace {

// ITU-T T.81 Annex K, tables K.1 and K.2, natural order.
constexpr uint8_t kLuminanceBase[64] = {
    16, 11, 10, 16, 24,  40,  51,  61,  12, 12, 14, 19, 26,  58,  60,  55,
    14, 13, 16, 24, 40,  57,  69,  56,  14, 17, 22, 29, 51,  87,  80,  62,
    18, 22, 37, 56, 68,  109, 103, 77,  24, 35, 55, 64, 81,  104, 113, 92,
    49, 64, 78, 87, 103, 121, 120, 101, 72, 92, 95, 98, 112, 100, 103, 99};
constexpr uint8_t kChrominanceBase[64] = {
    17, 18, 24, 47, 99, 99, 99, 99, 18, 21, 26, 66, 99, 99, 99, 99,
    24, 26, 56, 99, 99, 99, 99, 99, 47, 66, 99, 99, 99, 99, 99, 99,
    99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99,
    99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99};

// Zig-zag position k -> natural index (T.81 Figure A.6).
constexpr uint8_t kZigZag[64] = {0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,
                                 12, 19, 26, 33, 40, 48, 41, 34, 27, 20, 13, 6,  7,  14, 21, 28,
                                 35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23, 30, 37, 44, 51,
                                 58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};

// base must stay the first member, because libjpeg hands back a pointer to it and OnError casts
// that pointer to the whole ErrorManager to reach jump and message.
struct ErrorManager {
  jpeg_error_mgr base;
  jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
};

// Error exit for libjpeg: formats the message into message, then long-jumps to the setjmp in
// Encode, which reports it and destroys the compressor.
void OnError(j_common_ptr cinfo) {
  auto* err = reinterpret_cast<ErrorManager*>(cinfo->err);
  (*cinfo->err->format_message)(cinfo, err->message);
  std::longjmp(err->jump, 1);
}

// Collects libjpeg's output in a vector.
struct VectorDestination {
  jpeg_destination_mgr base;
  std::vector<uint8_t>* out;
  static constexpr size_t kChunk = 64 * 1024;
  static void Init(j_compress_ptr c) {
    auto* d = reinterpret_cast<VectorDestination*>(c->dest);
    d->out->resize(kChunk);
    d->base.next_output_byte = d->out->data();
    d->base.free_in_buffer = d->out->size();
  }
  // Called when libjpeg has filled the buffer: the vector doubles and keeps what was written, e.g.
  // full at 65536 bytes it grows to 131072 and writing resumes at offset 65536; the pointer is
  // taken again because resize may move the data.
  static boolean Empty(j_compress_ptr c) {
    auto* d = reinterpret_cast<VectorDestination*>(c->dest);
    const size_t used = d->out->size();
    d->out->resize(used * 2);
    d->base.next_output_byte = d->out->data() + used;
    d->base.free_in_buffer = d->out->size() - used;
    return TRUE;
  }
  // Trims the vector to the bytes actually written, dropping the unused tail of the last doubling.
  static void Term(j_compress_ptr c) {
    auto* d = reinterpret_cast<VectorDestination*>(c->dest);
    d->out->resize(d->out->size() - d->base.free_in_buffer);
  }
};

// A zero quantiser is not allowed, so zero entries become 1; a scale of 100 makes libjpeg store
// the values unchanged.
void AddTables(jpeg_compress_struct& c, const QuantTables& tables) {
  unsigned int lum[64], chr[64];
  for (int i = 0; i < 64; ++i) {
    lum[i] = tables.luminance[i] ? tables.luminance[i] : 1;
    chr[i] = tables.chrominance[i] ? tables.chrominance[i] : 1;
  }
  jpeg_add_quant_table(&c, 0, lum, 100, TRUE);
  jpeg_add_quant_table(&c, 1, chr, 100, TRUE);
}

// Any component count other than 1 is encoded as three-channel RGB. lumaSampling packs the
// luminance factors as two nibbles, horizontal high and vertical low, so 0x21 gives 2x1 and 0x22
// gives 2x2; both chroma components stay 1x1.
void ConfigureCompressor(jpeg_compress_struct& c, const JpegSideFormat& f, const QuantTables& tables) {
  c.image_width = f.width;
  c.image_height = f.height;
  c.input_components = f.components == 1 ? 1 : 3;
  c.in_color_space = f.components == 1 ? JCS_GRAYSCALE : JCS_RGB;
  jpeg_set_defaults(&c);
  c.write_JFIF_header = FALSE;
  c.write_Adobe_marker = FALSE;
  c.optimize_coding = FALSE;  // the standard Huffman tables, as the header promises
  c.dct_method = JDCT_ISLOW;
  c.restart_interval = kJpegRestartInterval;
  if (f.components == 3) {
    c.comp_info[0].h_samp_factor = f.lumaSampling >> 4;
    c.comp_info[0].v_samp_factor = f.lumaSampling & 0x0F;
    for (int i = 1; i < 3; ++i) c.comp_info[i].h_samp_factor = c.comp_info[i].v_samp_factor = 1;
  }
  AddTables(c, tables);
}

void Put16(std::vector<uint8_t>& out, uint32_t v) {
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v));
}

}  // namespace

// Quality is clamped to 1..100 and turned into a percentage scale of the base tables: quality 50
// gives scale 100 (the base tables), 75 gives 50, so the first luminance entry 16 becomes
// (16*50+50)/100 = 8; quality 100 gives scale 0 and every entry clamps up to 1.
QuantTables ScaledQuantTables(int quality) {
  if (quality < 1) quality = 1;
  if (quality > 100) quality = 100;
  const int scale = quality < 50 ? 5000 / quality : 200 - 2 * quality;
  QuantTables t;
  for (int i = 0; i < 64; ++i) {
    const int l = (kLuminanceBase[i] * scale + 50) / 100, c = (kChrominanceBase[i] * scale + 50) / 100;
    t.luminance[i] = static_cast<uint8_t>(std::clamp(l, 1, 255));
    t.chrominance[i] = static_cast<uint8_t>(std::clamp(c, 1, 255));
  }
  return t;
}

bool JpegSideEncoder::Encode(const JpegSideFormat& format, const QuantTables& tables, const RowSource& source,
                             std::vector<uint8_t>& entropy, std::string& error) {
  // Bytes per row that source must write: one per pixel for grey, three for colour.
  const size_t stride = size_t{format.width} * (format.components == 1 ? 1 : 3);
  if (format.width == 0 || format.height == 0 || format.width > 65500 || format.height > 65500) {
    error = "bad JPEG side geometry";
    return false;
  }
  // Everything libjpeg may leave behind on a long jump lives on the heap,
  // reached through pointers that do not change after setjmp.
  auto state = std::make_unique<std::pair<jpeg_compress_struct, ErrorManager>>();
  auto file = std::make_unique<std::vector<uint8_t>>();
  auto dest = std::make_unique<VectorDestination>();
  auto rowBuffer = std::make_unique<std::vector<uint8_t>>(stride);
  jpeg_compress_struct& c = state->first;
  ErrorManager& err = state->second;
  c.err = jpeg_std_error(&err.base);
  err.base.error_exit = OnError;
  // A nonzero return means OnError jumped here from inside a libjpeg call; the heap objects above
  // are still freed when the function returns.
  if (setjmp(err.jump)) {
    error = err.message;
    jpeg_destroy_compress(&c);
    return false;
  }
  jpeg_create_compress(&c);
  dest->out = file.get();
  dest->base.init_destination = VectorDestination::Init;
  dest->base.empty_output_buffer = VectorDestination::Empty;
  dest->base.term_destination = VectorDestination::Term;
  c.dest = &dest->base;
  ConfigureCompressor(c, format, tables);
  jpeg_start_compress(&c, TRUE);
  while (c.next_scanline < c.image_height) {
    JSAMPROW row = rowBuffer->data();
    // source gets the zero-based row index and must fill stride bytes at row.
    source(c.next_scanline, row);
    jpeg_write_scanlines(&c, &row, 1);
  }
  jpeg_finish_compress(&c);
  jpeg_destroy_compress(&c);

  // Keep what lies between the start-of-scan header and the end-of-image marker.
  const std::vector<uint8_t>& f = *file;
  // Walks the marker segments after the two-byte start-of-image marker: each is 0xFF, a marker
  // byte and a big-endian length that counts itself but not the marker, so a quantisation segment
  // of length 67 at position 2 moves pos to 71.
  size_t pos = 2;
  while (pos + 4 <= f.size() && f[pos] == 0xFF) {
    const uint8_t marker = f[pos + 1];
    const size_t len = (size_t{f[pos + 2]} << 8) | f[pos + 3];
    pos += 2 + len;
    // After start-of-scan (0xDA) pos lies past its header; everything up to the last two bytes,
    // the end-of-image marker, is the entropy data, restart markers included.
    if (marker == 0xDA) {
      if (f.size() < pos + 2) break;
      entropy.assign(f.begin() + static_cast<std::ptrdiff_t>(pos), f.end() - 2);
      return true;
    }
  }
  error = "libjpeg output without a scan";
  return false;
}

// Writes SOI, a JFIF APP0 segment with density in dots per inch, one DQT table per quantisation
// table in zig-zag order, a baseline SOF0 frame, DHT tables and an SOS header that ends where
// Encode's entropy data begins.
std::vector<uint8_t> BuildStandardJpegHeader(const JpegSideFormat& format, const QuantTables& tables,
                                             uint16_t dpiX, uint16_t dpiY) {
  std::vector<uint8_t> h = {0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x10, 'J', 'F', 'I', 'F', 0, 1, 0, 1};
  Put16(h, dpiX);
  Put16(h, dpiY);
  h.push_back(0);
  h.push_back(0);
  const bool colour = format.components == 3;
  for (int t = 0; t < (colour ? 2 : 1); ++t) {
    const auto& table = t == 0 ? tables.luminance : tables.chrominance;
    h.insert(h.end(), {0xFF, 0xDB, 0x00, 0x43, static_cast<uint8_t>(t)});
    for (int k = 0; k < 64; ++k) h.push_back(table[kZigZag[k]] ? table[kZigZag[k]] : 1);
  }
  h.insert(h.end(), {0xFF, 0xC0});
  // Frame length is 8 plus 3 per component, 11 for grey and 17 for colour; component 1 uses
  // quantisation table 0, components 2 and 3 use table 1.
  Put16(h, colour ? 17 : 11);
  h.push_back(8);
  Put16(h, format.height);
  Put16(h, format.width);
  h.push_back(colour ? 3 : 1);
  h.insert(h.end(), {1, colour ? format.lumaSampling : uint8_t{0x11}, 0});
  if (colour) h.insert(h.end(), {2, 0x11, 1, 3, 0x11, 1});

  // The standard Huffman tables, as libjpeg's defaults hold them.
  jpeg_compress_struct c;
  jpeg_error_mgr err;
  c.err = jpeg_std_error(&err);
  // A throwaway compressor set to RGB, so that jpeg_set_defaults fills both the luminance (0) and
  // chrominance (1) Huffman slots.
  jpeg_create_compress(&c);
  c.input_components = 3;
  c.in_color_space = JCS_RGB;
  jpeg_set_defaults(&c);
  for (int id = 0; id < (colour ? 2 : 1); ++id) {
    for (int ac = 0; ac < 2; ++ac) {
      const JHUFF_TBL* t = ac ? c.ac_huff_tbl_ptrs[id] : c.dc_huff_tbl_ptrs[id];
      size_t count = 0;
      for (int i = 1; i <= 16; ++i) count += t->bits[i];
      h.insert(h.end(), {0xFF, 0xC4});
      Put16(h, static_cast<uint32_t>(2 + 1 + 16 + count));
      h.push_back(static_cast<uint8_t>(ac << 4 | id));
      for (int i = 1; i <= 16; ++i) h.push_back(t->bits[i]);
      for (size_t i = 0; i < count; ++i) h.push_back(t->huffval[i]);
    }
  }
  jpeg_destroy_compress(&c);
  // DHT order above is DC0, AC0, DC1, AC1.
  h.insert(h.end(), {0xFF, 0xDA});
  // Each component names its DC/AC table pair (0x00 for luminance, 0x11 for chroma), with spectral
  // range 0..63 and no approximation.
  if (colour)
    h.insert(h.end(), {0x00, 0x0C, 3, 1, 0x00, 2, 0x11, 3, 0x11, 0, 63, 0});
  else
    h.insert(h.end(), {0x00, 0x08, 1, 1, 0x00, 0, 63, 0});
  return h;
}

}  // namespace px::emu::scan
