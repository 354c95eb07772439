#include "SideImageWriter.h"

#include <fcntl.h>
#include <png.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <system_error>

#include "platform/safefile.h"

namespace pxscan {

namespace {

// Page files get the mode any file the user saves gets: what the user's
// umask leaves of 0666.
constexpr unsigned kPageFileMode = 0666;

// A page file in the making: written unnamed (or under a private name) in
// the output folder and given a private name when whole, which PageNames
// then renames to the page's name only where nothing is there (without
// replacing, or over a name it claimed): a file or link under it (an
// earlier scan's page, another scan's, one another user planted) stays and
// is never written through, and a failed page leaves nothing behind.
class PageFile {
 public:
  explicit PageFile(const std::filesystem::path& path) : m_path(path) {
    m_file = px::CreateFileBeside(path.parent_path(), path.filename().string(), &m_private);
  }
  ~PageFile() {
    if (m_file != nullptr) {
      std::fclose(m_file);
      std::filesystem::remove(m_private, m_ec);
    }
    if (m_held >= 0) ::close(m_held);
  }
  PageFile(const PageFile&) = delete;
  PageFile& operator=(const PageFile&) = delete;
  std::FILE* get() const { return m_file; }
  explicit operator bool() const { return m_file != nullptr; }
  // The file has a (private) name while it is written: the file system
  // takes no unnamed file.
  bool Named() const { return !m_private.empty(); }
  // The whole file under a private name beside its own; empty on failure.
  // Its lock stays until this goes, after the file took its name.
  std::filesystem::path Close() {
    std::FILE* f = m_file;
    m_file = nullptr;
    return px::CloseFileBeside(f, m_private, m_path, px::ModeUnderUmask(kPageFileMode), &m_held);
  }

