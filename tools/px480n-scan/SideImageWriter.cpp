#include "SideImageWriter.h"

#include <png.h>

#include <algorithm>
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

// A page file in the making: written under a private name in the output
// folder and renamed to its own name when whole, so that a link or file
// another user planted under the page's name is replaced, never written
// through, and a failed page leaves nothing behind.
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
  }
  PageFile(const PageFile&) = delete;
  PageFile& operator=(const PageFile&) = delete;
  std::FILE* get() const { return m_file; }
  explicit operator bool() const { return m_file != nullptr; }
  bool Commit() {
    std::FILE* f = m_file;
    m_file = nullptr;
    return px::CommitFileBeside(f, m_private, m_path, px::ModeUnderUmask(kPageFileMode));
  }

 private:
  std::filesystem::path m_path, m_private;
  std::FILE* m_file = nullptr;
  std::error_code m_ec;
};

uint8_t ReverseBits(uint8_t b) {
  b = uint8_t((b & 0xF0) >> 4 | (b & 0x0F) << 4);
  b = uint8_t((b & 0xCC) >> 2 | (b & 0x33) << 2);
  return uint8_t((b & 0xAA) >> 1 | (b & 0x55) << 1);
}

// One line of the device in PNG's layout, left to right.
void NormaliseLine(const SideImage& side, const uint8_t* in, std::vector<uint8_t>* out) {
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

bool CheckLayout(const SideImage& side, std::string* error) {
  const std::string what = "page " + std::to_string(side.page) + (side.back ? " back" : " front");
  if (side.bitsPerPixel != 1 && side.bitsPerPixel != 8 && side.bitsPerPixel != 24) {
    *error = what + ": " + std::to_string(side.bitsPerPixel) + " bits per pixel cannot be saved";
    return false;
  }
  if (side.width == 0 || side.lines == 0) {
    *error = what + " holds no image";
    return false;
  }
  if (uint64_t(side.width) * side.bitsPerPixel > uint64_t(side.bytesPerLine) * 8 ||
      side.data.size() < uint64_t(side.lines) * side.bytesPerLine) {
    *error = what + ": " + std::to_string(side.width) + " pixels do not fit in " +
             std::to_string(side.bytesPerLine) + " bytes per line";
    return false;
  }
  return true;
}

// Row y of the image as it is to be seen, top row first.
void NormaliseRow(const SideImage& side, uint32_t y, std::vector<uint8_t>* row) {
  const uint32_t sy = side.lineOrder == "BottomUp" ? side.lines - 1 - y : y;
  NormaliseLine(side, side.data.data() + size_t(sy) * side.bytesPerLine, row);
}

bool WritePng(const SideImage& side, const std::filesystem::path& path, std::string* error) {
  if (!CheckLayout(side, error)) return false;
  std::vector<uint8_t> row;
  PageFile file(path);
  if (!file) {
    *error = "cannot write " + path.string() + ": " + std::strerror(errno);
    return false;
  }
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png ? png_create_info_struct(png) : nullptr;
  if (info == nullptr) {
    png_destroy_write_struct(&png, nullptr);
    *error = "out of memory writing " + path.string();
    return false;
  }
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    *error = "cannot write " + path.string() + " (PNG encoder failed)";
    return false;
  }
  png_init_io(png, file.get());
  // Scans are large; the fastest deflate with the Sub filter keeps encoding
  // well ahead of the scanner and still compresses paper well.
  png_set_compression_level(png, 1);
  png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_FILTER_SUB);
  const int depth = side.bitsPerPixel == 1 ? 1 : 8;
  const int colour = side.bitsPerPixel == 24 ? PNG_COLOR_TYPE_RGB : PNG_COLOR_TYPE_GRAY;
  png_set_IHDR(png, info, side.width, side.lines, depth, colour, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  if (side.xResolution != 0 && side.yResolution != 0) {
    png_set_pHYs(png, info, png_uint_32(side.xResolution / 0.0254 + 0.5),
                 png_uint_32(side.yResolution / 0.0254 + 0.5), PNG_RESOLUTION_METER);
  }
  png_write_info(png, info);
  for (uint32_t y = 0; y < side.lines; ++y) {
    NormaliseRow(side, y, &row);
    png_write_row(png, row.data());
  }
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  if (!file.Commit()) {
    *error = "cannot write " + path.string() + ": " + std::strerror(errno);
    return false;
  }
  return true;
}

bool WriteStream(const std::vector<uint8_t>& bytes, const std::filesystem::path& path,
                 std::string* error) {
  PageFile file(path);
  if (!file || std::fwrite(bytes.data(), 1, bytes.size(), file.get()) != bytes.size() || !file.Commit()) {
    *error = "cannot write " + path.string() + ": " + std::strerror(errno);
    return false;
  }
  return true;
}

}  // namespace

std::string SideImageFileName(const SideImage& side) {
  char name[64];
  std::snprintf(name, sizeof(name), "page-%04u-%s.%s", side.page, side.back ? "back" : "front",
                side.jpeg ? "jpg" : "png");
  return name;
}

bool NormalisedRows(const SideImage& side, std::vector<std::vector<uint8_t>>* rows,
                    std::string* error) {
  if (!CheckLayout(side, error)) return false;
  rows->assign(side.lines, {});
  for (uint32_t y = 0; y < side.lines; ++y) NormaliseRow(side, y, &(*rows)[y]);
  return true;
}

bool WriteSideImage(const SideImage& side, const std::filesystem::path& folder, std::string* error) {
  const std::filesystem::path path = folder / SideImageFileName(side);
  return side.jpeg ? WriteStream(side.data, path, error) : WritePng(side, path, error);
}

}  // namespace pxscan
