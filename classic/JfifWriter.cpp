// The JFIF writer (JfifWriter.h).
#include "JfifWriter.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>

#include "JpegStandardTables.h"
#include "PX480n.h"
#include "common/ByteOrder.h"
#include "platform/clock.h"

namespace {

// Builds one output file in a growable buffer from chunks passed to JfifAppend, then writes a
// header in front of them on finish. The buffer keeps kJfifReserve bytes free at its front. Chunks
// go after that gap, and each ends with an end-of-image marker that the next chunk turns into a
// restart marker or drops. Raw scan data gets its whole header from FinishRaw, built from the
// context's tables and sizes. Complete JPEGs keep their first header minus APP0, APP1 and COM, and
// FinishComplete patches that header and puts SOI, APP0 and COM before it. Deliver then shifts the
// buffer so the file starts at buffer[0], and JfifFree releases the allocation.
constexpr int64_t MiB = 1024 * 1024;
// The header segments of a complete JPEG input may take this much.
constexpr int64_t kHeaderScanLimit = 1020;

// The comment every file the driver writes carries: 54 bytes of text.
constexpr char kComment[] = "Written by the scanner driver's own JFIF writer, v1.0.";
// Comment() writes a fixed segment length of 2 + 54, so the text must stay exactly this long.
static_assert(sizeof(kComment) - 1 == 54, "the comment segment holds 54 bytes of text");

// Counts 8x8 blocks, rounding each side up, with a floor of 40000. For example, 640x480 gives
// 80*60 = 4800 and returns 40000, while 2480x3508 gives 310*439 = 136090.
int64_t BlockCount(int width, int height) {
  int64_t blocks = (static_cast<int64_t>(std::max(width, 0)) + 7) / 8 * ((static_cast<int64_t>(std::max(height, 0)) + 7) / 8);
  return std::max<int64_t>(blocks, 40000);
}

// A complete JPEG starts with SOI (FF D8) followed by the FF of the next marker. Anything else is
// taken as raw scan data.
bool IsCompleteJpeg(const uint8_t* data, int64_t len) {
  return len >= 3 && data[0] == 0xFF && data[1] == 0xD8 && data[2] == 0xFF;
}

// The length of `data` without a trailing end-of-image marker found in its
// last 256 bytes.
int64_t WithoutTrailingEoi(const uint8_t* data, int64_t len, int64_t from) {
  // Searches backward from the last possible pair, never below `from` or more than 256 bytes back.
  // For example, 1000 bytes ending in FF D9 give 998, and no marker gives len unchanged.
  for (int64_t i = len - 2; i >= std::max(from, len - 256); --i)
    if (data[i] == 0xFF && data[i + 1] == 0xD9) return i;
  return len;
}

// One header segment of a complete JPEG input.
struct Segment {
  uint8_t marker;
  int64_t at;      // offset of its FF
  int64_t length;  // bytes of the whole segment, marker included
};

// Walks the header segments from after the SOI up to and including the SOS,
// checking every length against the data and the header limit.  Calls
// `visit` for each; false when the header is damaged or does not fit.
template <typename Visit>
bool WalkHeader(const uint8_t* data, int64_t len, int64_t* scanStart, Visit visit) {
  // Only the first 1020 bytes are searched, so a header that reaches past that fails even when the
  // data is longer.
  const int64_t limit = std::min(len, kHeaderScanLimit);
  int64_t pos = 2;
  while (pos + 4 <= limit) {
    if (data[pos] != 0xFF) return false;
    uint8_t marker = data[pos + 1];
    if (marker == 0xFF) {  // fill byte
      ++pos;
      continue;
    }
    // The stored length counts its own two bytes but not the marker. For example, an APP0 with
    // length 16 takes 18 bytes, so the next segment starts at pos 20.
    int64_t segLen = ReadBE16(data + pos + 2);
    if (segLen < 2 || pos + 2 + segLen > limit) return false;
    Segment s{marker, pos, 2 + segLen};
    if (!visit(s)) return false;
    pos += 2 + segLen;
    // SOS ends the walk, and scanStart is the first byte of entropy data after the SOS segment.
    if (marker == 0xDA) {
      *scanStart = pos;
      return true;
    }
  }
  // Running out of bytes before an SOS counts as a damaged header.
  return false;
}

// Memory for the writer: up to 100 tries, 10 ms apart.
uint8_t* Obtain(int64_t size) {
  // Waits up to about one second in all before giving up with null.
  for (int attempt = 0; attempt < 100; ++attempt) {
    if (uint8_t* p = new (std::nothrow) uint8_t[static_cast<size_t>(size)]) return p;
    Sleep(10);
  }
  return nullptr;
}

// Room for `more` bytes after the used ones, plus an end marker.
int Reserve(JfifWriter* c, int64_t more) {
  // The 2 extra bytes hold the end-of-image marker that Place or AppendData adds after the data.
  const int64_t need = std::max(c->length, kJfifReserve) + more + 2;
  if (c->buffer && c->capacity >= need) return kJfifOk;
  // A buffer with no allocation belongs to the caller and is never grown.
  if (c->buffer && !c->allocation) return kJfifNoRoom;
  int64_t size;
  if (!c->buffer) {
    // The first allocation scales with page size. For example, at 2480x3508, 136090/135000 + 1 =
    // 2, so a 1 MiB chunk asks for 2*1 + 2 = 4 MiB, which also meets the 4 MiB floor.
    size = more <= 0 ? more + 6 * MiB : (BlockCount(c->width, c->height) / 135000 + 1) * more + 2 * MiB;
    size = std::max(size, 4 * MiB);
  } else {
    // Grow by half at least, so a page of many chunks is not copied over
    // and over.
    size = c->capacity + std::max(2 * MiB, c->capacity / 2);
  }
  size = std::max(size, need);
  uint8_t* p = Obtain(size);
  if (!p) return kJfifNoMemory;
  if (c->buffer) {
    // Only the used bytes are copied, and the old block is freed through allocation.
    std::memcpy(p, c->buffer, static_cast<size_t>(c->length));
    delete[] c->allocation;
  } else {
    // A new buffer starts with the zeroed reserve, which the finishers later fill with the header
    // from its end backward.
    std::memset(p, 0, static_cast<size_t>(kJfifReserve));
    c->length = kJfifReserve;
  }
  c->buffer = c->allocation = p;
  c->capacity = size;
  return kJfifOk;
}

// The restart interval the file carries (step shared by both finishes).
int RestartInterval(const JfifWriter* c, int* interval) {
  *interval = c->restartInterval;
  // With a chunk height, the interval becomes the MCU count of one chunk. A failed count only
  // matters when no explicit interval was set, which is the -1 case.
  if (c->chunkHeight > 0) {
    int count = 0;
    int r = JfifMcuCount(c->sampling, c->bitsPerPixel, c->width, c->chunkHeight, &count);
    if (r == kJfifOk)
      *interval = count;
    else if (*interval < 0)
      return r;
  }
  if (*interval < 0 || *interval > 0xFFFF) return kJfifOutOfRange;
  return kJfifOk;
}

// Writes big-endian header segments into a fixed array of kJfifReserve bytes, so the whole header
// must fit in the reserve gap.
class HeaderBuilder {
 public:
  void Byte(int b) { bytes_[n_++] = static_cast<uint8_t>(b); }
  void Word(int w) {
    Byte(w >> 8);
    Byte(w & 0xFF);
  }
  void Bytes(const void* p, size_t k) {
    std::memcpy(bytes_ + n_, p, k);
    n_ += k;
  }
  void Soi() { Word(0xFFD8); }
  // Length 16 covers the identifier, version 1.0, a unit byte of 1 (dots per inch in JFIF), both
  // densities and a 0x0 thumbnail.
  void App0(int xDensity, int yDensity) {
    Word(0xFFE0);
    Word(16);
    Bytes("JFIF", 5);
    Byte(1), Byte(0), Byte(1);
    Word(xDensity);
    Word(yDensity);
    Byte(0), Byte(0);
  }
  void Comment() {
    Word(0xFFFE);
    Word(2 + 54);
    Bytes(kComment, 54);
  }
  // Length 67 is 2 + 1 + 64. The table arrives in natural order and is written in zigzag order.
  void Quant(int id, const uint8_t* natural) {
    Word(0xFFDB);
    Word(67);
    Byte(id);
    for (uint8_t k : jpegstd::kZigZag) Byte(natural[k]);
  }
  void Huffman(const jpegstd::HuffmanTable& t) {
    Word(0xFFC4);
    // Length covers the length field, the class/id byte, the 16 code counts and the values.
    Word(2 + 1 + 16 + t.valueCount);
    Byte(t.tableClass << 4 | t.id);
    Bytes(t.counts, 16);
    Bytes(t.values, static_cast<size_t>(t.valueCount));
  }
  void Restart(int interval) {
    Word(0xFFDD);
    Word(4);
    Word(interval);
  }
  const uint8_t* data() const { return bytes_; }
  size_t size() const { return n_; }

