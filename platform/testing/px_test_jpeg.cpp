/*
 * Decodes a JPEG held in memory with libjpeg into a JpegImage. The library's fatal errors are
 * turned into a returned message instead of its default exit: OnError formats the message and
 * longjmps back into DecodeJpeg, which frees the decompressor and returns with ok false.
 */
#include "px_test_jpeg.h"

#include <jpeglib.h>

#include <csetjmp>

namespace px::test {
namespace {

struct JpegError {
  // This member must come first, because the library hands back only its err pointer and OnError
  // casts it to the whole struct.
  jpeg_error_mgr mgr;
  std::jmp_buf jump;
  char text[JMSG_LENGTH_MAX];
};

void OnError(j_common_ptr info) {
  auto* e = reinterpret_cast<JpegError*>(info->err);
  (*info->err->format_message)(info, e->text);
  std::longjmp(e->jump, 1);
}

// Counts warnings as the library's own handler does, without printing them.
void OnMessage(j_common_ptr info, int level) {
  if (level < 0) ++info->err->num_warnings;
}

}  // namespace

JpegImage DecodeJpeg(const uint8_t* data, size_t size) {
  JpegImage out;
  jpeg_decompress_struct info;
  JpegError err{};
  info.err = jpeg_std_error(&err.mgr);
  err.mgr.error_exit = OnError;
  err.mgr.emit_message = OnMessage;
  if (setjmp(err.jump)) {
    out.error = err.text;
    jpeg_destroy_decompress(&info);
    return out;
  }
  jpeg_create_decompress(&info);
  jpeg_mem_src(&info, data, static_cast<unsigned long>(size));
  jpeg_read_header(&info, TRUE);
  jpeg_start_decompress(&info);
  out.width = info.output_width;
  out.height = info.output_height;
  out.components = static_cast<uint32_t>(info.output_components);
  // Room for every row: a 640 by 480 image with 3 components takes 921600 bytes.
  out.pixels.resize(size_t{out.width} * out.height * out.components);
  while (info.output_scanline < info.output_height) {
    JSAMPROW row = out.pixels.data() + size_t{info.output_scanline} * out.width * out.components;
    jpeg_read_scanlines(&info, &row, 1);
  }
  jpeg_finish_decompress(&info);
  out.ok = true;
  out.warnings = static_cast<int>(err.mgr.num_warnings);
  jpeg_destroy_decompress(&info);
  return out;
}

}  // namespace px::test
