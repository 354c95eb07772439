// The image-library binder (CImageLibBinder.h).
#include "CImageLibBinder.h"

#include "DebugLog.h"
#include "PX480n.h"
#include "platform/module.h"
#include "platform/textconv.h"

namespace {

// Stores the looked-up address, which is null when the name is absent. In the && chain below, the
// first missing name stops the binding and leaves the later slots null.
template <typename T>
bool Bind(HMODULE module, const char* name, T* slot) {
  *slot = reinterpret_cast<T>(GetProcAddress(module, name));
  return *slot != nullptr;
}

}  // namespace

bool CImageLibBinder::Load() { return Load(GetModulePath()); }

bool CImageLibBinder::Load(const std::string& folder) {
  // Releases any library already loaded, so a repeated Load never holds two. The names are tried
  // in order, and the first one that loads is used.
  Unload();
  for (const char* name : {"Pixmend.dll", "Pixmend_x64.dll", "ispixmend.dll"}) {
    std::string path = folder + "\\" + name;
    m_module = LoadLibraryW(px::Utf8ToWide(path).c_str());
    if (m_module) {
      m_path = path;
      break;
    }
  }
  if (!m_module) return false;
  LogMessage(1, "*** Pixmend path=%s", m_path.c_str());
  bool bound = Bind(m_module, "InitializeLib", &m_InitializeLib) && Bind(m_module, "TerminateLib", &m_TerminateLib) &&
               Bind(m_module, "JpegDecoder", &m_JpegDecoder) && Bind(m_module, "JpegEncoder", &m_JpegEncoder) &&
               Bind(m_module, "JpegCrop", &m_JpegCrop) && Bind(m_module, "JpegCropCont", &m_JpegCropCont);
  // Any nonzero result from InitializeLib counts as failure. Unload then calls the bound
  // TerminateLib before freeing the library.
  if (!bound || m_InitializeLib() != 0) {
    Unload();
    return false;
  }
  return true;
}

void CImageLibBinder::Unload() {
  if (m_module) {
    // TerminateLib runs only if it was bound, so a library whose binding stopped early is freed
    // without it.
    if (m_TerminateLib) m_TerminateLib();
    FreeLibrary(m_module);
  }
  m_module = nullptr;
  m_path.clear();
  m_InitializeLib = nullptr;
  m_TerminateLib = nullptr;
  m_JpegDecoder = nullptr;
  m_JpegEncoder = nullptr;
  m_JpegCrop = nullptr;
  m_JpegCropCont = nullptr;
}

int32_t CImageLibBinder::Decode(const uint8_t* jpegData, uint8_t** outBuffer, PixmendDecodeParams* params,
                                uint32_t* jpegLength, int32_t* status) {
  // Without a bound decoder, the call returns 1 and sets PIXMEND_NOT_INITIALIZED; `status` may be
  // null.
  if (!m_JpegDecoder) {
    if (status) *status = PIXMEND_NOT_INITIALIZED;
    return 1;
  }
  return m_JpegDecoder(jpegData, outBuffer, params, jpegLength, status);
}

int32_t CImageLibBinder::Encode(const uint8_t* rawData, uint8_t** outData, PixmendEncodeParams* params,
                                uint32_t* outLength, int32_t* status) {
  if (!m_JpegEncoder) {
    if (status) *status = PIXMEND_NOT_INITIALIZED;
    return 1;
  }
  return m_JpegEncoder(rawData, outData, params, outLength, status);
}

// Statuses not listed, positive ones included, give HX_ERR_UNKNOWN.
int32_t PixmendStatusToDriverCode(int32_t status) {
  switch (status) {
    case 0: return 0;
    case -1007:
    case -1013:
    case -1014:
    case -1015:
    case -1018:
    case -1023: return HX_ERR_PARAMETER;
    case -1012:
    case -1035: return HX_ERR_MEMORY;
    default: return HX_ERR_UNKNOWN;
  }
}
