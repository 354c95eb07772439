// Pixmend over libjpeg-turbo (Pixmend.h).
#include "Pixmend.h"

#include <cstddef>
#include <cstdio>

#include <jpeglib.h>

#include <atomic>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <memory>

// C linkage and default visibility let the entry points be found by their plain names when the
// library is loaded at run time.
#define PIXMEND_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

// Set by InitializeLib and cleared by TerminateLib; it is a flag, not a count, so one TerminateLib
// undoes any number of InitializeLib calls.
std::atomic<int> g_initialized{0};

// mgr must stay the first member: OnError and Errors cast libjpeg's err pointer back to the whole
// ErrorManager. status is the code reported after an error jump.
struct ErrorManager {
  jpeg_error_mgr mgr;
  std::jmp_buf jump;
  int32_t status = PIXMEND_BAD_DATA;
};

// Replaces libjpeg's exit on error: control jumps back to the entry point's setjmp and never
// returns here.
void OnError(j_common_ptr info) {
  auto* e = reinterpret_cast<ErrorManager*>(info->err);
  std::longjmp(e->jump, 1);
}
// Warnings and trace messages are dropped.
void OnMessage(j_common_ptr, int) {}

ErrorManager* Errors(j_common_ptr info) { return reinterpret_cast<ErrorManager*>(info->err); }

// The status is written only when the caller gave somewhere to write it; the return is always 1,
// the non-zero failure answer.
int32_t Fail(int32_t* status, int32_t code) {
  if (status) *status = code;
  return 1;
}

// One thread's decompressor, kept between the bands of one file.
struct BandDecoder {
  jpeg_decompress_struct info{};
  ErrorManager err{};
  // True between jpeg_start_decompress and the finish or abort; data and length name the file that
  // open decompression belongs to.
  bool active = false;
  const uint8_t* data = nullptr;
  uint32_t length = 0;

  BandDecoder() {
    // The handlers are installed before the decompressor is created so that libjpeg errors come
    // back through err.jump.
    info.err = jpeg_std_error(&err.mgr);
    err.mgr.error_exit = OnError;
    err.mgr.emit_message = OnMessage;
    jpeg_create_decompress(&info);
  }
  ~BandDecoder() { jpeg_destroy_decompress(&info); }
  // Ends any open decompression but keeps the decompressor, so the next call can start a new file
  // with it.
  void Stop() {
    if (active) jpeg_abort_decompress(&info);
    active = false;
    data = nullptr;
  }
};

// Each thread has its own decoder, made on that thread's first JpegDecoder call; TerminateLib
// frees only the calling thread's.
thread_local std::unique_ptr<BandDecoder> t_decoder;

// Writes into the caller's buffer only; a full buffer ends the encoding.
struct FixedDestination {
  // mgr must be first: InitDestination casts info->dest back to the whole FixedDestination.
  jpeg_destination_mgr mgr;
  uint8_t* start;
  size_t capacity;
};

void InitDestination(j_compress_ptr info) {
  auto* d = reinterpret_cast<FixedDestination*>(info->dest);
  d->mgr.next_output_byte = d->start;
  d->mgr.free_in_buffer = d->capacity;
}
// libjpeg calls this only when the fixed buffer is full, and there is nowhere to flush it, so the
// encoding ends with PIXMEND_OUTPUT_FULL.
boolean EmptyOutput(j_compress_ptr info) {
  Errors(reinterpret_cast<j_common_ptr>(info))->status = PIXMEND_OUTPUT_FULL;
  std::longjmp(Errors(reinterpret_cast<j_common_ptr>(info))->jump, 1);
}
void TermDestination(j_compress_ptr) {}

// Low nibble only: 0x25 gives level 5, quality 30 + 20 = 50; the range is 30 to 90.
int QualityOf(int32_t code) { return 30 + 4 * (code & 0x0F); }

struct EncodeJob {
  const uint8_t* raw;
  const PixmendImage* in;
  int components;
  int quality;
  int sampling;
  uint8_t* out;
  uint32_t capacity;
  uint32_t written;
};