 private:
  std::filesystem::path m_path, m_private;
  std::FILE* m_file = nullptr;
  int m_held = -1;  // the closed file's lock, until it is named
  std::error_code m_ec;
};

uint8_t ReverseBits(uint8_t b) {
  b = uint8_t((b & 0xF0) >> 4 | (b & 0x0F) << 4);
  b = uint8_t((b & 0xCC) >> 2 | (b & 0x33) << 2);
  return uint8_t((b & 0xAA) >> 1 | (b & 0x55) << 1);
}

// One line of the device in PNG's layout, left to right.
void NormaliseLine(const SideLayout& side, const uint8_t* in, std::vector<uint8_t>* out) {
  const uint32_t w = side.width;
  const bool mirror = side.pixelOrder == "RightLeft";
  const bool invert = side.pixelGender == "WhiteIsZero";
  if (side.bitsPerPixel == 24 && !mirror && !invert && side.interleave != "Line") {
    // The usual page: triplets left to right, at most blue and red to swap.
    out->assign(in, in + size_t(w) * 3);
    if (side.pixels == "BGR") {
      uint8_t* p = out->data();
      for (uint32_t x = 0; x < w; ++x, p += 3) std::swap(p[0], p[2]);
    }
  } else if (side.bitsPerPixel == 24) {
    out->resize(size_t(w) * 3);
    const bool bgr = side.pixels == "BGR";
    // "Line" puts a whole line of each channel in turn.  "Pixel" and "Plane"
    // both come as RGB triplets: the PX480n interleaves by pixel whatever the
    // settings document's word says, and that word is kept as it stands.
    const bool lineInterleaved = side.interleave == "Line";
    for (uint32_t x = 0; x < w; ++x) {
      const uint32_t sx = mirror ? w - 1 - x : x;
      uint8_t c[3];
      for (int k = 0; k < 3; ++k) {
        c[k] = lineInterleaved ? in[size_t(k) * w + sx] : in[size_t(sx) * 3 + k];
        if (invert) c[k] = uint8_t(~c[k]);
      }
      uint8_t* p = out->data() + size_t(x) * 3;
      p[0] = bgr ? c[2] : c[0];
      p[1] = c[1];
      p[2] = bgr ? c[0] : c[2];
    }
  } else if (side.bitsPerPixel == 8 && !mirror && !invert) {
    out->assign(in, in + w);
  } else if (side.bitsPerPixel == 8) {
    out->resize(w);
    for (uint32_t x = 0; x < w; ++x) {
      const uint8_t v = in[mirror ? w - 1 - x : x];
      (*out)[x] = invert ? uint8_t(~v) : v;
    }
  } else {  // 1 bit: PNG wants MSB first, 0 black, which BlackIsZero already is
    const size_t bytes = (size_t(w) + 7) / 8;
    out->assign(bytes, 0);
    const bool lsbFirst = side.bitOrder == "LSBFirst";
    for (uint32_t x = 0; x < w; ++x) {
      const uint32_t sx = mirror ? w - 1 - x : x;
      uint8_t byte = in[sx / 8];
      if (lsbFirst) byte = ReverseBits(byte);
      bool bit = (byte >> (7 - sx % 8)) & 1;
      if (invert) bit = !bit;
      if (bit) (*out)[x / 8] |= uint8_t(0x80 >> (x % 8));
    }
  }
}

// What Open can check before any line: a depth the writer knows and lines
// wide enough for the pixels.
bool CheckLineLayout(const SideLayout& side, const std::string& what, std::string* error) {
  if (side.bitsPerPixel != 1 && side.bitsPerPixel != 8 && side.bitsPerPixel != 24) {
    *error = what + ": " + std::to_string(side.bitsPerPixel) + " bits per pixel cannot be saved";
    return false;
  }
  if (side.width == 0) {
    *error = what + " holds no image";
    return false;
  }
  if (uint64_t(side.width) * side.bitsPerPixel > uint64_t(side.bytesPerLine) * 8) {
    *error = what + ": " + std::to_string(side.width) + " pixels do not fit in " +
             std::to_string(side.bytesPerLine) + " bytes per line";
    return false;
  }
  return true;
}

std::string SideWords(const SideLayout& side) {
  return "page " + std::to_string(side.page) + (side.back ? " back" : " front");
}

bool CheckLayout(const SideImage& side, std::string* error) {
  const std::string what = SideWords(side);
  if (!CheckLineLayout(side, what, error)) return false;
  if (side.lines == 0) {
    *error = what + " holds no image";
    return false;
  }
  if (side.data.size() < uint64_t(side.lines) * side.bytesPerLine) {
    *error = what + ": " + std::to_string(side.width) + " pixels do not fit in " +
             std::to_string(side.bytesPerLine) + " bytes per line";
    return false;
  }
  return true;
}

// Line y of the device's data that is row y of the image as it is to be
// seen, top row first.
const uint8_t* DeviceLineOfRow(const SideImage& side, uint32_t y) {
  const uint32_t sy = side.lineOrder == "BottomUp" ? side.lines - 1 - y : y;
  return side.data.data() + size_t(sy) * side.bytesPerLine;
}

// Row y of the image as it is to be seen, top row first.
void NormaliseRow(const SideImage& side, uint32_t y, std::vector<uint8_t>* row) {
  NormaliseLine(side, DeviceLineOfRow(side, y), row);
}

// Scans are large; the fastest deflate with the Sub filter keeps encoding
// well ahead of the scanner and still compresses paper well.  The image
// data is deflated here as libpng would deflate it with these settings
// (its strategy for filtered rows, its 8 KB IDAT chunks, its smaller window
// for a small image), because libpng wants the image's height before its
// first row and a side's height is known only at its end; libpng writes
// the chunks before the image data, with the height, once it is known.
constexpr int kCompressionLevel = 1;
constexpr size_t kIdatChunkBytes = 8192;
// An image of at most this many bytes of filtered rows gets a smaller
// window: its rows are held until the image is known to be larger.
constexpr size_t kSmallImageBytes = 16384;

void AppendBigEndian(std::vector<uint8_t>* out, uint32_t v) {
  const uint8_t b[4] = {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)};
  out->insert(out->end(), b, b + 4);
}

void CollectPngBytes(png_structp png, png_bytep data, png_size_t size) {
  auto* out = static_cast<std::vector<uint8_t>*>(png_get_io_ptr(png));
  out->insert(out->end(), data, data + size);
}

void NoFlush(png_structp) {}

// The PNG signature and the chunks before the image data, for a side of
// `lines` lines.  Their size does not depend on the height.
bool PngHead(const SideLayout& side, uint32_t lines, std::vector<uint8_t>* head) {
  head->clear();
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png ? png_create_info_struct(png) : nullptr;
  if (info == nullptr) {
    png_destroy_write_struct(&png, nullptr);
    return false;
  }
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return false;
  }
  png_set_write_fn(png, head, CollectPngBytes, NoFlush);
  png_set_compression_level(png, kCompressionLevel);
  png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_FILTER_SUB);
  const int depth = side.bitsPerPixel == 1 ? 1 : 8;
  const int colour = side.bitsPerPixel == 24 ? PNG_COLOR_TYPE_RGB : PNG_COLOR_TYPE_GRAY;
  png_set_IHDR(png, info, side.width, lines, depth, colour, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  if (side.xResolution != 0 && side.yResolution != 0) {
    png_set_pHYs(png, info, png_uint_32(side.xResolution / 0.0254 + 0.5),
                 png_uint_32(side.yResolution / 0.0254 + 0.5), PNG_RESOLUTION_METER);
  }
  png_write_info(png, info);
  png_destroy_write_struct(&png, &info);
  return true;
}

