// Bitmaps, icons, image lists and OLE pictures: see platform/picture.h.
#include "platform/picture.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>

#include "platform/com.h"
#include "platform/module.h"

// Keeps bitmaps, icons and image lists in one process-wide table keyed by integer handles, and
// implements the Win32 and OLE calls that create, read and free them. LoadImageW decodes
// uncompressed 24- or 32-bit DIB and icon resources into 0xAARRGGBB pixels, ImageList_AddMasked
// cuts a bitmap strip into list images, and OleCreatePictureIndirect wraps an existing bitmap or
// icon handle in a reference-counted IPicture. Every lookup goes through Table::With or
// Table::Remove, which check the handle's kind as well as its presence, so an icon handle passed
// to DeleteObject fails with ERROR_INVALID_HANDLE instead of freeing it. The px functions copy raw
// pixels in and out for other code.
extern "C" const IID IID_IPicture = {0x7BF80980, 0xBF32, 0x101A, {0x8B, 0xBB, 0x00, 0xAA, 0x00, 0x30, 0x0C, 0xAB}};

namespace {

enum class Kind { Bitmap, Icon, ImageList };

struct Image {
  int width = 0, height = 0;
  std::vector<uint32_t> pixels;  // 0xAARRGGBB, top row first
};

// One record serves all three kinds: bitmaps and icons use only image, image lists use only cx, cy
// and images.
struct Object {
  Kind kind;
  Image image;                // a bitmap or an icon
  int cx = 0, cy = 0;         // an image list's image size
  std::vector<Image> images;  // an image list's images
};

// The table of handles: numbers from 0x20000 upwards in steps of 4, never
// reused.
class Table {
 public:
  // The counter only grows, so a freed handle's number is never handed out again and a stale
  // handle finds nothing.
  uintptr_t Add(std::unique_ptr<Object> object) {
    std::lock_guard<std::mutex> hold(m_lock);
    const uintptr_t handle = m_next;
    m_next += 4;
    m_objects[handle] = std::move(object);
    return handle;
  }
  // A copy-free look under the lock: `use` runs while the object is held.
  template <typename F>
  bool With(uintptr_t handle, Kind kind, F use) {
    std::lock_guard<std::mutex> hold(m_lock);
    auto it = m_objects.find(handle);
    if (it == m_objects.end() || it->second->kind != kind) {
      SetLastError(ERROR_INVALID_HANDLE);
      return false;
    }
    use(*it->second);
    return true;
  }
  // Erasing the entry destroys the object through its unique_ptr, and a handle of the wrong kind
  // is left untouched.
  bool Remove(uintptr_t handle, Kind kind) {
    std::lock_guard<std::mutex> hold(m_lock);
    auto it = m_objects.find(handle);
    if (it == m_objects.end() || it->second->kind != kind) {
      SetLastError(ERROR_INVALID_HANDLE);
      return false;
    }
    m_objects.erase(it);
    return true;
  }

 private:
  std::mutex m_lock;
  uintptr_t m_next = 0x20000;
  std::map<uintptr_t, std::unique_ptr<Object>> m_objects;
};

Table& Objects() {
  static Table* table = new Table();  // lives as long as the process
  return *table;
}

// Handles are table keys, not pointers, so they are only ever converted and compared, never
// dereferenced.
template <typename H>
uintptr_t Id(H handle) {
  return reinterpret_cast<uintptr_t>(handle);
}

uintptr_t AddImage(Kind kind, Image image) {
  auto object = std::make_unique<Object>();
  object->kind = kind;
  object->image = std::move(image);
  return Objects().Add(std::move(object));
}

uint32_t Le32(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }
uint16_t Le16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }

