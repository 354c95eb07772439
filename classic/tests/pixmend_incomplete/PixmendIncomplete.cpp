// An image library that lacks one of its entry points (JpegCropCont): the
// binder must refuse it.
#include "Pixmend.h"

#define EXPORT extern "C" __attribute__((visibility("default")))

EXPORT int32_t InitializeLib(void) { return 0; }
EXPORT int32_t TerminateLib(void) { return 0; }
EXPORT int32_t JpegDecoder(const uint8_t*, uint8_t**, PixmendDecodeParams*, uint32_t*, int32_t* status) {
  *status = PIXMEND_NOT_SUPPORTED;
  return 1;
}
EXPORT int32_t JpegEncoder(const uint8_t*, uint8_t**, PixmendEncodeParams*, uint32_t*, int32_t* status) {
  *status = PIXMEND_NOT_SUPPORTED;
  return 1;
}
EXPORT int32_t JpegCrop(const uint8_t*, uint8_t**, void*, uint32_t*, int32_t* status) {
  *status = PIXMEND_NOT_SUPPORTED;
  return 1;
}