// The window libpng gives the deflate of a small image, and the window
// size it then states in the stream's header (it may state less than it
// used: the image is smaller than that).
int SmallImageWindowBits(size_t imageBytes) {
  int bits = 15;
  unsigned half = 1u << (bits - 1);
  while (imageBytes + 262 <= half) {
    half >>= 1;
    --bits;
  }
  return bits;
}

void StateSmallImageWindow(uint8_t* stream, size_t imageBytes) {
  unsigned cmf = stream[0];
  if ((cmf & 0x0f) != 8 || (cmf & 0xf0) > 0x70) return;
  unsigned info = cmf >> 4;
  unsigned half = 1u << (info + 7);
  if (imageBytes > half) return;
  do {
    half >>= 1;
    --info;
  } while (info > 0 && imageBytes <= half);
  cmf = (cmf & 0x0f) | (info << 4);
  stream[0] = uint8_t(cmf);
  unsigned flg = stream[1] & 0xe0;
  flg += 0x1f - ((cmf << 8) + flg) % 0x1f;
  stream[1] = uint8_t(flg);
}

}  // namespace

struct SideFileWriter::State {
  SideLayout layout;
  std::filesystem::path path;
  std::unique_ptr<PageFile> file;
  // Where the file system takes no unnamed file, the file's bytes are kept
  // here until Commit: a private name in the folder for the whole of a
  // page would be what a writer killed in the middle leaves behind.
  bool inMemory = false;
  std::vector<uint8_t> bytes;
  std::string error;  // the first failure; nothing is taken after it
  size_t headBytes = 0;

  // Raw sides.
  std::vector<uint8_t> partial;  // the start of a line whose rest is to come
  std::vector<uint8_t> row;      // a line in PNG's layout
  std::vector<uint8_t> filtered; // the row as deflated: its filter byte, then Sub
  size_t pixelBytes = 1;         // what Sub subtracts across
  uint32_t lines = 0;
  std::vector<uint8_t> held;  // filtered rows of what may be a small image
  bool deflating = false;
  bool streamStarted = false;
  z_stream z{};
  std::vector<uint8_t> out = std::vector<uint8_t>(kIdatChunkBytes);
  bool wroteIdat = false;
  size_t smallImageBytes = 0;  // non-zero: the image is that small

  ~State() {
    if (streamStarted) deflateEnd(&z);
  }

  bool Fail(const std::string& why) {
    if (error.empty()) error = why;
    return false;
  }
  bool WriteFailed() { return Fail("cannot write " + path.string() + ": " + std::strerror(errno)); }

  bool Write(const void* data, size_t size) {
    if (size == 0) return true;
    if (inMemory) {
      const uint8_t* from = static_cast<const uint8_t*>(data);
      try {
        bytes.insert(bytes.end(), from, from + size);
      } catch (const std::bad_alloc&) {
        return Fail("out of memory writing " + path.string());
      }
      return true;
    }
    return std::fwrite(data, 1, size, file->get()) == size || WriteFailed();
  }