 private:
  uint8_t bytes_[kJfifReserve];
  size_t n_ = 0;
};

// Keeps the first complete JPEG's frame and table segments, and records where the height and
// restart interval sit so FinishComplete can patch them.
int PlaceFirstComplete(JfifWriter* c, const uint8_t* data, int64_t len) {
  int64_t end = WithoutTrailingEoi(data, len, 2);
  int64_t scanStart = 0;
  bool haveFrame = false;
  // The kept segments go first into a scratch copy, so a damaged header
  // leaves the context untouched.
  uint8_t kept[kHeaderScanLimit];
  int64_t keptLen = 0, heightAt = 0, restartAt = 0;
  int bpp = 0, sampling = 0, width = 0, height = 0;
  bool ok = WalkHeader(data, end, &scanStart, [&](const Segment& s) {
    // APP0, APP1 and COM are dropped because FinishComplete writes its own SOI, APP0 and COM.
    if (s.marker == 0xE0 || s.marker == 0xE1 || s.marker == 0xFE) return true;
    const uint8_t* p = data + s.at;
    if (s.marker == 0xC0) {
      if (s.length < 10) return false;
      int components = p[9];
      if (s.length < 10 + 3 * components || components < 1) return false;
      // Reads SOF0 as precision at +4, height at +5, width at +7 and component count at +9.
      // Sampling comes from the first component's factors at +11, and only the four forms
      // FinishRaw also writes are accepted.
      bpp = components * p[4];
      height = ReadBE16(p + 5);
      width = ReadBE16(p + 7);
      switch (p[11]) {
        case 0x11: sampling = 0; break;
        case 0x21: sampling = 1; break;
        case 0x12: sampling = 2; break;
        case 0x22: sampling = 3; break;
        default: return false;
      }
      // These offsets are relative to the kept copy and are rebased onto kJfifReserve below.
      heightAt = keptLen + 5;
      haveFrame = true;
    } else if (s.marker == 0xDD) {
      // DRI must be exactly 6 bytes, and its 16-bit interval sits 4 bytes in. Zero in restartAt
      // means none, since a real offset is at least 4.
      if (s.length != 6) return false;
      restartAt = keptLen + 4;
    }
    std::memcpy(kept + keptLen, p, static_cast<size_t>(s.length));
    keptLen += s.length;
    return true;
  });
  // A damaged header or one with no SOF0 reports kJfifNoRoom.
  if (!ok || !haveFrame) return kJfifNoRoom;
  const int64_t entropy = end - scanStart;
  if (int r = Reserve(c, keptLen + entropy); r != kJfifOk) return r;
  // Any earlier bytes are discarded, because this input's header replaces the reserve contents.
  std::memset(c->buffer, 0, static_cast<size_t>(kJfifReserve));
  c->length = kJfifReserve;
  c->completeInput = true;
  c->keptStart = kJfifReserve;
  c->frameHeightAt = kJfifReserve + heightAt;
  c->restartValueAt = restartAt ? kJfifReserve + restartAt : 0;
  c->bitsPerPixel = bpp;
  c->sampling = sampling;
  c->width = width;
  c->height = height;
  if (c->restartInterval == 0) c->chunkHeight = height;
  std::memcpy(c->buffer + c->length, kept, static_cast<size_t>(keptLen));
  c->length += keptLen;
  std::memcpy(c->buffer + c->length, data + scanStart, static_cast<size_t>(entropy));
  c->length += entropy;
  return kJfifOk;
}

// Appends one chunk after the previous one and makes sure the buffer ends with FF D9.
int Place(JfifWriter* c, const uint8_t* data, int64_t len) {
  if (c->buffer && c->length >= kJfifReserve + 2 && c->buffer[c->length - 2] == 0xFF &&
      c->buffer[c->length - 1] == 0xD9) {
    // With restarts on, the previous chunk's end marker becomes RSTn with n cycling 0 to 7. For
    // example, when the fourth chunk arrives (chunks = 3), the old FF D9 becomes FF D2. Otherwise
    // the marker is removed.
    if (c->restartInterval != 0 && c->chunks >= 1)
      c->buffer[c->length - 1] = static_cast<uint8_t>(0xD0 + (c->chunks - 1) % 8);
    else
      c->length -= 2;
  }
  std::memcpy(c->buffer + c->length, data, static_cast<size_t>(len));
  c->length += len;
  // The marker is added only when the chunk did not already end with one.
  if (c->length < kJfifReserve + 2 || c->buffer[c->length - 2] != 0xFF || c->buffer[c->length - 1] != 0xD9) {
    c->buffer[c->length++] = 0xFF;
    c->buffer[c->length++] = 0xD9;
  }
  if (c->restartInterval != 0) ++c->chunks;
  return kJfifOk;
}

int AppendData(JfifWriter* c, const uint8_t* data, int64_t len) {
  // A buffer holding nothing past the reserve still counts as empty.
  const bool first = !c->buffer || c->length <= kJfifReserve;
  if (IsCompleteJpeg(data, len)) {
    if (first) {
      int r = PlaceFirstComplete(c, data, len);
      if (r != kJfifOk) return r;
      // PlaceFirstComplete left room for the end marker.
      if (c->restartInterval != 0) ++c->chunks;
      c->buffer[c->length++] = 0xFF;
      c->buffer[c->length++] = 0xD9;
      return kJfifOk;
    }
    // Later complete JPEGs are only checked for header shape. Their headers are dropped, and only
    // the scan data up to a trailing end marker is kept.
    int64_t scanStart = 0;
    if (!WalkHeader(data, len, &scanStart, [](const Segment&) { return true; })) return kJfifNoRoom;
    int64_t end = WithoutTrailingEoi(data, len, scanStart);
    if (int r = Reserve(c, end - scanStart); r != kJfifOk) return r;
    return Place(c, data + scanStart, end - scanStart);
  }
  if (int r = Reserve(c, len); r != kJfifOk) return r;
  if (first) {
    std::memset(c->buffer, 0, static_cast<size_t>(kJfifReserve));
    c->length = kJfifReserve;
  }
  return Place(c, data, len);
}

// Moves the finished file to where the caller finds it.
void Deliver(JfifWriter* c, int64_t start) {
  // An owned buffer just moves its start pointer. allocation keeps the real block for JfifFree. A
  // caller's buffer has its bytes moved down instead.
  if (c->allocation) {
    c->buffer += start;
  } else {
    std::memmove(c->buffer, c->buffer + start, static_cast<size_t>(c->length - start));
  }
  c->length -= start;
  c->capacity -= c->allocation ? start : 0;
}

int FinishRaw(JfifWriter* c) {
  if (c->width <= 0 || c->height <= 0 || c->width > 0xFFFF || c->height > 0xFFFF) return kJfifBadParameter;
  // One-bit pages lose the end marker and get a 20-byte header placed just before the data instead
  // of a JPEG header.
  if (c->bitsPerPixel == 1) {
    if (c->buffer[c->length - 2] == 0xFF && c->buffer[c->length - 1] == 0xD9) c->length -= 2;
    uint8_t* h = c->buffer + kJfifReserve - 20;
    std::memset(h, 0, 20);
    h[2] = 1;  // one bit plane
    WriteBE32(h + 4, static_cast<uint32_t>(c->width));
    WriteBE32(h + 8, static_cast<uint32_t>(c->height));
    WriteBE32(h + 12, 128);
    h[16] = 16;   // MX
    h[19] = 0x40;  // options
    Deliver(c, kJfifReserve - 20);
    return kJfifOk;
  }
  const bool colour = c->bitsPerPixel == 24;
  if (!c->lumaTable || (colour && !c->chromaTable)) return kJfifBadParameter;
  if (c->sampling < 0 || c->sampling > 3) return kJfifBadParameter;
  HeaderBuilder h;
  h.Soi();
  h.App0(c->xDensity, c->yDensity);
  h.Comment();
  // The chroma table is written first as id 1, and the luma table as id 0.
  if (colour) h.Quant(1, c->chromaTable);
  h.Quant(0, c->lumaTable);
  h.Word(0xFFC0);
  if (colour) {
    // Y takes the sampling factors picked by sampling and quant table 0. Cb and Cr use 1x1 and
    // table 1.
    static constexpr int kFactors[4] = {0x11, 0x21, 0x12, 0x22};
    h.Word(17), h.Byte(8), h.Word(c->height), h.Word(c->width), h.Byte(3);
    h.Byte(1), h.Byte(kFactors[c->sampling]), h.Byte(0);
    h.Byte(2), h.Byte(0x11), h.Byte(1);
    h.Byte(3), h.Byte(0x11), h.Byte(1);
  } else {
    h.Word(11), h.Byte(8), h.Word(c->height), h.Word(c->width), h.Byte(1);
    h.Byte(1), h.Byte(0x11), h.Byte(0);
  }
  // Greyscale writes two of the standard Huffman tables and colour writes four.
  for (int i = 0; i < (colour ? 4 : 2); ++i) h.Huffman(jpegstd::kHuffmanTables[i]);
  if (c->restartInterval != 0) {
    int interval = 0;
    if (int r = RestartInterval(c, &interval); r != kJfifOk) return r;
    h.Restart(interval);
  }
  h.Word(0xFFDA);
  if (colour) {
    static constexpr uint8_t kScan[] = {0x00, 0x0C, 0x03, 0x01, 0x00, 0x02, 0x11, 0x03, 0x11, 0x00, 0x3F, 0x00};
    h.Bytes(kScan, sizeof kScan);
  } else {
    static constexpr uint8_t kScan[] = {0x00, 0x08, 0x01, 0x01, 0x00, 0x00, 0x3F, 0x00};
    h.Bytes(kScan, sizeof kScan);
  }
  // The header ends exactly at kJfifReserve, where the scan data begins.
  const int64_t start = kJfifReserve - static_cast<int64_t>(h.size());
  std::memcpy(c->buffer + start, h.data(), h.size());
  Deliver(c, start);
  return kJfifOk;
}

int FinishComplete(JfifWriter* c) {
  if (c->height <= 0 || c->height > 0xFFFF) return kJfifBadParameter;
  // The frame height is rewritten from the context, so it can differ from the first chunk's
  // header.
  WriteBE16(c->buffer + c->frameHeightAt, c->height);
  int64_t start = c->keptStart;
  // With one chunk or none there are no restart markers, and any kept DRI stays as it was.
  if (c->restartInterval != 0 && c->chunks > 1) {
    int interval = 0;
    if (int r = RestartInterval(c, &interval); r != kJfifOk) return r;
    if (c->restartValueAt) {
      WriteBE16(c->buffer + c->restartValueAt, interval);
    } else {
      // Without a kept DRI, a 6-byte one is built in the reserve just before the kept segments.
      start -= 6;
      HeaderBuilder dri;
      dri.Restart(interval);
      std::memcpy(c->buffer + start, dri.data(), dri.size());
    }
  }
  HeaderBuilder h;
  h.Soi();
  h.App0(c->xDensity, c->yDensity);
  h.Comment();
  start -= static_cast<int64_t>(h.size());
  std::memcpy(c->buffer + start, h.data(), h.size());
  Deliver(c, start);
  return kJfifOk;
}

}  // namespace

