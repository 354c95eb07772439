#include "SideImageWriter.h"

#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <system_error>

#include "platform/safefile.h"

namespace pxscan {

namespace {

// Page files get the mode any file the user saves gets: what the user's
// umask leaves of 0666.
constexpr unsigned kPageFileMode = 0666;

// A page file in the making.  Its bytes go to a file without a name in the
// output folder or, where the file system takes no unnamed file, into
// memory until the page is whole (a private name for the whole of a page
// would be what a writer killed in the middle leaves behind).  Close gives
// the whole file a private name beside its own, which PageNames then
// renames to the page's name only where nothing is there (without
// replacing, or over a name it claimed): a file or link under it (an
// earlier scan's page, another scan's, one another user planted) stays and
// is never written through, and a failed page leaves nothing behind.  The
// first failure is kept; nothing is written after it.
class PageFile {
 public:
  explicit PageFile(std::filesystem::path path) : m_path(std::move(path)) {}
  ~PageFile() { Discard(); }
  PageFile(const PageFile&) = delete;
  PageFile& operator=(const PageFile&) = delete;

  const std::filesystem::path& Path() const { return m_path; }
  const std::string& Error() const { return m_error; }
  bool Failed() const { return !m_error.empty(); }
  bool Fail(const std::string& why) {
    if (m_error.empty()) m_error = why;
    return false;
  }

  // Makes the file (so that the folder is known to take it).
  bool Create() {
    if (!Make()) return false;
    if (!m_private.empty()) {
      // Named: made and gone again until Close, the bytes kept meanwhile.
      Discard();
      m_inMemory = true;
    }
    return true;
  }

  bool Write(const void* data, size_t size) {
    if (Failed()) return false;
    if (size == 0) return true;
    if (m_inMemory) {
      const uint8_t* from = static_cast<const uint8_t*>(data);
      try {
        m_bytes.insert(m_bytes.end(), from, from + size);
      } catch (const std::bad_alloc&) {
        return Fail("out of memory writing " + m_path.string());
      }
      return true;
    }
    return std::fwrite(data, 1, size, m_file) == size || WriteFailed();
  }

  // Writes `head` again over the file's first bytes.
  bool WriteHead(const std::vector<uint8_t>& head) {
    if (Failed()) return false;
    if (m_inMemory) {
      std::copy(head.begin(), head.end(), m_bytes.begin());
      return true;
    }
    if (std::fseek(m_file, 0, SEEK_SET) != 0 || std::fwrite(head.data(), 1, head.size(), m_file) != head.size()) {
      return WriteFailed();
    }
    return true;
  }

  // The whole file under a private name beside its own; empty on failure.
  // Its lock stays until this goes, after the file took its name.
  std::filesystem::path Close() {
    if (m_inMemory && (!Make() || std::fwrite(m_bytes.data(), 1, m_bytes.size(), m_file) != m_bytes.size())) {
      WriteFailed();
      return {};
    }
    std::FILE* f = m_file;
    m_file = nullptr;
    std::filesystem::path finished =
        px::CloseFileBeside(f, m_private, m_path, px::ModeUnderUmask(kPageFileMode), &m_held);
    if (finished.empty()) WriteFailed();
    return finished;
  }

 private:
  bool Make() {
    m_file = px::CreateFileBeside(m_path.parent_path(), m_path.filename().string(), &m_private);
    return m_file != nullptr || WriteFailed();
  }
  bool WriteFailed() { return Fail("cannot write " + m_path.string() + ": " + std::strerror(errno)); }
  void Discard() {
    if (m_file != nullptr) {
      std::fclose(m_file);
      std::error_code ec;
      std::filesystem::remove(m_private, ec);
      m_file = nullptr;
    }
    if (m_held >= 0) ::close(m_held);
    m_held = -1;
  }