// The libjpeg work of JpegEncoder, with nothing but the job on the stack
// across its error jump.
int32_t Compress(EncodeJob* job) {
  jpeg_compress_struct info{};
  ErrorManager err{};
  info.err = jpeg_std_error(&err.mgr);
  err.mgr.error_exit = OnError;
  err.mgr.emit_message = OnMessage;
  // libjpeg errors while encoding report PIXMEND_INTERNAL unless EmptyOutput has already recorded
  // PIXMEND_OUTPUT_FULL.
  err.status = PIXMEND_INTERNAL;
  FixedDestination dest{};
  dest.start = job->out;
  dest.capacity = job->capacity;
  // A non-zero return means an error jumped back: the compressor is destroyed and the recorded
  // status returned.
  if (setjmp(err.jump)) {
    jpeg_destroy_compress(&info);
    return err.status;
  }
  jpeg_create_compress(&info);
  dest.mgr.init_destination = InitDestination;
  dest.mgr.empty_output_buffer = EmptyOutput;
  dest.mgr.term_destination = TermDestination;
  info.dest = &dest.mgr;
  info.image_width = static_cast<JDIMENSION>(job->in->Pixel);
  info.image_height = static_cast<JDIMENSION>(job->in->Line);
  info.input_components = job->components;
  info.in_color_space = job->components == 3 ? JCS_RGB : JCS_GRAYSCALE;
  // Defaults first, since jpeg_set_defaults resets the quality, coding, restart and density fields
  // set after it.
  jpeg_set_defaults(&info);
  // TRUE keeps the quantization tables within baseline's 8-bit limit.
  jpeg_set_quality(&info, job->quality, TRUE);
  // Standard Huffman tables and no restart markers, as the header promises.
  info.optimize_coding = FALSE;
  info.restart_interval = 0;
  info.restart_in_rows = 0;
  // Unit 1 is dots per inch; the resolutions are cut to 16 bits.
  info.density_unit = 1;
  info.X_density = static_cast<UINT16>(job->in->XRes);
  info.Y_density = static_cast<UINT16>(job->in->YRes);
  if (job->components == 3) {
    // Only the luma factors change, so chroma stays 1x1: sampling 3 gives luma 2x2, sampling 1
    // gives 2x1.
    info.comp_info[0].h_samp_factor = (job->sampling == 1 || job->sampling == 3) ? 2 : 1;
    info.comp_info[0].v_samp_factor = (job->sampling == 2 || job->sampling == 3) ? 2 : 1;
  }
  jpeg_start_compress(&info, TRUE);
  while (info.next_scanline < info.image_height) {
    // Rows are found by BytesPerLine, so any padding after a row's samples is skipped; libjpeg
    // only reads the row.
    JSAMPROW row = const_cast<JSAMPROW>(job->raw + static_cast<size_t>(info.next_scanline) * job->in->BytesPerLine);
    jpeg_write_scanlines(&info, &row, 1);
  }
  jpeg_finish_compress(&info);
  // Bytes used: the capacity less what was left free after jpeg_finish_compress.
  job->written = static_cast<uint32_t>(dest.capacity - dest.mgr.free_in_buffer);
  jpeg_destroy_compress(&info);
  return PIXMEND_OK;
}

}  // namespace

PIXMEND_EXPORT int32_t InitializeLib(void) {
  g_initialized = 1;
  return 0;
}

PIXMEND_EXPORT int32_t TerminateLib(void) {
  t_decoder.reset();
  g_initialized = 0;
  return 0;
}

PIXMEND_EXPORT int32_t JpegDecoder(const uint8_t* jpegData, uint8_t** outBuffer, PixmendDecodeParams* params,
                                   uint32_t* jpegLength, int32_t* status) {
  // Set first so that a success leaves the status at PIXMEND_OK.
  if (status) *status = PIXMEND_OK;
  if (!g_initialized) return Fail(status, PIXMEND_NOT_INITIALIZED);
  // The output buffer is the caller's and must already exist; data shorter than 4 bytes is refused
  // before libjpeg sees it.
  if (!jpegData || !outBuffer || !*outBuffer || !params || !jpegLength || *jpegLength < 4)
    return Fail(status, PIXMEND_BAD_PARAMETER);
  if (!t_decoder) {
    t_decoder.reset(new (std::nothrow) BandDecoder);
    if (!t_decoder) return Fail(status, PIXMEND_NO_MEMORY);
  }
  BandDecoder& d = *t_decoder;
  jpeg_decompress_struct& info = d.info;
  // Every error jump lands here. The status is reset for the next error, and the decompression is
  // stopped so the next band starts again from the file's header.
  if (setjmp(d.err.jump)) {
    int32_t code = d.err.status;
    d.err.status = PIXMEND_BAD_DATA;
    d.Stop();
    return Fail(status, code);
  }
  // Continues only the same file (same pointer and length) from the line where the last band
  // ended. Bands 0..99 and then startLine 100 continue; startLine 0 always starts over; startLine
  // 50 after that band starts over and skips 50 lines.
  const bool carryOn = d.active && d.data == jpegData && d.length == *jpegLength && params->startLine != 0 &&
                       params->startLine == info.output_scanline;
  if (!carryOn) {
    d.Stop();
    jpeg_mem_src(&info, jpegData, *jpegLength);
    jpeg_read_header(&info, TRUE);
    if (info.num_components != 1 && info.num_components != 3) {
      d.err.status = PIXMEND_BAD_FORMAT;
      std::longjmp(d.err.jump, 1);
    }
    info.out_color_space = info.num_components == 3 ? JCS_RGB : JCS_GRAYSCALE;
    jpeg_start_decompress(&info);
    d.active = true;
    d.data = jpegData;
    d.length = *jpegLength;
    // The height is known only once decompression has started.
    if (params->startLine >= info.output_height) {
      d.err.status = PIXMEND_BAD_BAND;
      std::longjmp(d.err.jump, 1);
    }
    // A file opened mid-image is decoded from its top to the band's first line.
    if (params->startLine > 0) jpeg_skip_scanlines(&info, params->startLine);
  }
  // Packed bytes per output line, such as 2550 x 3 = 7650 for RGB.
  const uint32_t rowBytes = info.output_width * static_cast<uint32_t>(info.output_components);
  const uint32_t stride = params->outStride ? params->outStride : rowBytes;
  // With no lineCount the band runs to the image's last line.
  uint32_t lines = info.output_height - info.output_scanline;
  if (params->lineCount) {
    if (params->lineCount > lines) {
      d.err.status = PIXMEND_BAD_BAND;
      std::longjmp(d.err.jump, 1);
    }
    lines = params->lineCount;
  }
  params->width = info.output_width;
  params->height = info.output_height;
  params->components = static_cast<uint32_t>(info.output_components);
  params->linesDecoded = 0;
  // A stride below a row's bytes would make the rows overlap.
  if (stride < rowBytes) {
    d.err.status = PIXMEND_BAD_PARAMETER;
    std::longjmp(d.err.jump, 1);
  }
  // The last line needs only rowBytes, not a whole stride: 10 lines at stride 8000 and rowBytes
  // 7650 need 8000 x 9 + 7650 = 79650 bytes. The product is taken in 64 bits.
  if (lines && static_cast<uint64_t>(stride) * (lines - 1) + rowBytes > params->outCapacity) {
    d.err.status = PIXMEND_OUTPUT_FULL;
    std::longjmp(d.err.jump, 1);
  }
  uint8_t* out = *outBuffer;
  for (uint32_t i = 0; i < lines; ++i) {
    JSAMPROW row = out + static_cast<size_t>(i) * stride;
    if (jpeg_read_scanlines(&info, &row, 1) != 1) {
      d.err.status = PIXMEND_BAD_DATA;
      std::longjmp(d.err.jump, 1);
    }
  }
  params->linesDecoded = lines;
  // After the image's last line the decompression is finished, so the next call begins anew;
  // otherwise it stays open for the next band.
  if (info.output_scanline >= info.output_height) {
    jpeg_finish_decompress(&info);
    d.active = false;
    d.data = nullptr;
  }
  return 0;
}