// Reports 0 when restarts are off. Otherwise it gives the interval FinishRaw and FinishComplete
// would write.
int JfifFileRestartInterval(const JfifWriter* context, int* interval) {
  *interval = 0;
  if (context->restartInterval == 0) return kJfifOk;
  return RestartInterval(context, interval);
}

int JfifQuantTables(int quality, int type, int format, int width, int height, uint8_t* luma, uint8_t* chroma) {
  if (!luma || !chroma || (type != 1 && type != 3) || (type == 3 && (format < 0 || format > 3)))
    return kJfifBadParameter;
  // Higher quality gives a larger divisor and so finer tables. Type 3 weighs the result by format:
  // 1.0 for format 0, 3.0 for format 3, 1.6 otherwise.
  const int q = std::clamp(quality, 1, 8);
  double base = 1.0;
  if (type == 3) base = format == 0 ? 1.0 : format == 3 ? 3.0 : 1.6;
  const double blocks = static_cast<double>(BlockCount(width, height));
  // For example, type 1, quality 6 and 640x480 give 9*135000/40000 = 30.375, so add = 29, and a
  // base entry of 100 becomes (100+29)/30.375, which rounds down to 4.
  float scale = static_cast<float>(base * 9 * 135000 / blocks * q / 6);
  scale = std::clamp(scale, 1.0f, 255.0f);
  const float add = scale > 1.0f ? std::trunc(scale) - 1.0f : 0.0f;
  for (int i = 0; i < 64; ++i) {
    // Entries never fall below 4 or above 255.
    luma[i] = static_cast<uint8_t>(std::clamp(static_cast<int>((jpegstd::kBaseLuminance[i] + add) / scale), 4, 255));
    chroma[i] = static_cast<uint8_t>(std::clamp(static_cast<int>((jpegstd::kBaseChrominance[i] + add) / scale), 4, 255));
  }
  return kJfifOk;
}