  std::filesystem::path m_path, m_private;
  std::FILE* m_file = nullptr;
  int m_held = -1;  // the closed file's lock, until it is named
  bool m_inMemory = false;
  std::vector<uint8_t> m_bytes;  // the file, where it is kept in memory
  std::string m_error;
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

// Scans are large: the fastest deflate with the Sub filter keeps the
// compression well ahead of the scanner and still takes a paper page to a
// fraction of its bytes.
constexpr int kCompressionLevel = 1;
constexpr uint8_t kSubFilter = 1;
// The image data goes out in chunks of this much: the file follows the
// side's lines closely (what is on disk when the side ends is not left to
// do), and a chunk's header and checksum cost next to nothing.
constexpr size_t kIdatChunkBytes = size_t(8) << 10;

void AppendBigEndian(std::vector<uint8_t>* out, uint32_t v) {
  const uint8_t b[4] = {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)};
  out->insert(out->end(), b, b + 4);
}

// A chunk of a PNG file: its length, its type, its data, their CRC.
void AppendChunk(std::vector<uint8_t>* out, const char* type, const std::vector<uint8_t>& data) {
  AppendBigEndian(out, uint32_t(data.size()));
  out->insert(out->end(), type, type + 4);
  out->insert(out->end(), data.begin(), data.end());
  uLong crc = crc32(0, reinterpret_cast<const Bytef*>(type), 4);
  crc = crc32(crc, data.data(), uInt(data.size()));
  AppendBigEndian(out, uint32_t(crc));
}

// The PNG signature and the chunks before the image data, for a side of
// `lines` lines: the image's size and depth, and its resolution where the
// device told it.  Their size does not depend on the height.
std::vector<uint8_t> PngHead(const SideLayout& side, uint32_t lines) {
  std::vector<uint8_t> head = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  std::vector<uint8_t> header;
  AppendBigEndian(&header, side.width);
  AppendBigEndian(&header, lines);
  header.push_back(side.bitsPerPixel == 1 ? 1 : 8);   // bits a sample
  header.push_back(side.bitsPerPixel == 24 ? 2 : 0);  // RGB, or grey
  header.insert(header.end(), {0, 0, 0});             // deflate, filtered by row, not interlaced
  AppendChunk(&head, "IHDR", header);
  if (side.xResolution != 0 && side.yResolution != 0) {
    std::vector<uint8_t> resolution;
    AppendBigEndian(&resolution, uint32_t(side.xResolution / 0.0254 + 0.5));
    AppendBigEndian(&resolution, uint32_t(side.yResolution / 0.0254 + 0.5));
    resolution.push_back(1);  // pixels a metre
    AppendChunk(&head, "pHYs", resolution);
  }
  return head;
}

// Each byte of a row less the byte a pixel before it (PNG's Sub filter),
// after the row's filter byte.
void SubFilter(const uint8_t* row, size_t size, size_t pixelBytes, uint8_t* out) {
  out[0] = kSubFilter;
  const size_t first = std::min(pixelBytes, size);
  std::memcpy(out + 1, row, first);
  for (size_t i = first; i < size; ++i) out[i + 1] = uint8_t(row[i] - row[i - pixelBytes]);
}

// The same of a line of blue-first triplets, each turned round as it is
// filtered.
void SubFilterBgr(const uint8_t* line, uint32_t width, uint8_t* out) {
  out[0] = kSubFilter;
  uint8_t* o = out + 1;
  o[0] = line[2];
  o[1] = line[1];
  o[2] = line[0];
  for (size_t x = 3; x < size_t(width) * 3; x += 3) {
    o[x] = uint8_t(line[x + 2] - line[x - 1]);
    o[x + 1] = uint8_t(line[x + 1] - line[x - 2]);
    o[x + 2] = uint8_t(line[x] - line[x - 3]);
  }
}

// A raw side's image data as its lines come: each whole line put in PNG's
// layout, filtered and deflated into IDAT chunks of the page file; at the
// end the rest of the stream, the end chunk, and the chunks before the
// image data again with the side's height.
class PngStream {
 public:
  PngStream(const SideLayout& layout, PageFile* file) : m_layout(layout), m_file(*file) {
    const bool plain = layout.pixelOrder != "RightLeft" && layout.pixelGender != "WhiteIsZero";
    m_pixelBytes = layout.bitsPerPixel == 24 ? 3 : 1;
    m_rowBytes = layout.bitsPerPixel == 1 ? (size_t(layout.width) + 7) / 8 : size_t(layout.width) * m_pixelBytes;
    // The usual page needs no row of its own: its lines are filtered as
    // they lie, blue and red turned round on the way where they come so.
    if (plain && layout.bitsPerPixel == 8) m_kind = kAsItLies;
    if (plain && layout.bitsPerPixel == 24 && layout.interleave != "Line")
      m_kind = layout.pixels == "BGR" ? kBlueFirst : kAsItLies;
    m_filtered.resize(m_rowBytes + 1);
  }
  ~PngStream() {
    if (m_started) deflateEnd(&m_z);
  }
  PngStream(const PngStream&) = delete;
  PngStream& operator=(const PngStream&) = delete;

