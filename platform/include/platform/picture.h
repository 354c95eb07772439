// Pictures: bitmaps and icons loaded from a module's resources, image lists
// that cut a strip of images, and OLE picture objects that carry an icon or
// a bitmap to a client (a launcher showing a plug-in's presentations).
//
// What it promises:
// - HBITMAP, HICON and HIMAGELIST are handles of a table of their own:
//   never 0, never reused, below 2^31 (a picture's 32-bit OLE_HANDLE holds
//   one).  A stale, destroyed or invented handle fails (NULL, FALSE, -1)
//   with ERROR_INVALID_HANDLE; nothing crashes on one.  Every call is safe
//   from any thread.
// - Pixels are kept as 32-bit 0xAARRGGBB, top row first.  A bitmap is
//   opaque; an icon's alpha is its transparency (0 where its mask is set).
// - Resources (px_add_resources): RT_BITMAP holds a BMP file, with or
//   without its 14-byte file header, 24 or 32 bits, uncompressed, either
//   row order; RT_ICON holds a whole .ico file, whose images are 32-bit
//   (with alpha) or 24-bit (with the AND mask) DIBs or PNG-less entries.
//   LoadImageW takes the icon image of the size asked for (or nearest) and
//   scales it to cx x cy when it differs (nearest pixel); 0 x 0 takes
//   the image's own size.  A malformed resource fails with
//   ERROR_INVALID_DATA.
// - An image list holds images of one size; ImageList_AddMasked cuts a
//   bitmap into as many whole images as its width holds (a bitmap narrower
//   than one image adds nothing, -1), the mask colour becoming transparent.
//   ImageList_GetIcon answers a new icon (the caller destroys it).
// - OleCreatePictureIndirect makes an IPicture of an icon or a bitmap;
//   with fOwn FALSE the handle stays the caller's (destroyed by it, after
//   the picture), with TRUE the picture destroys it on its last Release.
//   Sizes are in HIMETRIC at 96 dots per inch (a pixel is 2540/96).
// Not provided: drawing (device contexts, Render), palettes (hPal is 0),
// cursors, metafiles, saving a picture, RLE bitmaps, palette bitmaps.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/oleauto.h"
#include "platform/wintypes.h"

typedef struct PxBitmap__* HBITMAP;
typedef struct PxIcon__* HICON;
typedef struct PxImageList__* HIMAGELIST;
typedef struct PxPalette__* HPALETTE;
typedef void* HGDIOBJ;
typedef DWORD COLORREF;
typedef UINT OLE_HANDLE;
typedef LONG OLE_XSIZE_HIMETRIC;
typedef LONG OLE_YSIZE_HIMETRIC;

#define RGB(r, g, b) ((COLORREF)(((BYTE)(r)) | ((WORD)((BYTE)(g)) << 8) | (((DWORD)(BYTE)(b)) << 16)))
#define CLR_NONE 0xFFFFFFFFu

#define IMAGE_BITMAP 0u
#define IMAGE_ICON 1u
#define LR_DEFAULTCOLOR 0x0000u
#define LR_CREATEDIBSECTION 0x2000u
#define LR_DEFAULTSIZE 0x0040u

#define ILC_MASK 0x0001u
#define ILC_COLOR24 0x0018u
#define ILC_COLOR32 0x0020u
#define ILD_NORMAL 0x0000u
#define ILD_TRANSPARENT 0x0001u

#define PICTYPE_UNINITIALIZED (-1)
#define PICTYPE_NONE 0
#define PICTYPE_BITMAP 1
#define PICTYPE_METAFILE 2
#define PICTYPE_ICON 3

struct PICTDESC {
  UINT cbSizeofstruct;
  UINT picType;
  union {
    struct {
      HBITMAP hbitmap;
      HPALETTE hpal;
    } bmp;
    struct {
      HICON hicon;
    } icon;
  };
};
typedef PICTDESC* LPPICTDESC;

// The first slots of the OLE picture: its handle, palette, type and size.
struct IPicture : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE get_Handle(OLE_HANDLE* pHandle) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_hPal(OLE_HANDLE* phPal) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_Type(SHORT* pType) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_Width(OLE_XSIZE_HIMETRIC* pWidth) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_Height(OLE_YSIZE_HIMETRIC* pHeight) = 0;

 protected:
  ~IPicture() = default;
};

extern "C" {

extern const IID IID_IPicture;

HANDLE LoadImageW(HINSTANCE hInst, LPCWSTR name, UINT type, int cx, int cy, UINT fuLoad);
BOOL DeleteObject(HGDIOBJ ho);
BOOL DestroyIcon(HICON hIcon);

HIMAGELIST ImageList_Create(int cx, int cy, UINT flags, int cInitial, int cGrow);
int ImageList_AddMasked(HIMAGELIST himl, HBITMAP hbmImage, COLORREF crMask);
int ImageList_GetImageCount(HIMAGELIST himl);
HICON ImageList_GetIcon(HIMAGELIST himl, int i, UINT flags);
BOOL ImageList_Destroy(HIMAGELIST himl);

HRESULT OleCreatePictureIndirect(LPPICTDESC lpPictDesc, REFIID riid, BOOL fOwn, LPVOID* lplpvObj);

}  // extern "C"

namespace px {

// An icon's or a bitmap's pixels (0xAARRGGBB, top row first); false for a
// bad handle.
bool GetIconPixels(HICON icon, int* width, int* height, std::vector<uint32_t>* pixels);
bool GetBitmapPixels(HBITMAP bitmap, int* width, int* height, std::vector<uint32_t>* pixels);
// A bitmap made of pixels, as a test or a drawing program makes one.
HBITMAP CreateBitmapFromPixels(int width, int height, const uint32_t* pixels);

}  // namespace px
