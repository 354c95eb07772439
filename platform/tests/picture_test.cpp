// Bitmaps, icons, image lists and OLE pictures: a strip cut into masked
// images, the pictures' handle, type and size, who destroys the handle, and
// bad handles and resources that fail without harm.
#include <gtest/gtest.h>

#include <vector>

#include "platform/module.h"
#include "platform/picture.h"
#include "platform/textconv.h"

namespace {

// Colours are 0xRRGGBB. Icon pixels read back carry an alpha byte on top, so an opaque pixel is
// 0xFF000000 OR'd with one of these, and white matches the RGB(255, 255, 255) mask used below.
constexpr uint32_t kWhite = 0xFFFFFF, kRed = 0xFF0000, kBlue = 0x0000FF;

// A 2n x n strip: the left image red with a white corner, the right blue.
HBITMAP Strip(int n, int images) {
  // The buffer is row-major: n rows, each n*images pixels wide, cast to size_t before the final
  // multiply.
  std::vector<uint32_t> pixels(size_t(n * images) * size_t(n));
  for (int y = 0; y < n; ++y)
    for (int x = 0; x < n * images; ++x) pixels[size_t(y) * size_t(n * images) + size_t(x)] = x < n ? kRed : kBlue;
  // Only the first image's top-left pixel matches the mask colour, so that single pixel reads back
  // transparent and the rest stay opaque.
  pixels[0] = kWhite;
  // Strip(4, 2), for example, gives an 8x4 bitmap that an image list of 4x4 images cuts in two.
  return px::CreateBitmapFromPixels(n * images, n, pixels.data());
}

// Fills w and h with the icon's size. A failed read marks the test failed without stopping it.
std::vector<uint32_t> Pixels(HICON icon, int* w, int* h) {
  std::vector<uint32_t> p;
  EXPECT_TRUE(px::GetIconPixels(icon, w, h, &p));
  return p;
}

TEST(Picture, AStripIsCutIntoMaskedImages) {
  HBITMAP strip = Strip(4, 2);
  ASSERT_NE(strip, nullptr);
  HIMAGELIST list = ImageList_Create(4, 4, ILC_COLOR24 | ILC_MASK, 2, 2);
  ASSERT_NE(list, nullptr);
  // The 8-pixel strip yields two images, and the result is the index of the first one added, 0.
  EXPECT_EQ(ImageList_AddMasked(list, strip, RGB(255, 255, 255)), 0);
  EXPECT_EQ(ImageList_GetImageCount(list), 2);
  // A bitmap narrower than one image adds nothing.
  HBITMAP narrow = Strip(3, 1);
  // A 3-pixel-wide bitmap holds no whole 4-pixel image, so it returns -1 and the count stays 2.
  EXPECT_EQ(ImageList_AddMasked(list, narrow, RGB(255, 255, 255)), -1);
  EXPECT_EQ(ImageList_GetImageCount(list), 2);

  int w = 0, h = 0;
  HICON first = ImageList_GetIcon(list, 0, ILD_TRANSPARENT);
  HICON second = ImageList_GetIcon(list, 1, ILD_TRANSPARENT);
  // Only indices 0 and 1 exist: one past the end and a negative index both give null.
  EXPECT_EQ(ImageList_GetIcon(list, 2, ILD_TRANSPARENT), nullptr);
  EXPECT_EQ(ImageList_GetIcon(list, -1, ILD_TRANSPARENT), nullptr);
  const std::vector<uint32_t> a = Pixels(first, &w, &h);
  ASSERT_EQ(w, 4);
  ASSERT_EQ(h, 4);
  EXPECT_EQ(a[0], 0u) << "the mask colour is transparent";
  // a[1] is the red pixel beside the white corner, and it is fully opaque.
  EXPECT_EQ(a[1], 0xFF000000u | kRed);
  EXPECT_EQ(Pixels(second, &w, &h)[0], 0xFF000000u | kBlue);

  // The icons outlive the list and the bitmap.
  EXPECT_TRUE(ImageList_Destroy(list));
  EXPECT_TRUE(DeleteObject(strip));
  EXPECT_TRUE(DeleteObject(narrow));
  // Reading the first icon after the list and both bitmaps are gone still gives the opaque red
  // pixel.
  EXPECT_EQ(Pixels(first, &w, &h)[1], 0xFF000000u | kRed);
  EXPECT_TRUE(DestroyIcon(first));
  EXPECT_TRUE(DestroyIcon(second));
}

TEST(Picture, APictureCarriesItsIconAndOwnsItOnlyWhenAsked) {
  HIMAGELIST list = ImageList_Create(36, 36, ILC_COLOR24 | ILC_MASK, 2, 2);
  HBITMAP strip = Strip(36, 2);
  ASSERT_EQ(ImageList_AddMasked(list, strip, RGB(255, 255, 255)), 0);
  // Each pass takes a fresh icon, because in the owned pass the picture's Release destroys it.
  for (const BOOL own : {FALSE, TRUE}) {
    SCOPED_TRACE(own ? "owned" : "not owned");
    HICON icon = ImageList_GetIcon(list, 0, ILD_TRANSPARENT);
    PICTDESC d{};
    d.cbSizeofstruct = sizeof d;
    d.picType = PICTYPE_ICON;
    d.icon.hicon = icon;
    IPicture* picture = nullptr;
    ASSERT_EQ(OleCreatePictureIndirect(&d, IID_IPicture, own, reinterpret_cast<void**>(&picture)), S_OK);
    OLE_HANDLE handle = 0;
    SHORT type = 0;
    OLE_XSIZE_HIMETRIC width = 0;
    OLE_YSIZE_HIMETRIC height = 0;
    EXPECT_EQ(picture->get_Handle(&handle), S_OK);
    // The handle comes back as an OLE_HANDLE integer and is widened through uintptr_t to compare
    // with the icon passed in.
    EXPECT_EQ(reinterpret_cast<HICON>(static_cast<uintptr_t>(handle)), icon);
    EXPECT_EQ(picture->get_Type(&type), S_OK);
    EXPECT_EQ(type, PICTYPE_ICON);
    // The size is 36 × 2540 / 96 = 952.5 hundredths of a millimetre, which is expected as 953.
    EXPECT_EQ(picture->get_Width(&width), S_OK);
    EXPECT_EQ(picture->get_Height(&height), S_OK);
    EXPECT_EQ(width, 953);  // 36 pixels at 96 dpi in hundredths of a millimetre
    EXPECT_EQ(height, 953);
    // A null out-pointer is refused with E_POINTER.
    EXPECT_EQ(picture->get_Handle(nullptr), E_POINTER);
    picture->Release();
    // Owned, the icon went with the picture; else it is the caller's.
    EXPECT_EQ(DestroyIcon(icon), !own);
  }
  ImageList_Destroy(list);
  DeleteObject(strip);
}

TEST(Picture, BadHandlesAndResourcesFailWithoutHarm) {
  HBITMAP strip = Strip(4, 1);
  HIMAGELIST list = ImageList_Create(4, 4, ILC_COLOR24 | ILC_MASK, 2, 2);
  // This value was never handed out by any call, so it is no icon.
  const HICON invented = reinterpret_cast<HICON>(uintptr_t{0x12345});
  EXPECT_FALSE(DestroyIcon(invented));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  EXPECT_FALSE(DestroyIcon(reinterpret_cast<HICON>(strip))) << "a bitmap is no icon";
  // A handle of the wrong kind in either argument makes AddMasked give -1 and GetIcon give null.
  EXPECT_EQ(ImageList_AddMasked(list, reinterpret_cast<HBITMAP>(list), 0), -1);
  EXPECT_EQ(ImageList_AddMasked(reinterpret_cast<HIMAGELIST>(strip), strip, 0), -1);
  EXPECT_EQ(ImageList_GetIcon(reinterpret_cast<HIMAGELIST>(strip), 0, 0), nullptr);
  // A zero image width makes no list.
  EXPECT_EQ(ImageList_Create(0, 4, ILC_COLOR24, 1, 1), nullptr);
  EXPECT_TRUE(ImageList_Destroy(list));
  EXPECT_FALSE(ImageList_Destroy(list)) << "destroyed twice";

  PICTDESC d{};
  d.cbSizeofstruct = sizeof d;
  d.picType = PICTYPE_ICON;
  d.icon.hicon = invented;
  // The out-pointer is preset to a non-null value, so the next check shows that a failed call
  // clears it.
  IPicture* picture = reinterpret_cast<IPicture*>(1);
  EXPECT_EQ(OleCreatePictureIndirect(&d, IID_IPicture, FALSE, reinterpret_cast<void**>(&picture)), E_INVALIDARG);
  EXPECT_EQ(picture, nullptr);
  EXPECT_EQ(OleCreatePictureIndirect(nullptr, IID_IPicture, FALSE, reinterpret_cast<void**>(&picture)), E_INVALIDARG);
  // A struct size smaller than PICTDESC is refused like a bad handle.
  d.cbSizeofstruct = 4;
  EXPECT_EQ(OleCreatePictureIndirect(&d, IID_IPicture, FALSE, reinterpret_cast<void**>(&picture)), E_INVALIDARG);
  EXPECT_TRUE(DeleteObject(strip));

  // Resources that are no bitmap or icon, and resources that are missing.
  HMODULE module = LoadLibraryW(px::Utf8ToWide(PX_TESTMODULE).c_str());
  ASSERT_NE(module, nullptr);
  for (const UINT type : {IMAGE_BITMAP, IMAGE_ICON}) {
    SCOPED_TRACE(type);
    // The error is cleared first, so ERROR_INVALID_DATA can only come from this LoadImageW.
    SetLastError(0);
    EXPECT_EQ(LoadImageW(module, MAKEINTRESOURCEW(type == IMAGE_BITMAP ? 201 : 202), type, 0, 0, 0), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_DATA));
    // For an id that is absent, only the null result is checked, not the error code.
    EXPECT_EQ(LoadImageW(module, MAKEINTRESOURCEW(999), type, 0, 0, 0), nullptr);
  }
  FreeLibrary(module);
}

}  // namespace
