// The plug-in's presentations as PNG files, as the launcher shows them:
// the simplex and duplex buttons (0, 1) and the scanner (2).
#include <png.h>

#include <cstdio>
#include <memory>

#include "Launcher.h"
#include "platform/picture.h"

namespace pxlaunch {

namespace {

// Alpha sits in the top byte of each ARGB word and is moved last, so 0x80FF0000 becomes the bytes
// FF 00 00 80. The loop stops at whichever of `argb` and the width*height*4 buffer ends first, so
// pixels it never reaches stay transparent black.
bool WritePng(const std::filesystem::path& path, int width, int height, const std::vector<uint32_t>& argb) {
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (!file) return false;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png ? png_create_info_struct(png) : nullptr;
  bool ok = false;
  std::vector<png_byte> rows(size_t(width) * size_t(height) * 4);
  for (size_t i = 0; i < argb.size() && i * 4 + 3 < rows.size(); ++i) {
    rows[i * 4] = png_byte(argb[i] >> 16);
    rows[i * 4 + 1] = png_byte(argb[i] >> 8);
    rows[i * 4 + 2] = png_byte(argb[i]);
    rows[i * 4 + 3] = png_byte(argb[i] >> 24);
  }
  // libpng reports an error by jumping back to this setjmp with a nonzero value, which skips the
  // write and leaves `ok` false; the struct is still destroyed and the file closed below.
  if (info && setjmp(png_jmpbuf(png)) == 0) {
    png_init_io(png, file);
    png_set_IHDR(png, info, static_cast<png_uint_32>(width), static_cast<png_uint_32>(height), 8,
                 PNG_COLOR_TYPE_RGB_ALPHA, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    for (int y = 0; y < height; ++y) png_write_row(png, rows.data() + size_t(y) * size_t(width) * 4);
    png_write_end(png, nullptr);
    ok = true;
  }
  png_destroy_write_struct(&png, info ? &info : nullptr);
  // The file counts as written only when the PNG was finished and fclose also succeeded, since a
  // full disk can surface only at the close.
  return std::fclose(file) == 0 && ok;
}

}  // namespace

// All three presentations are tried even when one fails. Each must be an icon whose pixels
// GetIconPixels can read, and each failure is reported on `err`. The result is false when any of
// them failed.
bool WriteIcons(IHardwareInterface* hw, const std::filesystem::path& folder, std::FILE* out, std::FILE* err) {
  std::error_code ec;
  // An error here is ignored; a folder that cannot be made shows up as a failed write below.
  std::filesystem::create_directories(folder, ec);
  bool all = true;
  for (ULONG index = 0; index < 3; ++index) {
    IPicture* picture = nullptr;
    const HRESULT hr = hw->GetPresentation(index, &picture);
    if (FAILED(hr) || !picture) {
      std::fprintf(err, "presentation %u: GetPresentation answered 0x%08X\n", static_cast<unsigned>(index),
                   static_cast<unsigned>(hr));
      all = false;
      continue;
    }
    OLE_HANDLE handle = 0;
    SHORT type = 0;
    picture->get_Handle(&handle);
    picture->get_Type(&type);
    // The OLE handle of an icon picture is its HICON, widened through uintptr_t back to pointer
    // size.
    HICON icon = reinterpret_cast<HICON>(static_cast<uintptr_t>(handle));
    int width = 0, height = 0;
    std::vector<uint32_t> pixels;
    const std::filesystem::path file = folder / ("presentation-" + std::to_string(index) + ".png");
    if (type != PICTYPE_ICON || !px::GetIconPixels(icon, &width, &height, &pixels)) {
      std::fprintf(err, "presentation %u: not an icon\n", static_cast<unsigned>(index));
      all = false;
    } else if (!WritePng(file, width, height, pixels)) {
      std::fprintf(err, "presentation %u: %s cannot be written\n", static_cast<unsigned>(index), file.c_str());
      all = false;
    } else {
      std::fprintf(out, "presentation %u: %s (%d x %d)\n", static_cast<unsigned>(index), file.c_str(), width, height);
    }
    picture->Release();
    // The picture leaves the icon to its receiver.
    if (type == PICTYPE_ICON) DestroyIcon(icon);
  }
  return all;
}

}  // namespace pxlaunch