PIXMEND_EXPORT int32_t JpegEncoder(const uint8_t* rawData, uint8_t** outData, PixmendEncodeParams* params,
                                   uint32_t* outLength, int32_t* status) {
  if (status) *status = PIXMEND_OK;
  if (!g_initialized) return Fail(status, PIXMEND_NOT_INITIALIZED);
  if (!rawData || !outData || !*outData || !params || !outLength) return Fail(status, PIXMEND_BAD_PARAMETER);
  const PixmendImage& in = params->InImage;
  // Bi-level (0) and any other kind are not coded.
  if (params->ImageKind != 1 && params->ImageKind != 2) return Fail(status, PIXMEND_BAD_FORMAT);
  const bool colour = in.SamplePerPixel == 3;
  const int components = colour ? 3 : 1;
  // SamplePerPixel picks the coding, and the depth must match it: 8 bits for gray, 24 for colour.
  if ((in.SamplePerPixel != 1 && !colour) || in.BitsPerPixel != 8 * components) return Fail(status, PIXMEND_BAD_FORMAT);
  // JPEG sizes are 16-bit. Because || short-circuits, the product is taken only after both limits
  // have passed, so 65535 x 3 cannot overflow.
  if (in.Pixel <= 0 || in.Line <= 0 || in.Pixel > 0xFFFF || in.Line > 0xFFFF ||
      in.BytesPerLine < in.Pixel * components)
    return Fail(status, PIXMEND_BAD_PARAMETER);
  const PixmendCoding& coding = colour ? params->OutImage.Color : params->OutImage.Gray;
  if (coding.Compression != 2) return Fail(status, PIXMEND_BAD_FORMAT);
  // The high nibble is checked only for colour; Compress ignores it for gray.
  const int sampling = (coding.JPEGQuality >> 4) & 0x0F;
  if (colour && sampling > 3) return Fail(status, PIXMEND_BAD_PARAMETER);
  EncodeJob job{rawData, &in, components, QualityOf(coding.JPEGQuality), sampling, *outData, params->outCapacity, 0};
  int32_t code = Compress(&job);
  // On failure *outLength is left untouched.
  if (code != PIXMEND_OK) return Fail(status, code);
  *outLength = job.written;
  return 0;
}

// Both crop entry points fail at once and touch no output.
PIXMEND_EXPORT int32_t JpegCrop(const uint8_t*, uint8_t**, void*, uint32_t*, int32_t* status) {
  return Fail(status, PIXMEND_NOT_SUPPORTED);
}

PIXMEND_EXPORT int32_t JpegCropCont(const uint8_t*, uint8_t**, void*, uint32_t*, int32_t* status) {
  return Fail(status, PIXMEND_NOT_SUPPORTED);
}
