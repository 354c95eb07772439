// Binds the outside image library Pixmend, which the JPEG variants of the
// image-processing thread use to decode, process and encode again the pages
// that need software processing.  One binder per job thread.
#pragma once

#include <string>

#include "Pixmend.h"
#include "platform/wintypes.h"

class CImageLibBinder {
 public:
  CImageLibBinder() = default;
  ~CImageLibBinder() { Unload(); }
  CImageLibBinder(const CImageLibBinder&) = delete;
  CImageLibBinder& operator=(const CImageLibBinder&) = delete;

  // Loads the library from the driver's own folder ("Pixmend.dll", then
  // "Pixmend_x64.dll", then "ispixmend.dll"), binds its six entry points and
  // initialises it; false, with nothing loaded, when any step fails.
  bool Load();
  // The same from another folder (tests).
  bool Load(const std::string& folder);
  // Terminates and frees the library; all entry points become null.
  void Unload();
  bool IsLoaded() const { return m_module != nullptr; }
  const std::string& LoadedPath() const { return m_path; }

  int32_t Decode(const uint8_t* jpegData, uint8_t** outBuffer, PixmendDecodeParams* params, uint32_t* jpegLength,
                 int32_t* status);
  int32_t Encode(const uint8_t* rawData, uint8_t** outData, PixmendEncodeParams* params, uint32_t* outLength,
                 int32_t* status);

 private:
  HMODULE m_module = nullptr;
  std::string m_path;
  PixmendInitializeLib m_InitializeLib = nullptr;
  PixmendTerminateLib m_TerminateLib = nullptr;
  PixmendJpegDecoder m_JpegDecoder = nullptr;
  PixmendJpegEncoder m_JpegEncoder = nullptr;
  PixmendJpegCrop m_JpegCrop = nullptr;
  PixmendJpegCrop m_JpegCropCont = nullptr;
};

// The driver code for a library status: 0 stays 0; parameter and data
// faults -2005; memory and capacity -2006; the rest -2999.
int32_t PixmendStatusToDriverCode(int32_t status);