// A DIB (info header, pixels and, for an icon, the AND mask) of `size`
// bytes.  `icon`: the header's height counts both the image and the mask.
bool ReadDib(const uint8_t* p, size_t size, bool icon, Image* out) {
  if (size < 40) return false;
  const uint32_t headerSize = Le32(p);
  const int32_t width = static_cast<int32_t>(Le32(p + 4));
  int32_t height = static_cast<int32_t>(Le32(p + 8));
  const uint16_t bits = Le16(p + 14);
  const uint32_t compression = Le32(p + 16);
  // Only uncompressed 24- and 32-bit data is accepted, and the header must fit inside the
  // resource.
  if (headerSize < 40 || headerSize > size || compression != 0 || (bits != 24 && bits != 32)) return false;
  const bool topDown = height < 0;
  // Halving comes before the sign flip: a top-down icon with height -64 becomes -32 and then 32.
  if (icon) height /= 2;
  if (topDown) height = -height;
  if (width <= 0 || height <= 0 || width > 4096 || height > 4096) return false;
  // Rows are padded to 4 bytes: a 10-pixel 24-bit row takes 30 bytes, rounded up to 32; the 1-bit
  // mask row for 10 pixels takes 4.
  const size_t row = (size_t(width) * bits / 8 + 3) / 4 * 4;
  const size_t maskRow = (size_t(width) + 31) / 32 * 4;
  // A 24-bit icon must carry its whole AND mask, since that mask is its only transparency; a
  // 32-bit icon need not.
  const size_t need = headerSize + row * size_t(height) + (icon && bits == 24 ? maskRow * size_t(height) : 0);
  if (need > size) return false;
  const uint8_t* pixels = p + headerSize;
  const uint8_t* mask = pixels + row * size_t(height);
  const bool hasMask = icon && headerSize + row * size_t(height) + maskRow * size_t(height) <= size;
  out->width = width;
  out->height = height;
  out->pixels.assign(size_t(width) * size_t(height), 0);
  for (int y = 0; y < height; ++y) {
    const int source = topDown ? y : height - 1 - y;
    const uint8_t* s = pixels + row * size_t(source);
    for (int x = 0; x < width; ++x) {
      const uint8_t* c = s + size_t(x) * (bits / 8);
      // Only a 32-bit icon keeps its alpha byte; every bitmap and every 24-bit icon starts fully
      // opaque.
      uint32_t alpha = bits == 32 && icon ? c[3] : 0xFF;
      // A set mask bit makes the pixel transparent; bits run from the high bit, so x = 9 tests bit
      // 0x40 of the row's second byte.
      if (hasMask && bits == 24 && (mask[maskRow * size_t(source) + size_t(x / 8)] & (0x80 >> (x % 8)))) alpha = 0;
      // The source bytes are blue, green, red, so c[2] goes to the red field.
      out->pixels[size_t(y) * size_t(width) + size_t(x)] = alpha << 24 | uint32_t(c[2]) << 16 | uint32_t(c[1]) << 8 | c[0];
    }
  }
  return true;
}

// The icon file's image nearest to cx x cy (its largest for 0).
bool ReadIcon(const uint8_t* p, size_t size, int cx, Image* out) {
  if (size < 6 || Le16(p) != 0 || Le16(p + 2) != 1) return false;
  const uint16_t count = Le16(p + 4);
  // Six header bytes, then 16 bytes per directory entry, all of which must be present before any
  // entry is read.
  if (count == 0 || size < 6 + size_t(count) * 16) return false;
  int best = -1, bestScore = 0;
  for (int i = 0; i < count; ++i) {
    const uint8_t* e = p + 6 + i * 16;
    const int w = e[0] == 0 ? 256 : e[0];
    // With a requested size the closest width scores highest, and on a tie the earlier entry
    // stays; with cx = 0 the widest entry wins.
    const int score = cx > 0 ? -std::abs(w - cx) : w;
    if (best < 0 || score > bestScore) best = i, bestScore = score;
  }
  const uint8_t* e = p + 6 + best * 16;
  const uint32_t bytes = Le32(e + 8), offset = Le32(e + 12);
  // Checked as a difference so that a large offset plus size cannot wrap around.
  if (offset > size || bytes > size - offset) return false;
  return ReadDib(p + offset, bytes, true, out);
}

// Nearest-neighbour sampling: shrinking a width from 32 to 16 takes output column 5 from source
// column 5 * 32 / 16 = 10.
Image Scaled(const Image& in, int cx, int cy) {
  // A zero or negative size in either direction means keep the image as loaded.
  if (cx <= 0 || cy <= 0 || (cx == in.width && cy == in.height)) return in;
  Image out;
  out.width = cx;
  out.height = cy;
  out.pixels.resize(size_t(cx) * size_t(cy));
  for (int y = 0; y < cy; ++y)
    for (int x = 0; x < cx; ++x)
      out.pixels[size_t(y) * size_t(cx) + size_t(x)] =
          in.pixels[size_t(y * in.height / cy) * size_t(in.width) + size_t(x * in.width / cx)];
  return out;
}