  // The chunks before the image data, written again with the height.
  bool WriteHead(const std::vector<uint8_t>& head) {
    if (inMemory) {
      std::copy(head.begin(), head.end(), bytes.begin());
      return true;
    }
    if (std::fseek(file->get(), 0, SEEK_SET) != 0 ||
        std::fwrite(head.data(), 1, head.size(), file->get()) != head.size()) {
      return WriteFailed();
    }
    return true;
  }

  bool CloseFile(std::filesystem::path* finished) {
    if (inMemory) {
      file = std::make_unique<PageFile>(path);
      if (!*file || std::fwrite(bytes.data(), 1, bytes.size(), file->get()) != bytes.size()) return WriteFailed();
    }
    *finished = file->Close();
    return !finished->empty() || WriteFailed();
  }

  bool WriteChunk(const char* type, const uint8_t* data, size_t size) {
    std::vector<uint8_t> head;
    AppendBigEndian(&head, uint32_t(size));
    head.insert(head.end(), type, type + 4);
    uLong crc = crc32(0, reinterpret_cast<const Bytef*>(type), 4);
    crc = crc32(crc, data, uInt(size));
    uint8_t tail[4] = {uint8_t(crc >> 24), uint8_t(crc >> 16), uint8_t(crc >> 8), uint8_t(crc)};
    return Write(head.data(), head.size()) && Write(data, size) && Write(tail, 4);
  }

  bool WriteIdat(size_t size) {
    if (!wroteIdat && smallImageBytes != 0 && size >= 2) StateSmallImageWindow(out.data(), smallImageBytes);
    wroteIdat = true;
    return size == 0 || WriteChunk("IDAT", out.data(), size);
  }

  bool StartStream(int windowBits) {
    if (deflateInit2(&z, kCompressionLevel, Z_DEFLATED, windowBits, 8, Z_FILTERED) != Z_OK) {
      return Fail("out of memory writing " + path.string());
    }
    streamStarted = deflating = true;
    z.next_out = out.data();
    z.avail_out = uInt(out.size());
    return true;
  }

  // Deflates `size` bytes, writing a chunk each time the output fills and,
  // with Z_FINISH, the rest.
  bool Deflate(const uint8_t* data, size_t size, int flush) {
    z.next_in = const_cast<Bytef*>(data);
    z.avail_in = uInt(size);
    for (;;) {
      const int ret = deflate(&z, flush);
      if (z.avail_out == 0) {
        if (!WriteIdat(out.size())) return false;
        z.next_out = out.data();
        z.avail_out = uInt(out.size());
        if (ret == Z_OK && flush != Z_NO_FLUSH) continue;
      }
      if (ret == Z_OK) {
        if (z.avail_in == 0 && flush == Z_NO_FLUSH) return true;
        if (z.avail_in == 0) return Fail("cannot write " + path.string() + " (PNG encoder failed)");
      } else if (ret == Z_STREAM_END && flush == Z_FINISH) {
        return WriteIdat(out.size() - z.avail_out);
      } else {
        return Fail("cannot write " + path.string() + " (PNG encoder failed)");
      }
    }
  }

  // Rows held while the image might have been small, deflated one by one.
  bool DeflateHeld() {
    const size_t rowBytes = filtered.size();
    for (size_t at = 0; at < held.size(); at += rowBytes) {
      if (!Deflate(held.data() + at, rowBytes, Z_NO_FLUSH)) return false;
    }
    held.clear();
    return true;
  }