int JfifMcuCount(int sampling, int bitsPerPixel, int width, int height, int* count) {
  if (count) *count = 0;
  if (bitsPerPixel == 1) return kJfifBiLevel;
  // Height must be a multiple of 16, whatever the sampling.
  if (!count || sampling < 0 || sampling > 3 || width <= 0 || height <= 0 || height % 16 != 0)
    return kJfifBadParameter;
  int64_t across = (width + 7) / 8, down = (height + 7) / 8;
  if (bitsPerPixel == 24) {
    // Subsampled colour counts 16-pixel MCUs on the doubled axis. For example, sampling 3 at
    // 2480x64 gives 155*4 = 620.
    if (sampling == 1 || sampling == 3) across = (width + 15) / 16;
    if (sampling == 2 || sampling == 3) down = (height + 15) / 16;
  }
  const int64_t n = across * down;
  *count = static_cast<int>(std::min<int64_t>(n, INT32_MAX));
  // The count is still stored when it exceeds 65535, so callers can see it, but the result is
  // kJfifOutOfRange.
  return n > 65535 ? kJfifOutOfRange : kJfifOk;
}

int JfifAppend(JfifWriter* c, const uint8_t* data, int64_t len, int finish) {
  if (!c || finish < 0 || len < 0) return kJfifBadParameter;
  // -1 means the interval is derived from chunkHeight, and 0 turns restarts off.
  if (c->restartInterval < -1 || c->restartInterval > 65535) return kJfifOutOfRange;
  if (data && len > 0) {
    if (int r = AppendData(c, data, len); r != kJfifOk) return r;
  }
  if (!finish) return kJfifOk;
  // Finishing needs at least one placed chunk and its end marker after the reserve.
  if (!c->buffer || c->length < kJfifReserve + 2) return kJfifNoRoom;
  return c->completeInput ? FinishComplete(c) : FinishRaw(c);
}

void JfifFree(JfifWriter* c) {
  if (!c) return;
  // Frees allocation rather than buffer, since Deliver may have moved buffer into the block.
  delete[] c->allocation;
  *c = JfifWriter{};
}

// Result codes with no listed case map to HX_ERR_UNKNOWN.
int32_t JfifResultToDriverCode(int result) {
  switch (result) {
    case 1: return 0;
    case -1:
    case -3:
    case -8: return HX_ERR_PARAMETER;
    case -5:
    case -6: return HX_ERR_MEMORY;
    default: return HX_ERR_UNKNOWN;
  }
}