class Picture final : public IPicture {
 public:
  // The image is copied out only for its size; a handle that is not found leaves both dimensions
  // at 0.
  Picture(short type, uintptr_t handle, bool own) : m_type(type), m_handle(handle), m_own(own) {
    Image image;
    const bool icon = type == PICTYPE_ICON;
    Objects().With(handle, icon ? Kind::Icon : Kind::Bitmap, [&](Object& o) { image = o.image; });
    m_width = image.width;
    m_height = image.height;
  }
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IPicture)) {
      *ppv = static_cast<IPicture*>(this);
      AddRef();
      return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++m_refs; }
  ULONG STDMETHODCALLTYPE Release() override {
    const ULONG left = --m_refs;
    if (left == 0) {
      // Only an owning picture frees its handle, once the last reference goes; otherwise the
      // caller keeps it.
      if (m_own) Objects().Remove(m_handle, m_type == PICTYPE_ICON ? Kind::Icon : Kind::Bitmap);
      delete this;
    }
    return left;
  }
  HRESULT STDMETHODCALLTYPE get_Handle(OLE_HANDLE* pHandle) override {
    if (!pHandle) return E_POINTER;
    *pHandle = static_cast<OLE_HANDLE>(m_handle);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_hPal(OLE_HANDLE* phPal) override {
    if (!phPal) return E_POINTER;
    *phPal = 0;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_Type(SHORT* pType) override {
    if (!pType) return E_POINTER;
    *pType = m_type;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_Width(OLE_XSIZE_HIMETRIC* pWidth) override {
    if (!pWidth) return E_POINTER;
    *pWidth = static_cast<LONG>((int64_t{m_width} * 2540 + 48) / 96);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_Height(OLE_YSIZE_HIMETRIC* pHeight) override {
    if (!pHeight) return E_POINTER;
    *pHeight = static_cast<LONG>((int64_t{m_height} * 2540 + 48) / 96);
    return S_OK;
  }

 private:
  ~Picture() = default;
  std::atomic<ULONG> m_refs{1};
  short m_type;
  uintptr_t m_handle;
  bool m_own;
  int m_width = 0, m_height = 0;
};

}  // namespace

extern "C" {

HANDLE LoadImageW(HINSTANCE hInst, LPCWSTR name, UINT type, int cx, int cy, UINT fuLoad) {
  (void)fuLoad;
  if (type != IMAGE_BITMAP && type != IMAGE_ICON) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  // fuLoad is ignored, and bitmap resources are never scaled; cx and cy only choose and size
  // icons.
  HRSRC found = FindResourceW(hInst, name, type == IMAGE_BITMAP ? RT_BITMAP : RT_ICON);
  if (!found) return nullptr;
  HGLOBAL loaded = LoadResource(hInst, found);
  const auto* bytes = static_cast<const uint8_t*>(loaded ? LockResource(loaded) : nullptr);
  const size_t size = SizeofResource(hInst, found);
  if (!bytes) return nullptr;
  Image image;
  bool ok = false;
  if (type == IMAGE_BITMAP) {
    // With or without the file header.
    const bool file = size >= 14 && bytes[0] == 'B' && bytes[1] == 'M';
    // A resource that starts with "BM" has a 14-byte file header before the DIB, which is skipped.
    ok = file ? ReadDib(bytes + 14, size - 14, false, &image) : ReadDib(bytes, size, false, &image);
  } else {
    ok = ReadIcon(bytes, size, cx, &image);
  }
  if (!ok) {
    SetLastError(ERROR_INVALID_DATA);
    return nullptr;
  }
  if (type == IMAGE_ICON) image = Scaled(image, cx, cy);
  return reinterpret_cast<HANDLE>(AddImage(type == IMAGE_BITMAP ? Kind::Bitmap : Kind::Icon, std::move(image)));
}

BOOL DeleteObject(HGDIOBJ ho) { return Objects().Remove(Id(ho), Kind::Bitmap); }

BOOL DestroyIcon(HICON hIcon) { return Objects().Remove(Id(hIcon), Kind::Icon); }

HIMAGELIST ImageList_Create(int cx, int cy, UINT flags, int cInitial, int cGrow) {
  (void)flags;
  (void)cInitial;
  (void)cGrow;
  // The list records only its image size; flags, the initial count and the growth step have no
  // effect.
  if (cx <= 0 || cy <= 0 || cx > 4096 || cy > 4096) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  auto object = std::make_unique<Object>();
  object->kind = Kind::ImageList;
  object->cx = cx;
  object->cy = cy;
  return reinterpret_cast<HIMAGELIST>(Objects().Add(std::move(object)));
}

int ImageList_AddMasked(HIMAGELIST himl, HBITMAP hbmImage, COLORREF crMask) {
  Image strip;
  // The strip is copied out first, because reading it inside the image list's With would take the
  // table lock twice.
  if (!Objects().With(Id(hbmImage), Kind::Bitmap, [&](Object& o) { strip = o.image; })) return -1;
  // COLORREF is 0x00BBGGRR.
  const uint32_t mask = (crMask & 0xFF) << 16 | (crMask & 0xFF00) | (crMask >> 16 & 0xFF);
  int first = -1;
  // The COLORREF mask, 0x00BBGGRR, is reordered to 0x00RRGGBB to match the pixels' low 24 bits:
  // pure blue 0x00FF0000 becomes 0x000000FF.
  const bool known = Objects().With(Id(himl), Kind::ImageList, [&](Object& list) {
    // Only whole images count: a 100-pixel strip with cx = 16 gives 6 images and drops the last 4
    // columns; a strip shorter than cy gives none.
    const int count = strip.height >= list.cy ? strip.width / list.cx : 0;
    for (int n = 0; n < count; ++n) {
      Image image;
      image.width = list.cx;
      image.height = list.cy;
      image.pixels.resize(size_t(list.cx) * size_t(list.cy));
      for (int y = 0; y < list.cy; ++y)
        for (int x = 0; x < list.cx; ++x) {
          const uint32_t c = strip.pixels[size_t(y) * size_t(strip.width) + size_t(n * list.cx + x)] & 0xFFFFFFu;
          // Pixels that match the mask colour become fully transparent, all others opaque; with
          // CLR_NONE nothing is masked.
          image.pixels[size_t(y) * size_t(list.cx) + size_t(x)] = crMask != CLR_NONE && c == mask ? 0 : 0xFF000000u | c;
        }
      if (first < 0) first = static_cast<int>(list.images.size());
      list.images.push_back(std::move(image));
    }
  });
  // An unknown list gives -1; a known list that received no images also gives -1, since first
  // stays unset.
  return known ? first : -1;
}

int ImageList_GetImageCount(HIMAGELIST himl) {
  int count = 0;
  Objects().With(Id(himl), Kind::ImageList, [&](Object& list) { count = static_cast<int>(list.images.size()); });
  return count;
}

HICON ImageList_GetIcon(HIMAGELIST himl, int i, UINT flags) {
  (void)flags;
  Image image;
  bool found = false;
  if (!Objects().With(Id(himl), Kind::ImageList, [&](Object& list) {
        if (i >= 0 && size_t(i) < list.images.size()) {
          image = list.images[size_t(i)];
          found = true;
        }
      }))
    return nullptr;
  if (!found) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  // The icon gets its own copy of the pixels and its own handle, freed with DestroyIcon
  // independently of the list.
  return reinterpret_cast<HICON>(AddImage(Kind::Icon, std::move(image)));
}

BOOL ImageList_Destroy(HIMAGELIST himl) { return Objects().Remove(Id(himl), Kind::ImageList); }

HRESULT OleCreatePictureIndirect(LPPICTDESC lpPictDesc, REFIID riid, BOOL fOwn, LPVOID* lplpvObj) {
  if (!lplpvObj) return E_POINTER;
  *lplpvObj = nullptr;
  if (!lpPictDesc || lpPictDesc->cbSizeofstruct < sizeof(PICTDESC)) return E_INVALIDARG;
  short type = 0;
  uintptr_t handle = 0;
  if (lpPictDesc->picType == PICTYPE_ICON) {
    type = PICTYPE_ICON;
    handle = Id(lpPictDesc->icon.hicon);
    // The empty lambda only checks that the handle exists and is an icon.
    if (!Objects().With(handle, Kind::Icon, [](Object&) {})) return E_INVALIDARG;
  } else if (lpPictDesc->picType == PICTYPE_BITMAP) {
    type = PICTYPE_BITMAP;
    handle = Id(lpPictDesc->bmp.hbitmap);
    if (!Objects().With(handle, Kind::Bitmap, [](Object&) {})) return E_INVALIDARG;
  } else {
    return E_NOTIMPL;
  }
  // The new picture starts with one reference; QueryInterface adds the caller's and Release drops
  // the creator's, so on E_NOINTERFACE the picture is deleted here.
  auto* picture = new Picture(type, handle, fOwn != FALSE);
  const HRESULT hr = picture->QueryInterface(riid, lplpvObj);
  picture->Release();
  return hr;
}

}  // extern "C"

namespace px {

// Each call copies the pixels out under the lock, so later changes to the icon do not show in the
// vector.
bool GetIconPixels(HICON icon, int* width, int* height, std::vector<uint32_t>* pixels) {
  return Objects().With(Id(icon), Kind::Icon, [&](Object& o) {
    *width = o.image.width;
    *height = o.image.height;
    *pixels = o.image.pixels;
  });
}

bool GetBitmapPixels(HBITMAP bitmap, int* width, int* height, std::vector<uint32_t>* pixels) {
  return Objects().With(Id(bitmap), Kind::Bitmap, [&](Object& o) {
    *width = o.image.width;
    *height = o.image.height;
    *pixels = o.image.pixels;
  });
}

HBITMAP CreateBitmapFromPixels(int width, int height, const uint32_t* pixels) {
  if (width <= 0 || height <= 0 || width > 4096 || height > 4096 || !pixels) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  Image image;
  image.width = width;
  image.height = height;
  image.pixels.assign(pixels, pixels + size_t(width) * size_t(height));
  // Any alpha the caller passed is replaced: bitmaps made here are always fully opaque.
  for (uint32_t& p : image.pixels) p |= 0xFF000000u;
  return reinterpret_cast<HBITMAP>(AddImage(Kind::Bitmap, std::move(image)));
}

}  // namespace px