  bool TakeLine(const uint8_t* line) {
    NormaliseLine(layout, line, &row);
    filtered.resize(row.size() + 1);
    // A row of one pixel has nothing to subtract: libpng leaves it as it is.
    filtered[0] = layout.width == 1 ? PNG_FILTER_VALUE_NONE : PNG_FILTER_VALUE_SUB;
    const size_t n = layout.width == 1 ? row.size() : std::min(pixelBytes, row.size());
    std::memcpy(filtered.data() + 1, row.data(), n);
    for (size_t i = n; i < row.size(); ++i) filtered[i + 1] = uint8_t(row[i] - row[i - pixelBytes]);
    ++lines;
    if (deflating) return Deflate(filtered.data(), filtered.size(), Z_NO_FLUSH);
    held.insert(held.end(), filtered.begin(), filtered.end());
    if (held.size() <= kSmallImageBytes) return true;
    return StartStream(15) && DeflateHeld();
  }

  bool FinishImage() {
    if (lines == 0) return Fail(SideWords(layout) + " holds no image");
    if (!deflating) {
      smallImageBytes = held.size();
      if (!StartStream(SmallImageWindowBits(held.size())) || !DeflateHeld()) return false;
    }
    if (!Deflate(nullptr, 0, Z_FINISH)) return false;
    static const uint8_t kEnd[] = {0, 0, 0, 0, 'I', 'E', 'N', 'D', 0xAE, 0x42, 0x60, 0x82};
    if (!Write(kEnd, sizeof kEnd)) return false;
    // The height is known now: the chunks before the image data take it.
    std::vector<uint8_t> head;
    if (!PngHead(layout, lines, &head)) return Fail("cannot write " + path.string() + " (PNG encoder failed)");
    if (head.size() != headBytes) return Fail("cannot write " + path.string() + " (PNG encoder failed)");
    return WriteHead(head);
  }
};

SideFileWriter::SideFileWriter() = default;
SideFileWriter::~SideFileWriter() = default;

bool SideFileWriter::WritesAsItComes(const SideLayout& layout) { return layout.lineOrder != "BottomUp"; }

bool SideFileWriter::Open(const SideLayout& layout, const std::filesystem::path& folder, std::string* error) {
  auto state = std::make_unique<State>();
  state->layout = layout;
  state->path = folder / SideImageFileName(layout);
  const std::string& path = state->path.string();
  std::vector<uint8_t> head;
  if (!layout.jpeg) {
    if (!CheckLineLayout(layout, SideWords(layout), error)) return false;
    // Written first with a height of one line, and again once the height
    // is known.
    if (!PngHead(layout, 1, &head)) {
      *error = "cannot write " + path + " (PNG encoder failed)";
      return false;
    }
    state->pixelBytes = layout.bitsPerPixel == 24 ? 3 : 1;
  }
  state->file = std::make_unique<PageFile>(state->path);
  if (!*state->file) {
    *error = "cannot write " + path + ": " + std::strerror(errno);
    return false;
  }
  if (state->file->Named()) {
    // Made (so the folder takes files) and gone again until Commit.
    state->file.reset();
    state->inMemory = true;
  }
  if (!state->Write(head.data(), head.size())) {
    *error = state->error;
    return false;
  }
  state->headBytes = head.size();
  m_state = std::move(state);
  return true;
}

bool SideFileWriter::Add(const uint8_t* bytes, size_t size, std::string* error) {
  if (!m_state) {
    *error = "the page's file is not open";
    return false;
  }
  State& s = *m_state;
  if (s.error.empty() && s.layout.jpeg) {
    s.Write(bytes, size);
  } else if (s.error.empty()) {
    const size_t line = s.layout.bytesPerLine;
    if (!s.partial.empty()) {
      const size_t take = std::min(size, line - s.partial.size());
      s.partial.insert(s.partial.end(), bytes, bytes + take);
      bytes += take;
      size -= take;
      if (s.partial.size() < line) return true;
      s.TakeLine(s.partial.data());
      s.partial.clear();
    }
    for (; s.error.empty() && size >= line; bytes += line, size -= line) s.TakeLine(bytes);
    if (s.error.empty()) s.partial.assign(bytes, bytes + size);
  }
  if (s.error.empty()) return true;
  *error = s.error;
  return false;
}

uint32_t SideFileWriter::Lines() const { return m_state ? m_state->lines : 0; }