  // The chunks before the image data, with a height to be told at the end.
  bool Begin() {
    if (deflateInit(&m_z, kCompressionLevel) != Z_OK) return m_file.Fail("out of memory writing " + Where());
    m_started = true;
    const std::vector<uint8_t> head = PngHead(m_layout, 1);
    m_headBytes = head.size();
    return m_file.Write(head.data(), head.size());
  }

  // The side's next bytes, in pieces of any size.
  bool Add(const uint8_t* bytes, size_t size) {
    if (m_file.Failed()) return false;
    const size_t line = m_layout.bytesPerLine;
    if (!m_partial.empty()) {
      const size_t take = std::min(size, line - m_partial.size());
      m_partial.insert(m_partial.end(), bytes, bytes + take);
      bytes += take;
      size -= take;
      if (m_partial.size() < line) return true;
      if (!TakeLine(m_partial.data())) return false;
      m_partial.clear();
    }
    for (; size >= line; bytes += line, size -= line) {
      if (!TakeLine(bytes)) return false;
    }
    m_partial.assign(bytes, bytes + size);
    return true;
  }

  uint32_t Lines() const { return m_lines; }

  bool Finish() {
    if (m_lines == 0) return m_file.Fail(SideWords(m_layout) + " holds no image");
    if (!Deflate(nullptr, 0, Z_FINISH)) return false;
    static const uint8_t kEnd[] = {0, 0, 0, 0, 'I', 'E', 'N', 'D', 0xAE, 0x42, 0x60, 0x82};
    if (!m_file.Write(kEnd, sizeof kEnd)) return false;
    // The height is known now: the chunks before the image data take it.
    const std::vector<uint8_t> head = PngHead(m_layout, m_lines);
    if (head.size() != m_headBytes) return m_file.Fail("cannot write " + Where() + " (PNG encoder failed)");
    return m_file.WriteHead(head);
  }

 private:
  enum Kind { kNormalised, kAsItLies, kBlueFirst };

  std::string Where() const { return m_file.Path().string(); }

  bool TakeLine(const uint8_t* line) {
    switch (m_kind) {
      case kAsItLies: SubFilter(line, m_rowBytes, m_pixelBytes, m_filtered.data()); break;
      case kBlueFirst: SubFilterBgr(line, m_layout.width, m_filtered.data()); break;
      case kNormalised:
        NormaliseLine(m_layout, line, &m_row);
        SubFilter(m_row.data(), m_row.size(), m_pixelBytes, m_filtered.data());
        break;
    }
    ++m_lines;
    return Deflate(m_filtered.data(), m_filtered.size(), Z_NO_FLUSH);
  }

  // Deflates `size` bytes, writing a chunk each time the output fills and,
  // with Z_FINISH, the rest.
  bool Deflate(const uint8_t* data, size_t size, int flush) {
    m_z.next_in = const_cast<Bytef*>(data);
    m_z.avail_in = uInt(size);
    for (;;) {
      m_z.next_out = m_out.data() + m_outBytes;
      m_z.avail_out = uInt(m_out.size() - m_outBytes);
      const int ret = deflate(&m_z, flush);
      if (ret != Z_OK && ret != Z_STREAM_END && ret != Z_BUF_ERROR) {
        return m_file.Fail("cannot write " + Where() + " (PNG encoder failed)");
      }
      m_outBytes = m_out.size() - m_z.avail_out;
      const bool full = m_z.avail_out == 0;
      if ((full || ret == Z_STREAM_END) && !WriteIdat()) return false;
      if (ret == Z_STREAM_END) return true;
      if (!full && flush == Z_NO_FLUSH) return true;  // all taken
    }
  }