bool SideFileWriter::Commit(PageNames* names, std::string* error) {
  if (!m_state) {
    *error = "the page's file is not open";
    return false;
  }
  std::unique_ptr<State> state = std::move(m_state);
  State& s = *state;
  std::filesystem::path finished;
  if (s.error.empty() && !s.layout.jpeg) s.FinishImage();
  if (s.error.empty()) s.CloseFile(&finished);
  if (!s.error.empty()) {
    *error = s.error;
    return false;
  }
  const bool named = names->Name(s.layout, finished, error);
  std::error_code ec;
  if (!named) std::filesystem::remove(finished, ec);
  return named;
}

bool SideFileWriter::Commit(std::string* error) {
  if (!m_state) {
    *error = "the page's file is not open";
    return false;
  }
  PageNames own(m_state->path.parent_path(), PageNames::kOwnNumbers);
  return Commit(&own, error);
}

namespace {

// page-0003-front.png and the like: the number the page has in its folder.
std::string FileNameAs(uint32_t number, bool back, bool jpeg) {
  char name[64];
  std::snprintf(name, sizeof(name), "page-%04u-%s.%s", number, back ? "back" : "front", jpeg ? "jpg" : "png");
  return name;
}

// The page number of a page file's name; 0 for any other name.
uint32_t NumberOfFileName(const std::string& name) {
  unsigned number = 0;
  char side[8] = {}, type[8] = {};
  int end = 0;
  if (std::sscanf(name.c_str(), "page-%u-%5[a-z].%3[a-z]%n", &number, side, type, &end) != 3 ||
      size_t(end) != name.size() || name.size() < 18) {
    return 0;
  }
  const std::string s = side, t = type;
  return (s == "front" || s == "back") && (t == "png" || t == "jpg") && std::isdigit(uint8_t(name[5])) ? number : 0;
}

}  // namespace

size_t RemoveAbandonedSideFiles(const std::filesystem::path& folder) {
  return px::RemoveAbandonedFilesBeside(folder, [](const std::string& stem) {
    // "page-NNNN-front.png" and the like (SideImageFileName), or the
    // scanning program's look at whether the folder takes files.
    unsigned page = 0;
    char side[8] = {}, kind[4] = {};
    int end = 0;
    return stem == "px480n-scan-check" ||
           (std::sscanf(stem.c_str(), "page-%u-%5[a-z].%3[a-z]%n", &page, side, kind, &end) == 3 &&
            static_cast<size_t>(end) == stem.size() && (std::strcmp(side, "front") == 0 || std::strcmp(side, "back") == 0) &&
            (std::strcmp(kind, "png") == 0 || std::strcmp(kind, "jpg") == 0));
  });
}

namespace {

// Renames `from` to `to` only where nothing is at `to`: 0, EEXIST where a
// file or link is there, else the error.  Where the file system renames
// nothing without replacing, the name is claimed by an empty file made
// only where nothing is (exclusive creation follows no link) and the file
// renamed over that claim, its own.
int PlaceWithoutReplacing(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return errno;
  std::FILE* claim = std::fopen(to.c_str(), "wx");
  if (claim == nullptr) return errno;
  std::fclose(claim);
  if (::rename(from.c_str(), to.c_str()) != 0) {
    const int e = errno;
    ::unlink(to.c_str());
    return e;
  }
  return 0;
}

}  // namespace

PageNames::PageNames(std::filesystem::path folder, Numbering numbering)
    : m_folder(std::move(folder)), m_numbering(numbering) {
  if (numbering == kOwnNumbers) return;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(m_folder, ec), end; !ec && it != end; it.increment(ec)) {
    const uint32_t number = NumberOfFileName(it->path().filename().string());
    if (number != 0 && number != UINT32_MAX) m_next = std::max(m_next, number + 1);
  }
}

std::filesystem::path PageNames::Path(uint32_t number, bool back, bool jpeg) const {
  return m_folder / FileNameAs(number, back, jpeg);
}

// No file of the page's number is there, whatever its side or its kind.
bool PageNames::Free(uint32_t number) const {
  std::error_code ec;
  for (bool back : {false, true})
    for (bool jpeg : {false, true})
      if (std::filesystem::exists(std::filesystem::symlink_status(Path(number, back, jpeg), ec))) return false;
  return true;
}

bool PageNames::Name(const SideLayout& side, const std::filesystem::path& finished, std::string* error) {
  if (side.page != m_page || m_number == 0) {
    m_page = side.page;
    m_number = 0;
    m_named.clear();
  }
  // The page's sides, to stand at one number: those named so far, and this.
  std::vector<std::pair<bool, bool>> sides = m_named;
  sides.emplace_back(side.back, side.jpeg);
  const bool own = m_numbering == kOwnNumbers;
  const uint32_t start = own ? side.page : m_number != 0 ? m_number : m_next;
  for (uint32_t number = start; number != 0; ++number) {
    // At the page's own number its named sides stand already.
    const size_t first = number == m_number ? m_named.size() : 0;
    if (!own && first == 0 && !Free(number)) continue;
    // Each side's file takes its name only where no file or link is, and
    // is whole the moment it has it; a side whose name another writer
    // took sends the page's sides placed here back where they were.
    std::vector<std::pair<std::filesystem::path, std::filesystem::path>> placed;  // (from, to)
    const auto undo = [&placed] {
      for (auto it = placed.rbegin(); it != placed.rend(); ++it) ::rename(it->second.c_str(), it->first.c_str());
    };
    bool taken = false;
    for (size_t i = first; i < sides.size() && !taken; ++i) {
      const std::filesystem::path to = Path(number, sides[i].first, sides[i].second);
      const std::filesystem::path from =
          i < m_named.size() ? Path(m_number, sides[i].first, sides[i].second) : finished;
      const int placedAt = PlaceWithoutReplacing(from, to);
      if (placedAt == EEXIST) {
        taken = true;
      } else if (placedAt != 0) {
        undo();
        *error = "cannot write " + to.string() + ": " + std::strerror(placedAt);
        return false;
      } else {
        placed.emplace_back(from, to);
      }
    }
    if (taken) {
      undo();
      if (own) {
        *error = Path(number, side.back, side.jpeg).string() + " is already there: a page is never replaced";
        return false;
      }
      continue;
    }
    m_number = number;
    m_named = std::move(sides);
    m_next = std::max(m_next, number + 1);
    return true;
  }
  *error = "no page number is left in " + m_folder.string();
  return false;
}

std::filesystem::path PageNames::NameOf(const SideLayout& side) const {
  const uint32_t number = m_numbering == kOwnNumbers ? side.page : side.page == m_page ? m_number : 0;
  return Path(number, side.back, side.jpeg);
}

namespace {

bool WritePng(const SideImage& side, PageNames* names, std::string* error) {
  if (!CheckLayout(side, error)) return false;
  SideFileWriter writer;
  if (!writer.Open(side, names->Folder(), error)) return false;
  for (uint32_t y = 0; y < side.lines; ++y) {
    if (!writer.Add(DeviceLineOfRow(side, y), side.bytesPerLine, error)) return false;
  }
  return writer.Commit(names, error);
}

bool WriteStream(const SideImage& side, PageNames* names, std::string* error) {
  SideFileWriter writer;
  return writer.Open(side, names->Folder(), error) && writer.Add(side.data.data(), side.data.size(), error) &&
         writer.Commit(names, error);
}

}  // namespace

std::string SideImageFileName(const SideLayout& side) { return FileNameAs(side.page, side.back, side.jpeg); }

bool NormalisedRows(const SideImage& side, std::vector<std::vector<uint8_t>>* rows,
                    std::string* error) {
  if (!CheckLayout(side, error)) return false;
  rows->assign(side.lines, {});
  for (uint32_t y = 0; y < side.lines; ++y) NormaliseRow(side, y, &(*rows)[y]);
  return true;
}

bool WriteSideImage(const SideImage& side, PageNames* names, std::string* error) {
  return side.jpeg ? WriteStream(side, names, error) : WritePng(side, names, error);
}

bool WriteSideImage(const SideImage& side, const std::filesystem::path& folder, std::string* error) {
  PageNames own(folder, PageNames::kOwnNumbers);
  return WriteSideImage(side, &own, error);
}

}  // namespace pxscan