  bool WriteIdat() {
    if (m_outBytes == 0) return true;
    std::vector<uint8_t> head;
    AppendBigEndian(&head, uint32_t(m_outBytes));
    head.insert(head.end(), {'I', 'D', 'A', 'T'});
    uLong crc = crc32(0, head.data() + 4, 4);
    crc = crc32(crc, m_out.data(), uInt(m_outBytes));
    uint8_t tail[4] = {uint8_t(crc >> 24), uint8_t(crc >> 16), uint8_t(crc >> 8), uint8_t(crc)};
    const bool written = m_file.Write(head.data(), head.size()) && m_file.Write(m_out.data(), m_outBytes) &&
                         m_file.Write(tail, sizeof tail);
    m_outBytes = 0;
    return written;
  }

  const SideLayout m_layout;
  PageFile& m_file;
  Kind m_kind = kNormalised;
  size_t m_pixelBytes = 1;  // what Sub subtracts across
  size_t m_rowBytes = 0;    // a row in PNG's layout
  size_t m_headBytes = 0;
  std::vector<uint8_t> m_partial;   // the start of a line whose rest is to come
  std::vector<uint8_t> m_row;       // a line in PNG's layout, where it is made
  std::vector<uint8_t> m_filtered;  // the row as deflated: its filter byte, then Sub
  uint32_t m_lines = 0;
  bool m_started = false;
  z_stream m_z{};
  std::vector<uint8_t> m_out = std::vector<uint8_t>(kIdatChunkBytes);
  size_t m_outBytes = 0;  // deflated into m_out, not yet written
};

}  // namespace

struct SideFileWriter::State {
  State(const SideLayout& sideLayout, const std::filesystem::path& path) : layout(sideLayout), file(path) {}
  SideLayout layout;
  PageFile file;
  std::optional<PngStream> png;  // raw sides
};

SideFileWriter::SideFileWriter() = default;
SideFileWriter::~SideFileWriter() = default;

bool SideFileWriter::WritesAsItComes(const SideLayout& layout) { return layout.lineOrder != "BottomUp"; }

bool SideFileWriter::Open(const SideLayout& layout, const std::filesystem::path& folder, std::string* error) {
  if (!layout.jpeg && !CheckLineLayout(layout, SideWords(layout), error)) return false;
  auto state = std::make_unique<State>(layout, folder / SideImageFileName(layout));
  if (state->file.Create() && !layout.jpeg) state->png.emplace(layout, &state->file).Begin();
  if (state->file.Failed()) {
    *error = state->file.Error();
    return false;
  }
  m_state = std::move(state);
  return true;
}

bool SideFileWriter::Add(const uint8_t* bytes, size_t size, std::string* error) {
  if (!m_state) {
    *error = "the page's file is not open";
    return false;
  }
  State& s = *m_state;
  if (s.png) {
    s.png->Add(bytes, size);
  } else {
    s.file.Write(bytes, size);
  }
  if (!s.file.Failed()) return true;
  *error = s.file.Error();
  return false;
}

uint32_t SideFileWriter::Lines() const { return m_state && m_state->png ? m_state->png->Lines() : 0; }

bool SideFileWriter::Commit(PageNames* names, std::string* error) {
  if (!m_state) {
    *error = "the page's file is not open";
    return false;
  }
  // The state, and with it the file's lock, goes once the file is named.
  std::unique_ptr<State> state = std::move(m_state);
  State& s = *state;
  std::filesystem::path finished;
  if (!s.file.Failed() && s.png) s.png->Finish();
  if (!s.file.Failed()) finished = s.file.Close();
  if (s.file.Failed()) {
    *error = s.file.Error();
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
  PageNames own(m_state->file.Path().parent_path(), PageNames::kOwnNumbers);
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
